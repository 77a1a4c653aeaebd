#pragma once

#include <memory>
#include <string>

#include "processing/AbstractSoxSRC.h"

namespace orvalis {

// The SoX resampler with linear phase: a symmetric filter, ringing before and after.
class SoxLinearSRC final : public AbstractSoxSRC {
 public:
  static std::string name() { return "SoX 14.3.2 VHQ Linear"; }
  static double phase() { return 50.0; }
  // Any thread. Null for equal rates.
  static std::unique_ptr<SoxLinearSRC> buildWithInputRate(double inputRate, double outputRate) {
    return buildAs<SoxLinearSRC>(inputRate, outputRate);
  }

 private:
  friend class AbstractSoxSRC;
  using AbstractSoxSRC::AbstractSoxSRC;
};

}  // namespace orvalis
