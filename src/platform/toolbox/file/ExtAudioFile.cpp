#include "platform/toolbox/file/ExtAudioFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <utility>

#include "platform/toolbox/file/Mp4Timing.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace orvalis {

namespace {

// Rates above this are not audio a player can send anywhere; a header that
// claims one would make a one-second chunk absurdly large.
constexpr int kMaxSampleRate = 1536000;
constexpr int kMaxChannels = 64;
// One decoding thread: the reading runs far ahead of playback, so its
// pace is ample alone (a 24/96 FLAC decodes at about 650 times real time
// either way), while frame threads (FLAC, ALAC) cost a hand-over between
// threads per frame, about half the decode's CPU time again.
constexpr int kDecoderThreads = 1;
// Lossy decoders need a few frames of history before a position is exact.
constexpr int64_t kLossyPrerollFrames = 8192;
// Undecodable packets in a row that are skipped before reading fails: far
// more than a burst of damage spans, few enough that a file of garbage
// fails quickly.
constexpr int kMaxDamagedPackets = 256;
// A time-stamp jump over damage longer than this is not believed: the
// stamps around damage may be damaged too.
constexpr int64_t kMaxLostSeconds = 60;

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct DictionaryFreer {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// The containers the reader opens, and which of their extensions it claims.
// Restricting probing to these keeps arbitrary bytes away from the rest of
// the demuxers.
struct ContainerEntry {
  const char* demuxer;
  std::vector<const char*> extensions;
  std::vector<AVCodecID> codecs;
};

const std::vector<ContainerEntry>& containerTable() {
  static const std::vector<ContainerEntry> table = {
      {"wav", {"wav", "wave"}, {AV_CODEC_ID_PCM_S16LE}},
      {"aiff", {"aif", "aiff", "aifc"}, {AV_CODEC_ID_PCM_S16BE}},
      {"flac", {"flac"}, {AV_CODEC_ID_FLAC}},
      {"mov", {"m4a", "m4b", "mp4"}, {AV_CODEC_ID_ALAC, AV_CODEC_ID_AAC}},
      {"caf", {"caf"}, {AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_ALAC}},
      {"mp3", {"mp3"}, {AV_CODEC_ID_MP3}},
      {"aac", {"aac", "adts"}, {AV_CODEC_ID_AAC}},
      {"au", {"au", "snd"}, {AV_CODEC_ID_PCM_S16BE}},
  };
  return table;
}

constexpr const char* kFormatWhitelist = "wav,aiff,flac,mov,caf,mp3,aac,au";

bool isPcmCodec(AVCodecID id) {
  return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

bool isAllowedCodec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP1:
      return true;
    default:
      return isPcmCodec(id);
  }
}

bool isReadableSampleFormat(int format) {
  switch (AVSampleFormat(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return true;
    default:
      return false;
  }
}

bool isLossless(AVCodecID id) {
  return isPcmCodec(id) || id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC;
}

bool isFloatPcm(AVCodecID id) {
  return id == AV_CODEC_ID_PCM_F32LE || id == AV_CODEC_ID_PCM_F32BE || id == AV_CODEC_ID_PCM_F64LE ||
         id == AV_CODEC_ID_PCM_F64BE || id == AV_CODEC_ID_PCM_F16LE || id == AV_CODEC_ID_PCM_F24LE;
}

bool isBigEndianPcm(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_S64BE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_S16BE_PLANAR:
      return true;
    default:
      return false;
  }
}

bool isUnsignedPcm(AVCodecID id) {
  return id == AV_CODEC_ID_PCM_U8 || id == AV_CODEC_ID_PCM_U16LE || id == AV_CODEC_ID_PCM_U16BE ||
         id == AV_CODEC_ID_PCM_U24LE || id == AV_CODEC_ID_PCM_U24BE || id == AV_CODEC_ID_PCM_U32LE ||
         id == AV_CODEC_ID_PCM_U32BE;
}

uint32_t formatIdOfCodec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_FLAC:
      return fourCharCode("flac");
    case AV_CODEC_ID_ALAC:
      return fourCharCode("alac");
    case AV_CODEC_ID_AAC:
      return fourCharCode("aac ");
    case AV_CODEC_ID_MP3:
      return fourCharCode(".mp3");
    case AV_CODEC_ID_MP2:
      return fourCharCode(".mp2");
    case AV_CODEC_ID_MP1:
      return fourCharCode(".mp1");
    default:
      return kAudioFormatLinearPCM;
  }
}

