#pragma once

#include <memory>
#include <string>

#include "processing/AbstractSoxSRC.h"

namespace orvalis {

// The SoX resampler with minimum phase: no ringing before the peak.
class SoxMinimumSRC final : public AbstractSoxSRC {
 public:
  static std::string name() { return "SoX 14.3.2 VHQ Minimum"; }
  static double phase() { return 0.0; }
  // Any thread. Null for equal rates.
  static std::unique_ptr<SoxMinimumSRC> buildWithInputRate(double inputRate, double outputRate) {
    return buildAs<SoxMinimumSRC>(inputRate, outputRate);
  }

 private:
  friend class AbstractSoxSRC;
  using AbstractSoxSRC::AbstractSoxSRC;
};

}  // namespace orvalis
