#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolbox/convert/ConvertStatus.h"

namespace orvalis {

// The platform's sample-rate converter: libswresample on interleaved 64-bit
// floats at its highest quality. The signal is taken as silence before its
// first frame and after its last, and n input frames come out as exactly
// round(n × out / in) frames. Move-only owner of the context. One thread at
// a time.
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
  // outCapacity frames; the rest stays buffered inside. Input after the end
  // of a signal (flush) starts a new one.
  ConvertStatus convert(const double* input, int inputFrames, double* output, int outCapacity,
                        int& outputFrames);
  // The resampler's thread. Ends the signal and writes up to outCapacity of
  // the frames still owed for it (0 once all are out).
  ConvertStatus flush(double* output, int outCapacity, int& outputFrames);
  // Frames a flush would still deliver now.
  int64_t pendingOutputFrames() const;
  int channels() const { return channels_; }
  int64_t inputRate() const { return inputRate_; }
  int64_t outputRate() const { return outputRate_; }

 private:
  struct Context;
  SwrResampler(std::unique_ptr<Context> context, int channels, int64_t inputRate, int64_t outputRate);

  // Restarts the library's state and feeds the leading silence.
  ConvertStatus beginSignal();
  // One library call: output into `output` (up to `capacity`), after the
  // leading silence's output has been dropped.
  ConvertStatus run(const double* input, int inputFrames, double* output, int capacity, int& produced);
  // round(inputFrames_ × out / in).
  int64_t owedOutputFrames() const;

  std::unique_ptr<Context> context_;
  int channels_ = 0;
  int64_t inputRate_ = 0;
  int64_t outputRate_ = 0;
  // The rates' ratio in lowest terms: every `ratioIn` input frames give
  // exactly `ratioOut` output frames.
  int64_t ratioIn_ = 1;
  int64_t ratioOut_ = 1;
  // Frames of silence fed ahead of the signal: a whole number of ratio
  // periods, longer than the filter, so that the library's start (it mirrors
  // the first frames it sees) sees silence only.
  int64_t leadFrames_ = 0;
  // Output of the leading silence still to be dropped.
  int64_t dropFrames_ = 0;
  // Of the current signal: frames taken and frames given out.
  int64_t inputFrames_ = 0;
  int64_t outputFrames_ = 0;
  bool ended_ = false;
  std::vector<double> silence_;
  std::vector<double> scratch_;
};

}  // namespace orvalis