// Apple Lossless carries its source depth in the format flags.
uint32_t alacFlagsOfDepth(int bits) {
  switch (bits) {
    case 16:
      return 1;
    case 20:
      return 2;
    case 24:
      return 3;
    case 32:
      return 4;
    default:
      return 0;
  }
}

ExtAudioFileStatus statusOfOpenError(int error) {
  if (error == AVERROR(ENOENT)) return ExtAudioFileStatus::fileNotFound;
  if (error == AVERROR(EACCES) || error == AVERROR(EPERM)) return ExtAudioFileStatus::permissionDenied;
  if (error == AVERROR(ENOMEM)) return ExtAudioFileStatus::outOfMemory;
  return ExtAudioFileStatus::unreadableFile;
}

void silenceLibraryLog() {
  static std::once_flag once;
  // The layer reports through status codes; the library's own stderr chatter
  // about damaged files would only duplicate them.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// How source samples reach the two client channels.
enum class Mapping { stereo, mono, matrix };

// Full-scale divisors that make integer samples exact doubles.
inline double sampleToDouble(uint8_t v) {
  return (int(v) - 128) * (1.0 / 128.0);
}
inline double sampleToDouble(int16_t v) {
  return v * (1.0 / 32768.0);
}
inline double sampleToDouble(int32_t v) {
  return v * (1.0 / 2147483648.0);
}
inline double sampleToDouble(int64_t v) {
  return double(v) * (1.0 / 9223372036854775808.0);
}
inline double sampleToDouble(float v) {
  return v;
}
inline double sampleToDouble(double v) {
  return v;
}

template <class T, bool Planar>
void convertFrames(const AVFrame& frame, int offset, int count, int channels, Mapping mapping,
                   const std::vector<double>& matrix, double* out) {
  auto sample = [&](int index, int channel) -> double {
    if constexpr (Planar) {
      return sampleToDouble(reinterpret_cast<const T*>(frame.extended_data[channel])[index]);
    } else {
      return sampleToDouble(
          reinterpret_cast<const T*>(frame.extended_data[0])[int64_t(index) * channels + channel]);
    }
  };
  const int end = offset + count;
  switch (mapping) {
    case Mapping::stereo:
      for (int i = offset; i < end; ++i) {
        *out++ = sample(i, 0);
        *out++ = sample(i, 1);
      }
      break;
    case Mapping::mono:
      for (int i = offset; i < end; ++i) {
        const double v = sample(i, 0);
        *out++ = v;
        *out++ = v;
      }
      break;
    case Mapping::matrix:
      for (int i = offset; i < end; ++i) {
        double left = 0, right = 0;
        for (int c = 0; c < channels; ++c) {
          const double v = sample(i, c);
          left += matrix[c] * v;
          right += matrix[channels + c] * v;
        }
        *out++ = left;
        *out++ = right;
      }
      break;
  }
}

// Weights of one speaker in the left and right mix: fronts to their side,
// centres and surrounds at -3 dB, low-frequency effects dropped.
std::pair<double, double> stereoWeightsOf(AVChannel channel) {
  constexpr double kHalfPower = 1.0 / std::numbers::sqrt2;
  switch (channel) {
    case AV_CHAN_FRONT_LEFT:
    case AV_CHAN_FRONT_LEFT_OF_CENTER:
    case AV_CHAN_STEREO_LEFT:
      return {1.0, 0.0};
    case AV_CHAN_FRONT_RIGHT:
    case AV_CHAN_FRONT_RIGHT_OF_CENTER:
    case AV_CHAN_STEREO_RIGHT:
      return {0.0, 1.0};
    case AV_CHAN_FRONT_CENTER:
    case AV_CHAN_TOP_CENTER:
    case AV_CHAN_TOP_FRONT_CENTER:
      return {kHalfPower, kHalfPower};
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_TOP_FRONT_LEFT:
    case AV_CHAN_TOP_BACK_LEFT:
    case AV_CHAN_WIDE_LEFT:
    case AV_CHAN_SURROUND_DIRECT_LEFT:
      return {kHalfPower, 0.0};
    case AV_CHAN_BACK_RIGHT:
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_TOP_FRONT_RIGHT:
    case AV_CHAN_TOP_BACK_RIGHT:
    case AV_CHAN_WIDE_RIGHT:
    case AV_CHAN_SURROUND_DIRECT_RIGHT:
      return {0.0, kHalfPower};
    case AV_CHAN_BACK_CENTER:
    case AV_CHAN_TOP_BACK_CENTER:
      return {0.5, 0.5};
    default:
      return {0.0, 0.0};
  }
}

}  // namespace

