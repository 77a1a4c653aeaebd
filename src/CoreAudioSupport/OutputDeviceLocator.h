#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"

namespace orvalis {

// Finds the output devices of one audio system, one object per device for
// the life of the process. Main thread and the library-player monitor's
// thread.
class OutputDeviceLocator {
 public:
  virtual ~OutputDeviceLocator() = default;

  // The devices with output channels, in the system's order.
  virtual std::vector<std::shared_ptr<OutputDevice>> allDevices() = 0;
  // Null for an empty UID or one no device has.
  virtual std::shared_ptr<OutputDevice> deviceForUID(const std::string& uid) = 0;
  // Null when the system names no default output device.
  virtual std::shared_ptr<OutputDevice> defaultDevice() = 0;
  // Take or give back exclusive access to every AirPlay device, so that the
  // library player cannot play to them meanwhile. Blocks for the handshakes.
  virtual void hogAirPlayDevices() = 0;
  virtual void releaseAirPlayDevices() = 0;
  // The identifier of the settings page of this kind of output, if any.
  virtual std::optional<std::string> preferencePane() const = 0;
  // The name stored in the outputLocatorName setting; none for a locator
  // that cannot be chosen.
  virtual std::optional<std::string> name() const = 0;
};

}  // namespace orvalis
