#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/toolbox/convert/SwrResampler.h"
#include "processing/SampleRateConverter.h"

namespace orvalis {

// The platform's sample-rate converter at its highest quality; up to
// 192 kHz out. Used by the chain's reading operation, one thread at a time.
class CoreAudioSRC final : public SampleRateConverter {
 public:
  static std::string name() { return "Core Audio"; }
  static int64_t maximumOutputRate() { return 192000; }
  // Any thread. Always an object; without a converter (equal rates, or one
  // the platform refuses, which is logged) it yields null for every chunk.
  static std::unique_ptr<CoreAudioSRC> buildWithInputRate(double inputRate, double outputRate);

  ~CoreAudioSRC() override;

  // The filter's thread. A chunk of n frames asks for floor(n × out / in)
  // frames; the converter keeps what it cannot give yet. Null input flushes
  // what it still holds, then answers null.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;

  double inputRate() const override { return inputRate_; }
  double outputRate() const override { return outputRate_; }
  bool hasConverter() const { return converter_ != nullptr; }

 private:
  CoreAudioSRC(double inputRate, double outputRate) : inputRate_(inputRate), outputRate_(outputRate) {}

  const double inputRate_;
  const double outputRate_;
  std::unique_ptr<SwrResampler> converter_;
};

}  // namespace orvalis