const char* describe(ExtAudioFileStatus status) {
  switch (status) {
    case ExtAudioFileStatus::ok:
      return "no error";
    case ExtAudioFileStatus::fileNotFound:
      return "file not found";
    case ExtAudioFileStatus::permissionDenied:
      return "permission denied";
    case ExtAudioFileStatus::unreadableFile:
      return "not a readable audio file";
    case ExtAudioFileStatus::noAudioStream:
      return "no audio stream in the file";
    case ExtAudioFileStatus::unsupportedCodec:
      return "unsupported audio codec";
    case ExtAudioFileStatus::invalidDataFormat:
      return "invalid audio data format";
    case ExtAudioFileStatus::decoderFailed:
      return "the decoder could not be opened";
    case ExtAudioFileStatus::unsupportedClientFormat:
      return "unsupported client data format";
    case ExtAudioFileStatus::unsupportedChannelLayout:
      return "unsupported client channel layout";
    case ExtAudioFileStatus::invalidBuffer:
      return "client buffer too small or malformed";
    case ExtAudioFileStatus::readFailed:
      return "the audio data could not be decoded";
    case ExtAudioFileStatus::seekFailed:
      return "seek failed";
    case ExtAudioFileStatus::propertyUnavailable:
      return "property not available";
    case ExtAudioFileStatus::outOfMemory:
      return "out of memory";
  }
  return "unknown status";
}

struct ExtAudioFile::Impl {
  FormatPtr format;
  CodecPtr codec;
  PacketPtr packet;
  FramePtr frame;
  int streamIndex = -1;
  AVRational timeBase{1, 1};
  int sampleRate = 0;
  int channels = 0;
  bool lossy = false;
  AudioStreamBasicDescription fileFormat;
  AudioChannelLayout fileLayout;
  int64_t lengthFrames = -1;
  bool lengthExact = false;
  Mapping mapping = Mapping::stereo;
  std::vector<double> matrix;  // 2 rows of `channels` weights: left, right

  const AVCodec* decoder = nullptr;

  // A decoder in the state of a fresh one.
  int openDecoder() {
    const AVStream* stream = format->streams[streamIndex];
    CodecPtr fresh(avcodec_alloc_context3(decoder));
    if (!fresh) return AVERROR(ENOMEM);
    int r = avcodec_parameters_to_context(fresh.get(), stream->codecpar);
    if (r < 0) return r;
    fresh->pkt_timebase = stream->time_base;
    fresh->thread_count = kDecoderThreads;
    fresh->thread_type = FF_THREAD_FRAME;
    r = avcodec_open2(fresh.get(), decoder, nullptr);
    if (r < 0) return r;
    codec = std::move(fresh);
    return 0;
  }

  // Time stamp of frame 0: the first decoded frame after open.
  int64_t originPts = 0;
  // Decoding state. `frame` holds a decoded frame while haveFrame; its first
  // frameOffset samples are spent. position is the index of the next frame
  // the client receives.
  bool haveFrame = false;
  int frameOffset = 0;
  int64_t position = 0;
  bool inputEnded = false;
  bool decoderEnded = false;
  ExtAudioFileStatus pendingError = ExtAudioFileStatus::ok;

  enum class Fetch { frame, end, failed };

  // Skipped damage not yet taken by the caller, and whether the last packets
  // failed (the run a frame that decodes again ends).
  Damage damage;
  bool inDamagedRun = false;

  void noteDamage() {
    if (inDamagedRun) return;
    inDamagedRun = true;
    ++damage.regions;
    if (damage.firstFrame < 0) damage.firstFrame = position;
  }

  // The first frame after damage: where its time stamp puts it tells how
  // much was lost, and the position follows the file's time line again.
  void resumeAfterDamage(int64_t pts) {
    inDamagedRun = false;
    if (pts == AV_NOPTS_VALUE) return;
    const int64_t at = frameIndexOfPts(pts);
    if (at <= position || at - position > kMaxLostSeconds * sampleRate) return;
    damage.framesLost += at - position;
    position = at;
  }

