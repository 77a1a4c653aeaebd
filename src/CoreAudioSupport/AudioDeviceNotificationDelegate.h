#pragma once

#include <memory>

namespace orvalis {

class AudioDevice;

// Told when a device disappears. Main thread.
class AudioDeviceNotificationDelegate {
 public:
  virtual ~AudioDeviceNotificationDelegate() = default;
  virtual void deviceRemoved(const std::shared_ptr<AudioDevice>& device) = 0;
};

}  // namespace orvalis
