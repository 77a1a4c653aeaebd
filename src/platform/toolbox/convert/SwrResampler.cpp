#include "platform/toolbox/convert/SwrResampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace orvalis {

struct SwrResampler::Context {
  explicit Context(SwrContext* c) : swr(c) {}
  ~Context() { swr_free(&swr); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  SwrContext* swr;
};

namespace {

// The filter's length in taps at the lower of the two rates, and its cut-off
// as a fraction of that rate's Nyquist frequency.
constexpr int kFilterSize = 256;
constexpr double kCutoff = 0.95;
// Frames per call while dropping output or feeding silence.
constexpr int kScratchFrames = 4096;

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

ConvertStatus SwrResampler::create(int64_t inputRate, int64_t outputRate, int channels,
                                   std::unique_ptr<SwrResampler>& resampler, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return ConvertStatus::resamplerFailed;
  };
  if (inputRate <= 0 || outputRate <= 0 || inputRate > INT32_MAX || outputRate > INT32_MAX || channels <= 0) {
    return fail("invalid rates or channels");
  }
  SwrContext* raw = swr_alloc();
  if (!raw) return fail("out of memory");
  auto context = std::make_unique<Context>(raw);
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  int rc = av_opt_set_chlayout(raw, "in_chlayout", &layout, 0);
  if (rc >= 0) rc = av_opt_set_chlayout(raw, "out_chlayout", &layout, 0);
  av_channel_layout_uninit(&layout);
  if (rc >= 0) rc = av_opt_set_int(raw, "in_sample_rate", inputRate, 0);
  if (rc >= 0) rc = av_opt_set_int(raw, "out_sample_rate", outputRate, 0);
  if (rc >= 0) rc = av_opt_set_sample_fmt(raw, "in_sample_fmt", AV_SAMPLE_FMT_DBL, 0);
  if (rc >= 0) rc = av_opt_set_sample_fmt(raw, "out_sample_fmt", AV_SAMPLE_FMT_DBL, 0);
  // Highest quality of the built-in engine: filtering in doubles; a long
  // (256-tap) Kaiser-windowed sinc with beta 12, whose stop band lies well
  // over 100 dB down (a 1 kHz tone's images at 192 kHz measure about
  // -150 dB); its cut-off at 0.95 of Nyquist so the transition band ends
  // before the images begin; 2^14 filter phases with linear interpolation
  // between them, and exact rational ratios, so the phase error stays below
  // the filter's own rejection.
  if (rc >= 0) rc = av_opt_set(raw, "resampler", "swr", 0);
  if (rc >= 0) rc = av_opt_set_sample_fmt(raw, "internal_sample_fmt", AV_SAMPLE_FMT_DBLP, 0);
  if (rc >= 0) rc = av_opt_set_int(raw, "filter_size", kFilterSize, 0);
  if (rc >= 0) rc = av_opt_set_int(raw, "phase_shift", 14, 0);
  if (rc >= 0) rc = av_opt_set_int(raw, "linear_interp", 1, 0);
  if (rc >= 0) rc = av_opt_set_int(raw, "exact_rational", 1, 0);
  if (rc >= 0) rc = av_opt_set_double(raw, "cutoff", kCutoff, 0);
  if (rc >= 0) rc = av_opt_set(raw, "filter_type", "kaiser", 0);
  if (rc >= 0) rc = av_opt_set_int(raw, "kaiser_beta", 12, 0);
  if (rc >= 0) rc = swr_init(raw);
  if (rc < 0) return fail(avErrorText(rc));
  std::unique_ptr<SwrResampler> made(new SwrResampler(std::move(context), channels, inputRate, outputRate));
  if (made->beginSignal() != ConvertStatus::ok) return fail("could not start the signal");
  resampler = std::move(made);
  return ConvertStatus::ok;
}

SwrResampler::SwrResampler(std::unique_ptr<Context> context, int channels, int64_t inputRate,
                           int64_t outputRate)
    : context_(std::move(context)), channels_(channels), inputRate_(inputRate), outputRate_(outputRate) {
  const int64_t g = std::gcd(inputRate, outputRate);
  ratioIn_ = inputRate / g;
  ratioOut_ = outputRate / g;
  // The library's filter spans this many input frames (more when it
  // downsamples, as its cut-off moves down).
  const double factor = std::min(1.0, double(outputRate) * kCutoff / double(inputRate));
  const int64_t taps = int64_t(std::ceil(kFilterSize / factor));
  const int64_t wanted = 2 * taps + 2;
  leadFrames_ = (wanted + ratioIn_ - 1) / ratioIn_ * ratioIn_;
  silence_.assign(size_t(std::min<int64_t>(wanted, kScratchFrames)) * size_t(channels), 0.0);
  scratch_.assign(size_t(kScratchFrames) * size_t(channels), 0.0);
}

SwrResampler::~SwrResampler() = default;
SwrResampler::SwrResampler(SwrResampler&&) noexcept = default;
SwrResampler& SwrResampler::operator=(SwrResampler&&) noexcept = default;

ConvertStatus SwrResampler::beginSignal() {
  if (swr_init(context_->swr) < 0) return ConvertStatus::resamplerFailed;
  inputFrames_ = 0;
  outputFrames_ = 0;
  ended_ = false;
  // The silence's output is exactly lead × out / in frames, as the lead is a
  // whole number of ratio periods: the signal's first frame lands on an
  // output frame, as it would without the lead.
  dropFrames_ = leadFrames_ / ratioIn_ * ratioOut_;
  const int block = int(silence_.size()) / channels_;
  for (int64_t fed = 0; fed < leadFrames_; fed += block) {
    int produced = 0;
    const int n = int(std::min<int64_t>(block, leadFrames_ - fed));
    if (const ConvertStatus s = run(silence_.data(), n, nullptr, 0, produced); s != ConvertStatus::ok)
      return s;
  }
  return ConvertStatus::ok;
}

ConvertStatus SwrResampler::run(const double* input, int inputFrames, double* output, int capacity,
                                int& produced) {
  produced = 0;
  // Never a null input: that would make the library end the signal itself,
  // mirroring its last frames instead of taking silence.
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(input ? input : silence_.data())};
  int pending = input ? inputFrames : 0;
  while (dropFrames_ > 0) {
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(scratch_.data())};
    const int room = int(std::min<int64_t>(dropFrames_, kScratchFrames));
    const int rc = swr_convert(context_->swr, out, room, in, pending);
    pending = 0;
    if (rc < 0) return ConvertStatus::resamplerFailed;
    dropFrames_ -= rc;
    if (rc < room) break;
  }
  if (dropFrames_ > 0 || capacity <= 0) {
    if (pending > 0) {
      // Taken in, nothing given out.
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(scratch_.data())};
      if (swr_convert(context_->swr, out, 0, in, pending) < 0) return ConvertStatus::resamplerFailed;
    }
    return ConvertStatus::ok;
  }
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(output)};
  const int rc = swr_convert(context_->swr, out, capacity, in, pending);
  if (rc < 0) return ConvertStatus::resamplerFailed;
  produced = rc;
  return ConvertStatus::ok;
}

