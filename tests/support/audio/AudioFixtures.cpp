/*
 * Makes test signals, encodes them to audio files with FFmpeg, and decodes or damages such files.
 * A signal holds interleaved integers of a given depth; writing picks an encoder and a sample
 * format, feeds the encoder frame by frame and muxes its packets. One helper then edits the boxes
 * of a finished M4A to add a gapless tag. Decoding gives interleaved stereo doubles, the layout
 * the lag search expects when it compares them with the source signal. The writing functions
 * answer with an empty string on success and with a reason on failure.
 */
#include "support/audio/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace orvalis::test {

namespace {

struct FormatFreer {
  void operator()(AVFormatContext* c) const {
    // Freeing the context does not close its output file, so that comes first; pb is still null
    // when writing failed before the file was opened.
    if (c->pb != nullptr) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecFreer {
  // FFmpeg's free functions take the address of a pointer and null it; here that is only the local
  // copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

std::string errorText(const char* what, int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  return std::string(what) + ": " + text;
}

const char* muxerOf(AudioFileKind kind) {
  switch (kind) {
    case AudioFileKind::wav:
      return "wav";
    case AudioFileKind::aiff:
      return "aiff";
    case AudioFileKind::caf:
      return "caf";
    case AudioFileKind::flac:
      return "flac";
    case AudioFileKind::alacM4a:
    case AudioFileKind::aacM4a:
      // FFmpeg's ipod muxer writes M4A, so ALAC and AAC share it and differ only in the encoder.
      return "ipod";
    case AudioFileKind::mp3:
      return "mp3";
  }
  return "";
}

// The encoder for a kind and depth, or null when the format cannot hold it.
const AVCodec* encoderOf(AudioFileKind kind, int bits) {
  // Picks a PCM encoder by depth; a depth other than 8, 16, 24 or 32 gives null.
  auto pcm = [bits](AVCodecID b8, AVCodecID b16, AVCodecID b24, AVCodecID b32) -> const AVCodec* {
    switch (bits) {
      case 8:
        return avcodec_find_encoder(b8);
      case 16:
        return avcodec_find_encoder(b16);
      case 24:
        return avcodec_find_encoder(b24);
      case 32:
        return avcodec_find_encoder(b32);
      default:
        return nullptr;
    }
  };
  switch (kind) {
    case AudioFileKind::wav:
      // WAV stores 8-bit samples unsigned and wider ones signed, low byte first.
      return pcm(AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S32LE);
    case AudioFileKind::aiff:
      // AIFF is signed at every depth and puts the high byte first.
      return pcm(AV_CODEC_ID_PCM_S8, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32BE);
    case AudioFileKind::caf:
      return pcm(AV_CODEC_ID_PCM_S8, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S32LE);
    case AudioFileKind::flac:
      return bits == 16 || bits == 24 ? avcodec_find_encoder(AV_CODEC_ID_FLAC) : nullptr;
    case AudioFileKind::alacM4a:
      return bits == 16 || bits == 24 ? avcodec_find_encoder(AV_CODEC_ID_ALAC) : nullptr;
    case AudioFileKind::aacM4a:
      // The lossy kinds ignore the depth; null here means that FFmpeg was built without the
      // encoder.
      return avcodec_find_encoder(AV_CODEC_ID_AAC);
    case AudioFileKind::mp3:
      return avcodec_find_encoder(AV_CODEC_ID_MP3);
  }
  return nullptr;
}

// Must list only formats that storeSample has a case for: it writes nothing for others, which
// would leave the frame's samples unset.
bool isSupportedSampleFormat(AVSampleFormat f) {
  switch (f) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return true;
    default:
      return false;
  }
}

// Stores one integer sample of `bits` bits in the encoder's sample format:
// integers left-aligned (as FFmpeg's encoders take them), floats scaled.
void storeSample(AVFrame& frame, AVSampleFormat format, int channels, int index, int channel, int32_t value,
                 int bits) {
  const bool planar = av_sample_fmt_is_planar(format);
  uint8_t* plane = planar ? frame.extended_data[channel] : frame.extended_data[0];
  // Planar frames have one plane per channel, packed ones interleave in the first plane: in packed
  // stereo, index 3 of channel 1 is slot 7.
  const int slot = planar ? index : index * channels + channel;
  switch (format) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit has its zero at 128, so -128 becomes 0 and 127 becomes 255.
      reinterpret_cast<uint8_t*>(plane)[slot] = uint8_t(value + 128);
      break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      // An 8-bit 5 becomes 5 << 8 = 1280. The min keeps the shift from going negative for depths
      // above 16.
      reinterpret_cast<int16_t*>(plane)[slot] = int16_t(uint32_t(value) << (16 - std::min(bits, 16)));
      break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      // A 24-bit sample moves up by 8 bits, so -1 is stored as -256.
      reinterpret_cast<int32_t*>(plane)[slot] = int32_t(uint32_t(value) << (32 - bits));
      break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      // Scales by 2^(1 - bits): at 16 bits -32768 becomes -1.0 and 16384 becomes 0.5.
      reinterpret_cast<float*>(plane)[slot] = float(std::ldexp(double(value), 1 - bits));
      break;
    default:
      break;
  }
}

}  // namespace

const char* extensionOf(AudioFileKind kind) {
  switch (kind) {
    case AudioFileKind::wav:
      return "wav";
    case AudioFileKind::aiff:
      return "aiff";
    case AudioFileKind::caf:
      return "caf";
    case AudioFileKind::flac:
      return "flac";
    case AudioFileKind::alacM4a:
    case AudioFileKind::aacM4a:
      // ALAC and AAC share this extension, so a test writing both in one folder needs different
      // stems; nameOf tells the two apart.
      return "m4a";
    case AudioFileKind::mp3:
      return "mp3";
  }
  return "";
}

const char* nameOf(AudioFileKind kind) {
  switch (kind) {
    case AudioFileKind::wav:
      return "wav";
    case AudioFileKind::aiff:
      return "aiff";
    case AudioFileKind::caf:
      return "caf";
    case AudioFileKind::flac:
      return "flac";
    case AudioFileKind::alacM4a:
      return "alac";
    case AudioFileKind::aacM4a:
      return "aac";
    case AudioFileKind::mp3:
      return "mp3";
  }
  return "";
}

bool isLossless(AudioFileKind kind) {
  return kind != AudioFileKind::aacM4a && kind != AudioFileKind::mp3;
}

bool canWrite(AudioFileKind kind) {
  // Asks at 16 bits, a depth that encoderOf accepts for every kind. A yes does not cover other
  // depths: FLAC at 8 bits still has no encoder.
  return av_guess_format(muxerOf(kind), nullptr, nullptr) != nullptr && encoderOf(kind, 16) != nullptr;
}

double PcmSignal::valueAt(int64_t frame, int channel) const {
  // The same scale as the float case of storeSample, so values compare directly with decoded
  // doubles in -1.0 to 1.0.
  return std::ldexp(double(at(frame, channel)), 1 - bits);
}

PcmSignal makeNoiseSignal(int sampleRate, int channels, int bits, int64_t frames, uint32_t seed) {
  PcmSignal s;
  s.sampleRate = sampleRate;
  s.channels = channels;
  s.bits = bits;
  s.samples.resize(size_t(frames * channels));
  // At 16 bits the range is -32768 to 32767. The 64-bit type is needed at 32 bits, where 2^31 does
  // not fit an int32_t.
  const int64_t lo = -(int64_t(1) << (bits - 1));
  const int64_t hi = (int64_t(1) << (bits - 1)) - 1;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> uniform(lo, hi);
  for (auto& v : s.samples) v = int32_t(uniform(random));
  // Puts the edge values at the start whatever the seed, in interleaved order: in stereo, frame 0
  // holds lowest and highest, frame 1 holds 0 and -1. A shorter signal takes as many as fit.
  const int64_t extremes[] = {lo, hi, 0, -1};
  for (size_t i = 0; i < std::size(extremes) && i < s.samples.size(); ++i)
    s.samples[i] = int32_t(extremes[i]);
  return s;
}

PcmSignal makeSineSignal(int sampleRate, int channels, int bits, int64_t frames, double frequency,
                         double amplitude) {
  PcmSignal s;
  s.sampleRate = sampleRate;
  s.channels = channels;
  s.bits = bits;
  s.samples.resize(size_t(frames * channels));
  // The largest positive value, 32767 at 16 bits, so an amplitude of 1 cannot overflow the depth.
  const double full = std::ldexp(1.0, bits - 1) - 1;
  for (int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Each channel has its own multiple of the frequency: 440 gives 440 Hz in the first and 880
      // Hz in the second, so swapped channels show.
      const double phase = 2 * std::numbers::pi * frequency * (c + 1) * double(i) / sampleRate;
      s.samples[size_t(i * channels + c)] = int32_t(std::lround(amplitude * full * std::sin(phase)));
    }
  }
  return s;
}