  // Decodes the next frame into `frame`; *pts receives its time stamp or
  // AV_NOPTS_VALUE. Packets that do not decode (and frames whose shape
  // differs from the stream's, which damaged headers produce) are dropped
  // as damage; only a long run of them, or a read error of the medium,
  // fails.
  Fetch fetch(int64_t* pts) {
    if (decoderEnded) return Fetch::end;
    int failures = 0;
    const auto damaged = [&] {
      noteDamage();
      return ++failures <= kMaxDamagedPackets;
    };
    for (;;) {
      int r = avcodec_receive_frame(codec.get(), frame.get());
      if (r == 0) {
        *pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        if (frame->nb_samples <= 0) {
          av_frame_unref(frame.get());
          continue;
        }
        if (frame->ch_layout.nb_channels != channels || frame->sample_rate != sampleRate ||
            !isReadableSampleFormat(frame->format)) {
          // Cannot be mapped onto the fixed client format.
          av_frame_unref(frame.get());
          if (!damaged()) return Fetch::failed;
          continue;
        }
        return Fetch::frame;
      }
      if (r == AVERROR_EOF) {
        decoderEnded = true;
        return Fetch::end;
      }
      if (r != AVERROR(EAGAIN)) {
        if (r == AVERROR(ENOMEM) || !damaged()) return Fetch::failed;
        continue;
      }
      if (inputEnded) {
        decoderEnded = true;
        return Fetch::end;
      }
      r = av_read_frame(format.get(), packet.get());
      if (r < 0) {
        // A medium that fails to read may read on once opened again; a
        // container the demuxer cannot read on in ends there, as it ends
        // the ffmpeg tool's decode (the demuxer may not move on at all).
        if (r == AVERROR(ENOMEM) || (format->pb != nullptr && format->pb->error < 0)) return Fetch::failed;
        inputEnded = true;
        if (avcodec_send_packet(codec.get(), nullptr) < 0) {
          decoderEnded = true;
          return Fetch::end;
        }
        continue;
      }
      if (packet->stream_index != streamIndex) {
        av_packet_unref(packet.get());
        continue;
      }
      r = avcodec_send_packet(codec.get(), packet.get());
      av_packet_unref(packet.get());
      if (r < 0 && r != AVERROR(EAGAIN)) {
        if (r == AVERROR(ENOMEM) || !damaged()) return Fetch::failed;
      }
    }
  }

  // Time stamps come from the file and may be anything: arithmetic on them
  // saturates instead of overflowing.
  int64_t frameIndexOfPts(int64_t pts) const {
    int64_t offset = 0;
    if (__builtin_sub_overflow(pts, originPts, &offset)) {
      offset =
          pts < originPts ? std::numeric_limits<int64_t>::min() / 2 : std::numeric_limits<int64_t>::max() / 2;
    }
    return av_rescale_q(offset, timeBase, AVRational{1, sampleRate});
  }

  void dropFrame() {
    if (haveFrame) av_frame_unref(frame.get());
    haveFrame = false;
    frameOffset = 0;
  }

  bool seekContainer(int64_t targetFrame) {
    if (targetFrame <= 0) return seekContainerToStart();
    return seekContainerTo(
        saturatingAdd(originPts, av_rescale_q(targetFrame, AVRational{1, sampleRate}, timeBase)));
  }

  // Back to the first packet, not merely to frame 0: packets that come
  // before frame 0 (the encoder's priming, which an edit list skips) give
  // the decoder the history the first frames need, and the demuxer skips
  // the priming only when its first packet is read again.
  // A fresh decoder, too: a flushed one keeps some state (the noise
  // generator of AAC's noise substitution), and the start must decode as it
  // did when the file was opened.
  bool seekContainerToStart() {
    const AVIndexEntry* first = avformat_index_get_entry(format->streams[streamIndex], 0);
    const bool sought =
        (first != nullptr && first->timestamp < originPts && seekContainerTo(first->timestamp)) ||
        seekContainerTo(originPts);
    if (sought && lossy) (void)openDecoder();  // a decoder that cannot be had again keeps the flushed one
    return sought;
  }

  bool seekContainerTo(int64_t ts) {
    int r = av_seek_frame(format.get(), streamIndex, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) r = avformat_seek_file(format.get(), streamIndex, INT64_MIN, ts, ts, 0);
    if (r < 0) return false;
    avcodec_flush_buffers(codec.get());
    dropFrame();
    inputEnded = false;
    decoderEnded = false;
    pendingError = ExtAudioFileStatus::ok;
    return true;
  }

