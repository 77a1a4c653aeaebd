#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/toolbox/convert/SoxrResampler.h"
#include "processing/ContinuableSRC.h"

namespace orvalis {

// SoX's band-limited rate algorithm at very high quality, on 64-bit floats:
// bandwidth 99 % (SoX's -3 dB point), no aliasing, the phase response of the
// subclass. Not registered itself; the subclasses differ only in name and
// phase. Used by the chain's reading operation, one thread at a time.
class AbstractSoxSRC : public ContinuableSRC {
 public:
  static int64_t maximumOutputRate() { return 768000; }
  // The abstract class has no display name.
  static std::string name() { return {}; }
  static double phase() { return 50.0; }

  ~AbstractSoxSRC() override;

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

  AbstractSoxSRC(double inputRate, double outputRate) : ContinuableSRC(inputRate, outputRate) {}

  bool engineProcess(const double* input, size_t frames, double* output, size_t capacity,
                     size_t& produced) override;
  bool engineDrain(double* output, size_t capacity, size_t& produced) override;
  bool hasEngine() const override { return resampler_ != nullptr; }
  bool engineRestart() override;

 private:
  bool open(double phase, const std::string& name);

  double phaseResponse_ = 50.0;
  // Both channels in one resampler: each runs its own identical stage.
  std::unique_ptr<SoxrResampler> resampler_;
};

}  // namespace orvalis
