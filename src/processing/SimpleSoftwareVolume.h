#pragma once

#include <memory>
#include <string>

#include "processing/SoftwareVolume.h"

namespace orvalis {

// Multiplies every sample by a gain and clips to full scale, in place.
class SimpleSoftwareVolume final : public SoftwareVolume {
 public:
  // Any thread. Gain 10^(dB / 20).
  static std::unique_ptr<SimpleSoftwareVolume> buildWithDecibelAdjustment(double decibels);
  // Any thread. 0.3 dB per percent with 100 % at 0 dB; 0 % (or less) is
  // silence.
  static std::unique_ptr<SimpleSoftwareVolume> buildWithiTunesAdjustment(double percent);
  static std::string name() { return "Simple Software Volume"; }

  // The filter's thread.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;

  double scalarAdjustment() const { return scalarAdjustment_; }

 private:
  explicit SimpleSoftwareVolume(double gain) : scalarAdjustment_(gain) {}
  const double scalarAdjustment_;
};

}  // namespace orvalis