  // Leaves the decoder on the frame holding `target` with frameOffset at it.
  ExtAudioFileStatus seekTo(int64_t target) {
    const int64_t preroll = lossy ? kLossyPrerollFrames : 0;
    bool fromStart = target - preroll <= 0;
    if (!seekContainer(target - preroll)) {
      if (lengthFrames >= 0 && target >= lengthFrames) {
        // Containers refuse positions past their end; there is simply
        // nothing left to read.
        dropFrame();
        inputEnded = decoderEnded = true;
        pendingError = ExtAudioFileStatus::ok;
        position = target;
        return ExtAudioFileStatus::ok;
      }
      if (fromStart || !seekContainer(0)) return ExtAudioFileStatus::seekFailed;
      fromStart = true;
    }
    int64_t expected = -1;  // running index when time stamps are missing
    for (;;) {
      int64_t pts = AV_NOPTS_VALUE;
      const Fetch f = fetch(&pts);
      if (f == Fetch::end) {
        position = target;
        return ExtAudioFileStatus::ok;
      }
      if (f == Fetch::failed) {
        position = target;
        pendingError = ExtAudioFileStatus::readFailed;
        return ExtAudioFileStatus::ok;
      }
      int64_t start;
      if (pts != AV_NOPTS_VALUE) {
        start = frameIndexOfPts(pts);
      } else if (expected >= 0) {
        start = expected;
      } else {
        // Without time stamps only a decode from the start knows where it is.
        if (!fromStart) {
          if (!seekContainer(0)) return ExtAudioFileStatus::seekFailed;
          fromStart = true;
          continue;
        }
        start = 0;
      }
      if (start > target && !fromStart) {
        // The container landed after the target: decode from the start.
        if (!seekContainer(0)) return ExtAudioFileStatus::seekFailed;
        fromStart = true;
        expected = -1;
        continue;
      }
      expected = start + frame->nb_samples;
      if (expected <= target) {
        av_frame_unref(frame.get());
        continue;
      }
      haveFrame = true;
      frameOffset = int(std::max<int64_t>(0, target - start));
      position = start + frameOffset;
      inDamagedRun = false;
      return ExtAudioFileStatus::ok;
    }
  }

  void buildMapping() {
    matrix.clear();
    if (channels == 2) {
      mapping = Mapping::stereo;
      return;
    }
    if (channels == 1) {
      mapping = Mapping::mono;
      return;
    }
    mapping = Mapping::matrix;
    matrix.assign(size_t(2 * channels), 0.0);
    const AVChannelLayout& source = format->streams[streamIndex]->codecpar->ch_layout;
    AVChannelLayout in;
    if (source.nb_channels == channels && source.order != AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_copy(&in, &source);
    } else {
      av_channel_layout_default(&in, channels);
    }
    double* left = matrix.data();
    double* right = matrix.data() + channels;
    bool known = false;
    for (int c = 0; c < channels; ++c) {
      const auto [l, r] = stereoWeightsOf(av_channel_layout_channel_from_index(&in, unsigned(c)));
      left[c] = l;
      right[c] = r;
      known = known || l != 0 || r != 0;
    }
    av_channel_layout_uninit(&in);
    if (!known) {
      // No speaker meaning to go by: the first two channels carry the pair.
      left[0] = 1.0;
      right[1] = 1.0;
      return;
    }
    // Scaled so that full scale on every channel stays within full scale.
    double leftSum = 0, rightSum = 0;
    for (int c = 0; c < channels; ++c) {
      leftSum += std::abs(left[c]);
      rightSum += std::abs(right[c]);
    }
    const double scale = 1.0 / std::max({leftSum, rightSum, 1.0});
    for (double& w : matrix) w *= scale;
  }

  void buildFileFormat(AVCodecID id, int rawBits) {
    AudioStreamBasicDescription f;
    f.mSampleRate = sampleRate;
    f.mFormatID = formatIdOfCodec(id);
    f.mChannelsPerFrame = uint32_t(channels);
    if (isPcmCodec(id)) {
      const int bits = av_get_bits_per_sample(id);
      f.mBitsPerChannel = uint32_t(bits);
      f.mFormatFlags = kAudioFormatFlagIsPacked;
      if (isFloatPcm(id)) {
        f.mFormatFlags |= kAudioFormatFlagIsFloat;
      } else if (!isUnsignedPcm(id)) {
        f.mFormatFlags |= kAudioFormatFlagIsSignedInteger;
      }
      if (isBigEndianPcm(id)) f.mFormatFlags |= kAudioFormatFlagIsBigEndian;
      f.mFramesPerPacket = 1;
      f.mBytesPerFrame = uint32_t(bits / 8 * channels);
      f.mBytesPerPacket = f.mBytesPerFrame;
    } else if (id == AV_CODEC_ID_FLAC) {
      f.mBitsPerChannel = uint32_t(std::max(rawBits, 0));
    } else if (id == AV_CODEC_ID_ALAC) {
      f.mFormatFlags = alacFlagsOfDepth(rawBits);
    }
    if (!isPcmCodec(id)) f.mFramesPerPacket = uint32_t(std::max(codec->frame_size, 0));
    fileFormat = f;
  }