int64_t SwrResampler::owedOutputFrames() const {
  __extension__ using Wide = __int128;
  return int64_t((Wide(2) * inputFrames_ * ratioOut_ + ratioIn_) / (Wide(2) * ratioIn_));
}

ConvertStatus SwrResampler::convert(const double* input, int inputFrames, double* output, int outCapacity,
                                    int& outputFrames) {
  outputFrames = 0;
  if (!input || inputFrames <= 0) return ConvertStatus::ok;
  if (ended_) {
    if (const ConvertStatus s = beginSignal(); s != ConvertStatus::ok) return s;
  }
  inputFrames_ += inputFrames;
  // Never past what the input seen so far is owed.
  const int room = int(std::clamp<int64_t>(owedOutputFrames() - outputFrames_, 0, std::max(outCapacity, 0)));
  if (const ConvertStatus s = run(input, inputFrames, output, room, outputFrames); s != ConvertStatus::ok)
    return s;
  outputFrames_ += outputFrames;
  return ConvertStatus::ok;
}

ConvertStatus SwrResampler::flush(double* output, int outCapacity, int& outputFrames) {
  outputFrames = 0;
  if (ended_) return ConvertStatus::ok;
  const int block = int(silence_.size()) / channels_;
  // Silence after the last frame until every owed frame is out; the filter
  // needs under two blocks of it, so a library that gives nothing for many
  // blocks is broken.
  int idleBlocks = 0;
  while (outputFrames < outCapacity && outputFrames_ < owedOutputFrames()) {
    const int room = int(std::min<int64_t>(outCapacity - outputFrames, owedOutputFrames() - outputFrames_));
    int produced = 0;
    const ConvertStatus s =
        run(silence_.data(), block, output + size_t(outputFrames) * size_t(channels_), room, produced);
    if (s != ConvertStatus::ok) return s;
    outputFrames += produced;
    outputFrames_ += produced;
    if (produced > 0) {
      idleBlocks = 0;
    } else if (++idleBlocks > 64) {
      return ConvertStatus::resamplerFailed;
    }
  }
  if (outputFrames_ >= owedOutputFrames()) ended_ = true;
  return ConvertStatus::ok;
}

int64_t SwrResampler::pendingOutputFrames() const {
  return ended_ ? 0 : owedOutputFrames() - outputFrames_;
}

}  // namespace orvalis
