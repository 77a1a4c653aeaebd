#pragma once

#include <string>

namespace orvalis {

// A device's own master volume and mute. Any thread.
class OutputDeviceVolumeControl {
 public:
  virtual ~OutputDeviceVolumeControl() = default;
  virtual bool mute() const = 0;
  virtual void setMute(bool mute) = 0;
  // 0.0 to 1.0.
  virtual double hwVolumePercent() const = 0;
  virtual void setHwVolumePercent(double volume) = 0;
  // The volume as the device states it ("-12.0 dB", "73 %"), or "".
  virtual std::string hwVolumeStr() const = 0;
};

}  // namespace orvalis
