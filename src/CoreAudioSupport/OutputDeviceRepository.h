#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"
#include "CoreAudioSupport/OutputDeviceLocator.h"

namespace orvalis {

// The registered device locators, and the device the user has configured.
// Locators are registered and unregistered on the main thread (plugin start
// and stop); lookups come from any thread.
class OutputDeviceRepository final {
 public:
  // The process-wide repository, created on first use. Any thread.
  static OutputDeviceRepository& instance();

  OutputDeviceRepository(const OutputDeviceRepository&) = delete;
  OutputDeviceRepository& operator=(const OutputDeviceRepository&) = delete;

  // Main thread.
  void registerLocator(std::shared_ptr<OutputDeviceLocator> locator);
  void unregisterLocator(const std::shared_ptr<OutputDeviceLocator>& locator);
  // Any thread.
  std::vector<std::shared_ptr<OutputDeviceLocator>> allLocators() const;
  // The first locator of that name; null when none has it.
  std::shared_ptr<OutputDeviceLocator> locatorForName(const std::string& name) const;
  // The locator named by the outputLocatorName setting.
  std::shared_ptr<OutputDeviceLocator> configuredLocator() const;
  // The configured locator's device of the outputDeviceUID setting.
  std::shared_ptr<OutputDevice> configuredDevice() const;
  // The configured device, else the configured locator's default device.
  std::shared_ptr<OutputDevice> currentDevice() const;
  // Why currentDevice() (or, when `uidAsked`, configuredDevice()) finds no
  // device, naming the setting at fault and its value; empty when a device
  // is found. For messages to the user.
  std::string noDeviceReason(bool uidAsked) const;

 private:
  OutputDeviceRepository() = default;

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<OutputDeviceLocator>> locators_;  // under lock_
};

}  // namespace orvalis
