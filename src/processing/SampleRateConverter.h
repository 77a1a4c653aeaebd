#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "processing/AudioFilter.h"

namespace orvalis {

// A filter that changes the sample rate of canonical frames.
class SampleRateConverter : public AudioFilter {
 public:
  // Any thread: fixed at construction.
  virtual double inputRate() const = 0;
  virtual double outputRate() const = 0;
};

// What a repository keeps of an implementation: its class operations.
// Any thread.
struct SampleRateConverterClass {
  std::string (*name)() = nullptr;
  // The highest output rate the implementation accepts.
  int64_t (*maximumOutputRate)() = nullptr;
  // A configured converter, or null when it cannot serve the two rates.
  std::unique_ptr<SampleRateConverter> (*buildWithInputRate)(double inputRate, double outputRate) = nullptr;

  template <class T>
  static SampleRateConverterClass of() {
    return {&T::name, &T::maximumOutputRate,
            [](double in, double out) -> std::unique_ptr<SampleRateConverter> {
              return T::buildWithInputRate(in, out);
            }};
  }
};

}  // namespace orvalis