std::string writeAudioFile(const std::filesystem::path& path, AudioFileKind kind, const PcmSignal& signal) {
  return writeAudioFile(path, kind, signal, WriteOptions{});
}

// Returns an empty string on success, else the reason. A failure after the file was opened can
// leave a partial file at the path.
std::string writeAudioFile(const std::filesystem::path& path, AudioFileKind kind, const PcmSignal& signal,
                           const WriteOptions& options) {
  if (signal.channels <= 0 || signal.sampleRate <= 0) return "bad signal shape";
  // Failures come back as the answer; the encoders' own chatter is noise.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* encoder = encoderOf(kind, signal.bits);
  if (encoder == nullptr)
    return std::string("no encoder for ") + nameOf(kind) + " at " + std::to_string(signal.bits) + " bits";

  AVFormatContext* rawFormat = nullptr;
  int r = avformat_alloc_output_context2(&rawFormat, nullptr, muxerOf(kind), path.c_str());
  if (r < 0 || rawFormat == nullptr) return errorText("output context", r);
  std::unique_ptr<AVFormatContext, FormatFreer> format(rawFormat);

  std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(encoder));
  if (!codec) return "no codec context";
  // The narrowest integer input that holds the depth (encoders derive the
  // stored depth from it), else the first float input.
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
  for (const AVSampleFormat* f = encoder->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (!isSupportedSampleFormat(*f)) continue;
    // The packed form stands for the planar one too, so one comparison covers both float layouts.
    const bool isFloat = av_get_packed_sample_fmt(*f) == AV_SAMPLE_FMT_FLT;
    const int bits = av_get_bytes_per_sample(*f) * 8;
    if (isFloat) {
      if (sampleFormat == AV_SAMPLE_FMT_NONE) sampleFormat = *f;
      continue;
    }
    if (bits < signal.bits) continue;
    const bool currentIsFloat =
        sampleFormat != AV_SAMPLE_FMT_NONE && av_get_packed_sample_fmt(sampleFormat) == AV_SAMPLE_FMT_FLT;
    // At 24 bits S16 was passed over as too narrow and S32 is taken; at 16 bits S16 wins over S32
    // whichever the encoder lists first.
    if (sampleFormat == AV_SAMPLE_FMT_NONE || currentIsFloat ||
        bits < av_get_bytes_per_sample(sampleFormat) * 8) {
      sampleFormat = *f;
    }
  }
  if (sampleFormat == AV_SAMPLE_FMT_NONE) return "no usable sample format";
  codec->sample_fmt = sampleFormat;
  codec->sample_rate = signal.sampleRate;
  av_channel_layout_default(&codec->ch_layout, signal.channels);
  codec->time_base = AVRational{1, signal.sampleRate};
  if (isLossless(kind) && (kind == AudioFileKind::flac || kind == AudioFileKind::alacM4a)) {
    // A 24-bit signal travels in 32-bit samples, so the encoder has to be told the true depth. For
    // PCM the codec id already fixes it.
    codec->bits_per_raw_sample = signal.bits;
  }
  if (kind == AudioFileKind::mp3 && options.variableBitRate) {
    // Asks for constant quality instead of a bit rate; FFmpeg expects global_quality in lambda
    // units, hence the factor.
    codec->flags |= AV_CODEC_FLAG_QSCALE;
    codec->global_quality = 2 * FF_QP2LAMBDA;
  } else if (!isLossless(kind)) {
    // Also taken by AAC when a variable bit rate is asked for, as that option acts on MP3 only.
    codec->bit_rate = 192000;
  }
  // Must come before the encoder is opened: such containers keep the codec header in their own
  // header, not in the packets.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  r = avcodec_open2(codec.get(), encoder, nullptr);
  if (r < 0) return errorText("encoder open", r);

  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  if (stream == nullptr) return "no stream";
  stream->time_base = AVRational{1, signal.sampleRate};
  // Copied only after the encoder is open, because opening fills in the header data that the muxer
  // needs.
  r = avcodec_parameters_from_context(stream->codecpar, codec.get());
  if (r < 0) return errorText("stream parameters", r);
  r = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return errorText("open for writing", r);
  // Set before the header is written, so the muxer works as on a pipe and does not go back to
  // patch what it wrote.
  if (options.streamed) format->pb->seekable = 0;
  AVDictionary* muxerOptions = nullptr;
  if (options.movieTimescale > 0)
    av_dict_set(&muxerOptions, "movie_timescale", std::to_string(options.movieTimescale).c_str(), 0);
  if (!options.editList) av_dict_set(&muxerOptions, "use_editlist", "0", 0);
  r = avformat_write_header(format.get(), &muxerOptions);
  // Writing the header takes the options the muxer knows out of the dictionary. What remains was
  // not understood, such as a movie timescale given to WAV, and is reported instead of ignored.
  // Count before freeing; free before either return.
  const int unused = av_dict_count(muxerOptions);
  av_dict_free(&muxerOptions);
  if (r < 0) return errorText("write header", r);
  if (unused > 0) return "the muxer took not every option";

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  auto drain = [&]() -> int {
    for (;;) {
      int e = avcodec_receive_packet(codec.get(), packet.get());
      // Neither is a failure: the encoder wants more input, or the flush is complete.
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
      if (e < 0) return e;
      // The muxer may have changed the stream's time base while writing the header. With 1/1000, a
      // time of 22050 at 44100 Hz becomes 500.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's data and leaves the packet blank, so the next round can reuse it
      // without an unref.
      e = av_interleaved_write_frame(format.get(), packet.get());
      if (e < 0) return e;
    }
  };

  const bool variable = encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
  // Encoders with a fixed frame size accept a shorter frame only at the end: with 1024, a signal
  // of 2500 frames goes in as 1024, 1024 and 452. Others get blocks of 4096.
  const int frameSize = codec->frame_size > 0 && !variable ? codec->frame_size : 4096;
  const int64_t total = signal.frames();
  for (int64_t at = 0; at < total; at += frameSize) {
    const int count = int(std::min<int64_t>(frameSize, total - at));
    // The encoder may still hold the previous buffer, so each round takes a new one. The unref
    // also resets the fields, which is why they are set again.
    av_frame_unref(frame.get());
    frame->format = sampleFormat;
    frame->sample_rate = signal.sampleRate;
    frame->nb_samples = count;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    r = av_frame_get_buffer(frame.get(), 0);
    if (r < 0) return errorText("frame buffer", r);
    for (int i = 0; i < count; ++i) {
      for (int c = 0; c < signal.channels; ++c) {
        storeSample(*frame, sampleFormat, signal.channels, i, c, signal.at(at + i, c), signal.bits);
      }
    }
    // Counts samples, matching the encoder's time base of one over the sample rate.
    frame->pts = at;
    r = avcodec_send_frame(codec.get(), frame.get());
    if (r < 0) return errorText("encode", r);
    // Packets are fetched after each frame, since an encoder with unread output may refuse more
    // input.
    r = drain();
    if (r < 0) return errorText("write packet", r);
  }
  // A null frame starts the flush; without it the packets an encoder holds back would be missing
  // from the end.
  r = avcodec_send_frame(codec.get(), nullptr);
  if (r < 0) return errorText("flush", r);
  r = drain();
  if (r < 0) return errorText("write packet", r);
  // Completes the file; for M4A this writes the movie box after the audio, where addITunSMPB needs
  // it.
  r = av_write_trailer(format.get());
  if (r < 0) return errorText("write trailer", r);
  return {};
}

