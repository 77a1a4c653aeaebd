#pragma once

#include <memory>
#include <string>

#include "processing/AbstractSoxSRC.h"

namespace orvalis {

// The SoX resampler with intermediate phase: less ringing before the peak than linear.
class SoxIntermediateSRC final : public AbstractSoxSRC {
 public:
  static std::string name() { return "SoX 14.3.2 VHQ Intermediate"; }
  static double phase() { return 25.0; }
  // Any thread. Null for equal rates.
  static std::unique_ptr<SoxIntermediateSRC> buildWithInputRate(double inputRate, double outputRate) {
    return buildAs<SoxIntermediateSRC>(inputRate, outputRate);
  }

 private:
  friend class AbstractSoxSRC;
  using AbstractSoxSRC::AbstractSoxSRC;
};

}  // namespace orvalis
