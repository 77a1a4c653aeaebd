#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/toolbox/convert/ConvertStatus.h"

namespace orvalis {

// The platform's sample-rate converter: libswresample on interleaved 64-bit
// floats at its highest quality, starting from silence (no priming).
// Move-only owner of the context. One thread at a time.
class SwrResampler final {
 public:
  // Any thread. ok and a resampler, or resamplerFailed (error text in
  // *error when given). Rates are whole frames per second.
  static ConvertStatus create(int64_t inputRate, int64_t outputRate, int channels,
                              std::unique_ptr<SwrResampler>& resampler, std::string* error = nullptr);

  ~SwrResampler();
  SwrResampler(SwrResampler&&) noexcept;
  SwrResampler& operator=(SwrResampler&&) noexcept;
  SwrResampler(const SwrResampler&) = delete;
  SwrResampler& operator=(const SwrResampler&) = delete;

  // The resampler's thread. Takes all inputFrames frames and writes up to
  // outCapacity frames; the rest stays buffered inside.
  ConvertStatus convert(const double* input, int inputFrames, double* output, int outCapacity,
                        int& outputFrames);
  // The resampler's thread. Writes up to outCapacity of the frames still held
  // at the end of the signal (0 once empty).
  ConvertStatus flush(double* output, int outCapacity, int& outputFrames);
  // Output frames the converter would still deliver at the end of the signal.
  int64_t pendingOutputFrames() const;
  int channels() const { return channels_; }

 private:
  struct Context;
  SwrResampler(std::unique_ptr<Context> context, int channels, int64_t inputRate, int64_t outputRate);

  std::unique_ptr<Context> context_;
  int channels_ = 0;
  int64_t inputRate_ = 0;
  int64_t outputRate_ = 0;
};

}  // namespace orvalis
