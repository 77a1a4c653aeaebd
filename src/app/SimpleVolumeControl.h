#pragma once

#include <memory>

#include "app/services/VolumeControl.h"

namespace orvalis {

class OutputDeviceVolumeControl;

// The volume service over the configured device's own volume control. It
// keeps nothing: every call looks the configured device up again, so with
// no device UID configured there is no control, even while the default
// device plays. Main thread.
class SimpleVolumeControl final : public VolumeControl {
 public:
  static constexpr int kCoarseSteps = 16;
  static constexpr int kFineSteps = 64;

  bool available() override;
  float volume() override;
  std::string volumeStr() override;
  std::string volumeAdjustmentStr() override;
  void setVolume(float volume) override;
  void volumeUp() override { step(kCoarseSteps, +1); }
  void volumeDown() override { step(kCoarseSteps, -1); }
  void volumeStepUp() override { step(kFineSteps, +1); }
  void volumeStepDown() override { step(kFineSteps, -1); }
  void toggleMute() override;

  // The step of `steps` nearest to `volume`, moved by `direction` and kept
  // within 0 and `steps`, as a volume.
  static float steppedVolume(float volume, int steps, int direction);

 private:
  static std::shared_ptr<OutputDeviceVolumeControl> deviceVC();
  void step(int steps, int direction);
};

}  // namespace orvalis
