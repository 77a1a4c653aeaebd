#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/toolbox/convert/SoxrResampler.h"
#include "processing/SampleRateConverter.h"

namespace orvalis {

// SoX's band-limited rate algorithm at very high quality, on 64-bit floats:
// bandwidth 99 % (SoX's -3 dB point), no aliasing, the phase response of the
// subclass. Not registered itself; the subclasses differ only in name and
// phase. Used by the chain's reading operation, one thread at a time.
class AbstractSoxSRC : public SampleRateConverter {
 public:
  static int64_t maximumOutputRate() { return 768000; }
  // The abstract class has no display name.
  static std::string name() { return {}; }
  static double phase() { return 50.0; }

  ~AbstractSoxSRC() override;

  // The filter's thread. Input: converts the chunk and returns what the
  // filter has ready (less than the chunk's share at first, the filter's
  // delay). Null or empty input: flushes, returning exactly the frames the
  // input seen so far implies, then null once empty.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;

  double inputRate() const override { return inputRate_; }
  double outputRate() const override { return outputRate_; }
  // The phase response this converter was built with.
  double phaseResponse() const { return phaseResponse_; }

 protected:
  // A converter of class T, or null for equal rates or settings the
  // resampler refuses (logged).
  template <class T>
  static std::unique_ptr<T> buildAs(double inputRate, double outputRate) {
    if (inputRate == outputRate) return nullptr;
    std::unique_ptr<T> c(new T(inputRate, outputRate));
    if (!c->open(T::phase(), T::name())) return nullptr;
    return c;
  }

  AbstractSoxSRC(double inputRate, double outputRate) : inputRate_(inputRate), outputRate_(outputRate) {}

 private:
  bool open(double phase, const std::string& name);

  const double inputRate_;
  const double outputRate_;
  double phaseResponse_ = 50.0;
  // Both channels in one resampler: each runs its own identical stage.
  std::unique_ptr<SoxrResampler> resampler_;
  // Set by a flush; the next input starts a fresh signal.
  bool flushed_ = false;
};

}  // namespace orvalis
