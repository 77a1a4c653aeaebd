#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// The system-wide volume: the hardware volume of the configured output
// device, for the status-bar menu and the media keys. Registered under
// "VolumeControl". Calls without a control do nothing and answer false, 0
// or "". Main thread.
class VolumeControl {
 public:
  static constexpr std::string_view kProtocolName = "VolumeControl";
  virtual ~VolumeControl() = default;

  virtual bool available() = 0;
  // 0.0 to 1.0; 100.0 without a control.
  virtual float volume() = 0;
  // As the device states it ("-12.0 dB", "73 %"); "0.0 dB" without a control.
  virtual std::string volumeStr() = 0;
  // The current track's software gain ("-3.0 dB"); "" without a player.
  virtual std::string volumeAdjustmentStr() = 0;
  virtual void setVolume(float volume) = 0;
  // Coarse steps of 1/16 and fine steps of 1/64 to the nearest step.
  virtual void volumeUp() = 0;
  virtual void volumeDown() = 0;
  virtual void volumeStepUp() = 0;
  virtual void volumeStepDown() = 0;
  virtual void toggleMute() = 0;
};

}  // namespace orvalis