namespace {

// Does no bounds check: the caller must make sure that four bytes follow the offset.
uint32_t readBigEndian32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
         bytes[at + 3];
}

void writeBigEndian32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  // High byte first: 0x00000110 is written as 00 00 01 10.
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

void appendBigEndian32(std::vector<uint8_t>& bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  writeBigEndian32(bytes, bytes.size() - 4, value);
}

// The offset of the child box `type` between `begin` and `end`, or npos.
size_t findBox(const std::vector<uint8_t>& bytes, size_t begin, size_t end, const char* type) {
  // Walks one level only, from box to box by size; to go deeper, callers search again inside the
  // box found.
  size_t at = begin;
  while (at + 8 <= end) {
    const uint32_t size = readBigEndian32(bytes, at);
    // The size includes the 8 header bytes, so a smaller one is no plain box and would keep the
    // walk from advancing. A box reaching past the end also stops the search.
    if (size < 8 || at + size > end) return std::string::npos;
    if (std::equal(type, type + 4, bytes.begin() + ptrdiff_t(at + 4))) return at;
    at += size;
  }
  return std::string::npos;
}

std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  // An empty body gives a size of 8, the header alone.
  appendBigEndian32(out, uint32_t(8 + body.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A box of the custom-tag kind: four bytes of version and flags (or the
// data type), then the contents.
std::vector<uint8_t> fullBox(const char* type, uint32_t versionAndFlags, const std::string& contents) {
  std::vector<uint8_t> body;
  appendBigEndian32(body, versionAndFlags);
  body.insert(body.end(), contents.begin(), contents.end());
  return box(type, body);
}

}  // namespace

std::string addITunSMPB(const std::filesystem::path& path, int64_t priming, int64_t padding, int64_t length) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t moov = findBox(bytes, 0, bytes.size(), "moov");
  // The movie box must come last: the audio then lies before the insertion and does not move, so
  // the chunk offsets stored in the movie box stay right.
  if (moov == std::string::npos || moov + readBigEndian32(bytes, moov) != bytes.size())
    return "no movie box at the end";
  const size_t udta = findBox(bytes, moov + 8, bytes.size(), "udta");
  if (udta == std::string::npos) return "no user data box";
  const size_t udtaEnd = udta + readBigEndian32(bytes, udta);
  const size_t meta = findBox(bytes, udta + 8, udtaEnd, "meta");
  if (meta == std::string::npos) return "no metadata box";
  const size_t metaEnd = meta + readBigEndian32(bytes, meta);
  // Skips 12 bytes, not 8, because this box has four bytes of version and flags before its
  // children.
  const size_t ilst = findBox(bytes, meta + 12, metaEnd, "ilst");
  if (ilst == std::string::npos) return "no item list";

  char text[160];
  // Hexadecimal fields padded with zeros: a priming of 2112 becomes 00000840. Even with 16 digits
  // in each of the three values the text fits the buffer.
  std::snprintf(text, sizeof text,
                " 00000000 %08llX %08llX %016llX 00000000 00000000 00000000 00000000 00000000 00000000 "
                "00000000 00000000",
                static_cast<unsigned long long>(priming), static_cast<unsigned long long>(padding),
                static_cast<unsigned long long>(length));
  std::vector<uint8_t> tag = fullBox("mean", 0, "com.apple.iTunes");
  const std::vector<uint8_t> name = fullBox("name", 0, "iTunSMPB");
  // Data: type 1 (UTF-8), then a locale of 0.
  const std::vector<uint8_t> data = fullBox("data", 1, std::string(4, '\0') + text);
  tag.insert(tag.end(), name.begin(), name.end());
  tag.insert(tag.end(), data.begin(), data.end());
  // The item holds its namespace, name and data boxes in that order.
  const std::vector<uint8_t> item = box("----", tag);

  const size_t ilstEnd = ilst + readBigEndian32(bytes, ilst);
  bytes.insert(bytes.begin() + ptrdiff_t(ilstEnd), item.begin(), item.end());
  // The new item lies inside these four nested boxes, so each grows by its size. Their offsets
  // still hold because they start before the insertion.
  for (const size_t parent : {ilst, meta, udta, moov}) {
    writeBigEndian32(bytes, parent, readBigEndian32(bytes, parent) + uint32_t(item.size()));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return out ? "" : "could not write the file";
}

// Returns two doubles per frame whatever the channel count: mono is doubled, and channels past the
// second are dropped. The result is empty when the file cannot be opened or has no audio that can
// be decoded.
std::vector<double> decodeAsTheFFmpegTool(const std::filesystem::path& path) {
  std::vector<double> out;
  // Applies to the whole process, so FFmpeg stays quiet after this returns.
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* rawFormat = nullptr;
  if (avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr) < 0) return out;
  struct InputCloser {
    // An opened input needs this call, which also closes its file; FormatFreer is for outputs.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
  };
  std::unique_ptr<AVFormatContext, InputCloser> format(rawFormat);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return out;
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || decoder == nullptr) return out;
  std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
  if (avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar) < 0) return out;
  // The stream parameters do not carry the unit of the packet times, so the decoder gets it here.
  codec->pkt_timebase = format->streams[stream]->time_base;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return out;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());

  auto sample = [&](int channel, int index) -> double {
    const AVSampleFormat f = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(f);
    const int channels = frame->ch_layout.nb_channels;
    const uint8_t* plane = frame->extended_data[planar ? channel : 0];
    const int slot = planar ? index : index * channels + channel;
    switch (av_get_packed_sample_fmt(f)) {
      case AV_SAMPLE_FMT_U8:
        return (int(plane[slot]) - 128) / 128.0;
      case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t*>(plane)[slot] / 32768.0;
      case AV_SAMPLE_FMT_S32:
        // Narrower depths sit left-aligned in 32 bits, so the same divisor serves 24-bit audio.
        return reinterpret_cast<const int32_t*>(plane)[slot] / 2147483648.0;
      case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(plane)[slot];
      case AV_SAMPLE_FMT_DBL:
        return reinterpret_cast<const double*>(plane)[slot];
      default:
        // A sample format without a case above reads as silence, not as an error.
        return 0;
    }
  };
  auto drain = [&] {
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
      const int channels = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i) {
        out.push_back(sample(0, i));
        out.push_back(sample(channels > 1 ? 1 : 0, i));
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      // A packet that fails is dropped, as the tool drops it.
      (void)avcodec_send_packet(codec.get(), packet.get());
      drain();
    }
    // Each read hands over a new reference, so packets of other streams are released here too.
    av_packet_unref(packet.get());
  }
  (void)avcodec_send_packet(codec.get(), nullptr);
  // The null packet makes the decoder give up the frames it still holds; this collects them.
  drain();
  return out;
}