  void buildFileLayout() {
    AudioChannelLayout l;
    const AVChannelLayout& source = format->streams[streamIndex]->codecpar->ch_layout;
    if (channels == 1) {
      l.mChannelLayoutTag = kAudioChannelLayoutTag_Mono;
    } else if (channels == 2) {
      l.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
    } else if (source.order == AV_CHANNEL_ORDER_NATIVE && source.u.mask <= 0xFFFFFFFFu) {
      l.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelBitmap;
      l.mChannelBitmap = uint32_t(source.u.mask);
    } else {
      l.mChannelLayoutTag = kAudioChannelLayoutTag_Unknown | uint32_t(channels);
    }
    fileLayout = l;
  }

  void computeLength() {
    const AVStream* stream = format->streams[streamIndex];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      lengthFrames = av_rescale_q(stream->duration, timeBase, AVRational{1, sampleRate});
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      lengthFrames = av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, sampleRate});
    } else {
      lengthFrames = -1;
    }
    lengthExact = lengthFrames >= 0 && format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
  }

  // The demuxer ends an MPEG-4 track where its edit ends in the movie's
  // timescale, to the millisecond in many files; gapless playback needs the
  // frame.
  void computeMpeg4Length(const std::string& path) {
    const AVStream* stream = format->streams[streamIndex];
    const std::optional<Mp4TrackTiming> timing =
        stream->id > 0 ? readMp4TrackTiming(path, uint32_t(stream->id)) : std::nullopt;
    const AVDictionaryEntry* tag = av_dict_get(format->metadata, "iTunSMPB", nullptr, 0);
    if (tag != nullptr && tag->value != nullptr) {
      if (const auto info = parseITunSMPB(tag->value)) {
        const bool fits =
            !timing || timing->mediaTimescale == 0 ||
            info->length <= av_rescale(int64_t(std::min<uint64_t>(timing->mediaDuration, INT64_MAX / 2)),
                                       sampleRate, timing->mediaTimescale);
        if (fits) {
          lengthFrames = info->length;
          lengthExact = true;
          return;
        }
      }
    }
    if (!timing) return;
    if (const auto edited = mp4EditedLength(*timing, sampleRate)) {
      lengthFrames = *edited;
      lengthExact = true;
    }
  }
};

ExtAudioFile::ExtAudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExtAudioFile::~ExtAudioFile() = default;

