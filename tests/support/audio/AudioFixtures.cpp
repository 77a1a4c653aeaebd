#include "support/audio/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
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
    if (c->pb != nullptr) avio_closep(&c->pb);
    avformat_free_context(c);
  }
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
      return "ipod";
    case AudioFileKind::mp3:
      return "mp3";
  }
  return "";
}

// The encoder for a kind and depth, or null when the format cannot hold it.
const AVCodec* encoderOf(AudioFileKind kind, int bits) {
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
      return pcm(AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S32LE);
    case AudioFileKind::aiff:
      return pcm(AV_CODEC_ID_PCM_S8, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32BE);
    case AudioFileKind::caf:
      return pcm(AV_CODEC_ID_PCM_S8, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S32LE);
    case AudioFileKind::flac:
      return bits == 16 || bits == 24 ? avcodec_find_encoder(AV_CODEC_ID_FLAC) : nullptr;
    case AudioFileKind::alacM4a:
      return bits == 16 || bits == 24 ? avcodec_find_encoder(AV_CODEC_ID_ALAC) : nullptr;
    case AudioFileKind::aacM4a:
      return avcodec_find_encoder(AV_CODEC_ID_AAC);
    case AudioFileKind::mp3:
      return avcodec_find_encoder(AV_CODEC_ID_MP3);
  }
  return nullptr;
}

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
  const int slot = planar ? index : index * channels + channel;
  switch (format) {
    case AV_SAMPLE_FMT_U8:
      reinterpret_cast<uint8_t*>(plane)[slot] = uint8_t(value + 128);
      break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      reinterpret_cast<int16_t*>(plane)[slot] = int16_t(uint32_t(value) << (16 - std::min(bits, 16)));
      break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      reinterpret_cast<int32_t*>(plane)[slot] = int32_t(uint32_t(value) << (32 - bits));
      break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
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
  return av_guess_format(muxerOf(kind), nullptr, nullptr) != nullptr && encoderOf(kind, 16) != nullptr;
}

double PcmSignal::valueAt(int64_t frame, int channel) const {
  return std::ldexp(double(at(frame, channel)), 1 - bits);
}

PcmSignal makeNoiseSignal(int sampleRate, int channels, int bits, int64_t frames, uint32_t seed) {
  PcmSignal s;
  s.sampleRate = sampleRate;
  s.channels = channels;
  s.bits = bits;
  s.samples.resize(size_t(frames * channels));
  const int64_t lo = -(int64_t(1) << (bits - 1));
  const int64_t hi = (int64_t(1) << (bits - 1)) - 1;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> uniform(lo, hi);
  for (auto& v : s.samples) v = int32_t(uniform(random));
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
  const double full = std::ldexp(1.0, bits - 1) - 1;
  for (int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double phase = 2 * std::numbers::pi * frequency * (c + 1) * double(i) / sampleRate;
      s.samples[size_t(i * channels + c)] = int32_t(std::lround(amplitude * full * std::sin(phase)));
    }
  }
  return s;
}

std::string writeAudioFile(const std::filesystem::path& path, AudioFileKind kind, const PcmSignal& signal) {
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
    const bool isFloat = av_get_packed_sample_fmt(*f) == AV_SAMPLE_FMT_FLT;
    const int bits = av_get_bytes_per_sample(*f) * 8;
    if (isFloat) {
      if (sampleFormat == AV_SAMPLE_FMT_NONE) sampleFormat = *f;
      continue;
    }
    if (bits < signal.bits) continue;
    const bool currentIsFloat =
        sampleFormat != AV_SAMPLE_FMT_NONE && av_get_packed_sample_fmt(sampleFormat) == AV_SAMPLE_FMT_FLT;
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
    codec->bits_per_raw_sample = signal.bits;
  }
  if (!isLossless(kind)) codec->bit_rate = 192000;
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  r = avcodec_open2(codec.get(), encoder, nullptr);
  if (r < 0) return errorText("encoder open", r);

  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  if (stream == nullptr) return "no stream";
  stream->time_base = AVRational{1, signal.sampleRate};
  r = avcodec_parameters_from_context(stream->codecpar, codec.get());
  if (r < 0) return errorText("stream parameters", r);
  r = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return errorText("open for writing", r);
  r = avformat_write_header(format.get(), nullptr);
  if (r < 0) return errorText("write header", r);

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  auto drain = [&]() -> int {
    for (;;) {
      int e = avcodec_receive_packet(codec.get(), packet.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
      if (e < 0) return e;
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      e = av_interleaved_write_frame(format.get(), packet.get());
      if (e < 0) return e;
    }
  };

  const bool variable = encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
  const int frameSize = codec->frame_size > 0 && !variable ? codec->frame_size : 4096;
  const int64_t total = signal.frames();
  for (int64_t at = 0; at < total; at += frameSize) {
    const int count = int(std::min<int64_t>(frameSize, total - at));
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
    frame->pts = at;
    r = avcodec_send_frame(codec.get(), frame.get());
    if (r < 0) return errorText("encode", r);
    r = drain();
    if (r < 0) return errorText("write packet", r);
  }
  r = avcodec_send_frame(codec.get(), nullptr);
  if (r < 0) return errorText("flush", r);
  r = drain();
  if (r < 0) return errorText("write packet", r);
  r = av_write_trailer(format.get());
  if (r < 0) return errorText("write trailer", r);
  return {};
}

uint64_t fileSize(const std::filesystem::path& path) {
  return std::filesystem::file_size(path);
}

void truncateFileTo(const std::filesystem::path& path, uint64_t bytes) {
  std::filesystem::resize_file(path, bytes);
}

void corruptFileBytes(const std::filesystem::path& path, uint64_t offset, uint64_t count, uint32_t seed) {
  const uint64_t size = fileSize(path);
  if (offset >= size) return;
  count = std::min(count, size - offset);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  std::mt19937 random(seed);
  for (uint64_t i = 0; i < count; ++i) file.put(char(random() & 0xFF));
}

void writeRandomBytes(const std::filesystem::path& path, uint64_t bytes, uint32_t seed) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::mt19937 random(seed);
  for (uint64_t i = 0; i < bytes; ++i) file.put(char(random() & 0xFF));
}

std::filesystem::path copyWithExtension(const std::filesystem::path& source, const std::string& extension) {
  std::filesystem::path target = source;
  target.replace_filename(source.stem().string() + "-as." + extension);
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

}  // namespace orvalis::test