// Finds the shift with the smallest squared error. A positive lag means the decoded audio is late:
// if decoded frame 1000 equals source frame 995, with both start frames at 1000, the answer is 5.
int64_t bestLag(const std::vector<double>& decoded, int64_t decodedFrame, const PcmSignal& source,
                int64_t sourceFrame, int64_t count, int64_t maxLag) {
  // Compares the second channel, at odd places in the decoded pairs; for a mono source that place
  // holds a copy of the only channel.
  const int channel = source.channels > 1 ? 1 : 0;
  int64_t best = 0;
  double bestError = -1;
  for (int64_t lag = -maxLag; lag <= maxLag; ++lag) {
    double error = 0;
    for (int64_t i = 0; i < count; ++i) {
      const int64_t at = decodedFrame + i;
      const int64_t from = sourceFrame + i - lag;
      if (at < 0 || size_t(at * 2 + 1) >= decoded.size() || from < 0 || from >= source.frames()) {
        // Rules out a lag whose window leaves either signal, since a sum over fewer frames would
        // look better than it is.
        error = -1;
        break;
      }
      const double d = decoded[size_t(at * 2 + 1)] - source.valueAt(from, channel);
      error += d * d;
    }
    // The strict comparison keeps the lowest lag on a tie. If no lag fits, the result stays 0, the
    // same as a perfect match.
    if (error >= 0 && (bestError < 0 || error < bestError)) {
      bestError = error;
      best = lag;
    }
  }
  return best;
}

