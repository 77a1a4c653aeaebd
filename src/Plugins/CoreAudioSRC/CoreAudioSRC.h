#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/toolbox/convert/SwrResampler.h"
#include "processing/ContinuableSRC.h"

namespace orvalis {

// The platform's sample-rate converter at its highest quality; up to
// 192 kHz out. Used by the chain's reading operation, one thread at a time.
class CoreAudioSRC final : public ContinuableSRC {
 public:
  static std::string name() { return "Core Audio"; }
  static int64_t maximumOutputRate() { return 192000; }
  // Any thread. Always an object; without a converter (equal rates, or one
  // the platform refuses, which is logged) it yields null for every chunk.
  static std::unique_ptr<CoreAudioSRC> buildWithInputRate(double inputRate, double outputRate);

  ~CoreAudioSRC() override;

  // A chunk of n frames asks for floor(n × out / in) frames; the converter
  // keeps what it cannot give yet. Null input flushes what it still holds
  // (exactly round(n × out / in) frames for the track), then answers null.
  bool hasConverter() const { return converter_ != nullptr; }

 protected:
  bool engineProcess(const double* input, size_t frames, double* output, size_t capacity,
                     size_t& produced) override;
  bool engineDrain(double* output, size_t capacity, size_t& produced) override;
  bool hasEngine() const override { return converter_ != nullptr; }
  bool engineRestart() override { return true; }

 private:
  CoreAudioSRC(double inputRate, double outputRate) : ContinuableSRC(inputRate, outputRate) {}
  // Logs the failure and tells the delegate.
  bool failed(ConvertStatus status);

  std::unique_ptr<SwrResampler> converter_;
};

}  // namespace orvalis