ExtAudioFileStatus ExtAudioFile::open(const std::string& path, std::unique_ptr<ExtAudioFile>* file) {
  file->reset();
  silenceLibraryLog();
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    if (errno == EACCES) return ExtAudioFileStatus::permissionDenied;
    return ExtAudioFileStatus::fileNotFound;
  }
  // Directories, pipes and devices are not files one can decode or seek; a
  // pipe would block the open for good.
  if (!S_ISREG(info.st_mode)) return ExtAudioFileStatus::unreadableFile;

  auto impl = std::make_unique<Impl>();
  AVDictionary* rawOptions = nullptr;
  av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
  av_dict_set(&rawOptions, "format_whitelist", kFormatWhitelist, 0);
  AVFormatContext* rawFormat = nullptr;
  // The explicit protocol keeps a path with a colon from naming another one.
  const std::string url = "file:" + path;
  int r = avformat_open_input(&rawFormat, url.c_str(), nullptr, &rawOptions);
  std::unique_ptr<AVDictionary, DictionaryFreer> options(rawOptions);
  if (r < 0) return statusOfOpenError(r);
  impl->format.reset(rawFormat);
  if (avformat_find_stream_info(impl->format.get(), nullptr) < 0) return ExtAudioFileStatus::unreadableFile;

  const AVCodec* decoder = nullptr;
  r = av_find_best_stream(impl->format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (r == AVERROR_DECODER_NOT_FOUND) return ExtAudioFileStatus::unsupportedCodec;
  if (r < 0) return ExtAudioFileStatus::noAudioStream;
  impl->streamIndex = r;
  AVStream* stream = impl->format->streams[r];
  const AVCodecParameters* params = stream->codecpar;
  if (!isAllowedCodec(params->codec_id) || decoder == nullptr) return ExtAudioFileStatus::unsupportedCodec;
  impl->channels = params->ch_layout.nb_channels;
  impl->sampleRate = params->sample_rate;
  if (impl->channels <= 0 || impl->channels > kMaxChannels || impl->sampleRate <= 0 ||
      impl->sampleRate > kMaxSampleRate || stream->time_base.num <= 0 || stream->time_base.den <= 0) {
    return ExtAudioFileStatus::invalidDataFormat;
  }
  impl->timeBase = stream->time_base;
  impl->lossy = !isLossless(params->codec_id);
  // Other streams' packets are dropped by the demuxer rather than read past.
  for (unsigned i = 0; i < impl->format->nb_streams; ++i) {
    if (int(i) != impl->streamIndex) impl->format->streams[i]->discard = AVDISCARD_ALL;
  }

  impl->decoder = decoder;
  impl->packet.reset(av_packet_alloc());
  impl->frame.reset(av_frame_alloc());
  if (!impl->packet || !impl->frame) return ExtAudioFileStatus::outOfMemory;
  r = impl->openDecoder();
  if (r == AVERROR(ENOMEM)) return ExtAudioFileStatus::outOfMemory;
  if (r < 0) return ExtAudioFileStatus::decoderFailed;
  if (impl->codec->ch_layout.nb_channels != impl->channels || impl->codec->sample_rate != impl->sampleRate) {
    return ExtAudioFileStatus::invalidDataFormat;
  }
  const int rawBits =
      impl->codec->bits_per_raw_sample > 0 ? impl->codec->bits_per_raw_sample : params->bits_per_raw_sample;
  impl->buildFileFormat(params->codec_id, rawBits);
  impl->buildFileLayout();
  impl->buildMapping();
  impl->computeLength();
  if (std::strncmp(impl->format->iformat->name, "mov,", 4) == 0) impl->computeMpeg4Length(path);

  // Decode the first frame now: it fixes where frame 0 lies on the time line
  // and turns a file whose data cannot be decoded away at open.
  int64_t pts = AV_NOPTS_VALUE;
  switch (impl->fetch(&pts)) {
    case Impl::Fetch::failed:
      return ExtAudioFileStatus::readFailed;
    case Impl::Fetch::end:
      // Nothing but damage is not a file to play.
      if (impl->damage.regions > 0) return ExtAudioFileStatus::readFailed;
      break;
    case Impl::Fetch::frame:
      impl->originPts = pts != AV_NOPTS_VALUE ? pts : 0;
      impl->haveFrame = true;
      impl->inDamagedRun = false;
      break;
  }
  if (std::strcmp(impl->format->iformat->name, "mp3") == 0 && impl->lengthFrames > 0) {
    // MPEG audio files declare the length of all their frames, the encoder
    // delay skipped in front of frame 0 included.
    const int64_t skipped = av_rescale_q(impl->originPts, impl->timeBase, AVRational{1, impl->sampleRate});
    impl->lengthFrames = std::max<int64_t>(0, impl->lengthFrames - std::max<int64_t>(0, skipped));
  }
  file->reset(new ExtAudioFile(std::move(impl)));
  return ExtAudioFileStatus::ok;
}

std::vector<std::string> ExtAudioFile::supportedExtensions() {
  std::vector<std::string> extensions;
  for (const ContainerEntry& entry : containerTable()) {
    if (av_find_input_format(entry.demuxer) == nullptr) continue;
    const bool decodable = std::any_of(entry.codecs.begin(), entry.codecs.end(),
                                       [](AVCodecID id) { return avcodec_find_decoder(id) != nullptr; });
    if (!decodable) continue;
    extensions.insert(extensions.end(), entry.extensions.begin(), entry.extensions.end());
  }
  return extensions;
}

ExtAudioFileStatus ExtAudioFile::fileDataFormat(AudioStreamBasicDescription* format) const {
  *format = impl_->fileFormat;
  return ExtAudioFileStatus::ok;
}

AudioStreamBasicDescription ExtAudioFile::clientDataFormat() const {
  AudioStreamBasicDescription f;
  f.mSampleRate = impl_->sampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 16;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 16;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 64;
  return f;
}

ExtAudioFileStatus ExtAudioFile::setClientDataFormat(const AudioStreamBasicDescription& format) {
  // The reader does not resample: the rate must be the file's own.
  AudioStreamBasicDescription wanted = format;
  wanted.mReserved = 0;
  if (wanted != clientDataFormat()) return ExtAudioFileStatus::unsupportedClientFormat;
  return ExtAudioFileStatus::ok;
}