uint64_t fileSize(const std::filesystem::path& path) {
  return std::filesystem::file_size(path);
}

void truncateFileTo(const std::filesystem::path& path, uint64_t bytes) {
  // A size above the present one makes the file longer, filled with zeros.
  std::filesystem::resize_file(path, bytes);
}

void corruptFileBytes(const std::filesystem::path& path, uint64_t offset, uint64_t count, uint32_t seed) {
  const uint64_t size = fileSize(path);
  if (offset >= size) return;
  // Cut to what is left of the file, so damage never changes its length.
  count = std::min(count, size - offset);
  // Opened for reading and writing so that the bytes outside the range are kept; output mode alone
  // would empty the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  std::mt19937 random(seed);
  // A random byte may equal the one it replaces, so a very short range can come out unchanged.
  for (uint64_t i = 0; i < count; ++i) file.put(char(random() & 0xFF));
}

void writeRandomBytes(const std::filesystem::path& path, uint64_t bytes, uint32_t seed) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::mt19937 random(seed);
  for (uint64_t i = 0; i < bytes; ++i) file.put(char(random() & 0xFF));
}

std::filesystem::path copyWithExtension(const std::filesystem::path& source, const std::string& extension) {
  std::filesystem::path target = source;
  // For song.wav and "mp3" the copy is song-as.mp3 in the same folder. The extension is given
  // without a dot, and the content stays WAV.
  target.replace_filename(source.stem().string() + "-as." + extension);
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

}  // namespace orvalis::test
