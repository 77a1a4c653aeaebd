#pragma once

#include <memory>
#include <string>

#include "processing/AudioFilter.h"

namespace orvalis {

// A filter that scales the samples by a gain.
class SoftwareVolume : public AudioFilter {};

// What a repository keeps of an implementation: its class operations.
// Any thread.
struct SoftwareVolumeClass {
  std::string (*name)() = nullptr;
  // From a gain in dB.
  std::unique_ptr<SoftwareVolume> (*buildWithDecibelAdjustment)(double decibels) = nullptr;
  // From the library player's volume in percent.
  std::unique_ptr<SoftwareVolume> (*buildWithiTunesAdjustment)(double percent) = nullptr;

  template <class T>
  static SoftwareVolumeClass of() {
    return {&T::name,
            [](double db) -> std::unique_ptr<SoftwareVolume> { return T::buildWithDecibelAdjustment(db); },
            [](double percent) -> std::unique_ptr<SoftwareVolume> {
              return T::buildWithiTunesAdjustment(percent);
            }};
  }
};

}  // namespace orvalis