ExtAudioFileStatus ExtAudioFile::fileLengthFrames(int64_t* frames) const {
  if (impl_->lengthFrames < 0) return ExtAudioFileStatus::propertyUnavailable;
  *frames = impl_->lengthFrames;
  return ExtAudioFileStatus::ok;
}

bool ExtAudioFile::fileLengthIsExact() const {
  return impl_->lengthExact;
}

ExtAudioFile::Damage ExtAudioFile::takeDamage() {
  return std::exchange(impl_->damage, Damage{});
}

ExtAudioFileStatus ExtAudioFile::fileChannelLayout(AudioChannelLayout* layout, uint32_t* size) const {
  *layout = impl_->fileLayout;
  *size = sizeof(AudioChannelLayout);
  return ExtAudioFileStatus::ok;
}

ExtAudioFileStatus ExtAudioFile::setClientChannelLayout(const AudioChannelLayout& layout, uint32_t size) {
  if (size < offsetof(AudioChannelLayout, mChannelDescriptions))
    return ExtAudioFileStatus::unsupportedChannelLayout;
  if (layout.mChannelLayoutTag != kAudioChannelLayoutTag_Stereo)
    return ExtAudioFileStatus::unsupportedChannelLayout;
  return ExtAudioFileStatus::ok;
}

ExtAudioFileStatus ExtAudioFile::read(uint32_t* ioFrames, const AudioBuffer& buffer) {
  const uint32_t wanted = *ioFrames;
  *ioFrames = 0;
  if (buffer.mNumberChannels != 2 || (wanted > 0 && buffer.mData == nullptr) ||
      uint64_t(buffer.mDataByteSize) < uint64_t(wanted) * 16) {
    return ExtAudioFileStatus::invalidBuffer;
  }
  Impl& d = *impl_;
  if (d.pendingError != ExtAudioFileStatus::ok) {
    const ExtAudioFileStatus error = d.pendingError;
    d.pendingError = ExtAudioFileStatus::ok;
    return error;
  }
  double* out = static_cast<double*>(buffer.mData);
  uint32_t done = 0;
  while (done < wanted) {
    if (!d.haveFrame) {
      int64_t pts = AV_NOPTS_VALUE;
      const Impl::Fetch f = d.fetch(&pts);
      if (f == Impl::Fetch::end) break;
      if (f == Impl::Fetch::failed) {
        if (done == 0) return ExtAudioFileStatus::readFailed;
        d.pendingError = ExtAudioFileStatus::readFailed;
        break;
      }
      d.haveFrame = true;
      d.frameOffset = 0;
      if (d.inDamagedRun) d.resumeAfterDamage(pts);
    }
    const AVFrame& frame = *d.frame;
    const int count = int(std::min<int64_t>(frame.nb_samples - d.frameOffset, wanted - done));
    double* target = out + size_t(done) * 2;
    const int ch = d.channels;
    switch (AVSampleFormat(frame.format)) {
      case AV_SAMPLE_FMT_U8:
        convertFrames<uint8_t, false>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_U8P:
        convertFrames<uint8_t, true>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_S16:
        convertFrames<int16_t, false>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_S16P:
        convertFrames<int16_t, true>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_S32:
        convertFrames<int32_t, false>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_S32P:
        convertFrames<int32_t, true>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_S64:
        convertFrames<int64_t, false>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_S64P:
        convertFrames<int64_t, true>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_FLT:
        convertFrames<float, false>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_FLTP:
        convertFrames<float, true>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_DBL:
        convertFrames<double, false>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      case AV_SAMPLE_FMT_DBLP:
        convertFrames<double, true>(frame, d.frameOffset, count, ch, d.mapping, d.matrix, target);
        break;
      default:
        d.dropFrame();
        if (done == 0) return ExtAudioFileStatus::readFailed;
        d.pendingError = ExtAudioFileStatus::readFailed;
        *ioFrames = done;
        return ExtAudioFileStatus::ok;
    }
    done += uint32_t(count);
    d.position += count;
    d.frameOffset += count;
    if (d.frameOffset >= frame.nb_samples) d.dropFrame();
  }
  *ioFrames = done;
  return ExtAudioFileStatus::ok;
}

ExtAudioFileStatus ExtAudioFile::seek(int64_t frame) {
  if (frame < 0) return ExtAudioFileStatus::seekFailed;
  return impl_->seekTo(frame);
}

int64_t ExtAudioFile::tell() const {
  return impl_->position;
}

}  // namespace orvalis
