#include "CoreAudioSupport/OutputDeviceRepository.h"

#include <algorithm>

#include "CorePlayer/records/CorePlayerPreferences.h"

namespace orvalis {

OutputDeviceRepository& OutputDeviceRepository::instance() {
  static OutputDeviceRepository* repository = new OutputDeviceRepository;
  return *repository;
}

void OutputDeviceRepository::registerLocator(std::shared_ptr<OutputDeviceLocator> locator) {
  if (!locator) return;
  std::lock_guard lock(lock_);
  locators_.push_back(std::move(locator));
}

void OutputDeviceRepository::unregisterLocator(const std::shared_ptr<OutputDeviceLocator>& locator) {
  std::lock_guard lock(lock_);
  locators_.erase(std::remove(locators_.begin(), locators_.end(), locator), locators_.end());
}

std::vector<std::shared_ptr<OutputDeviceLocator>> OutputDeviceRepository::allLocators() const {
  std::lock_guard lock(lock_);
  return locators_;
}

std::shared_ptr<OutputDeviceLocator> OutputDeviceRepository::locatorForName(const std::string& name) const {
  for (const auto& locator : allLocators())
    if (locator->name() == name) return locator;
  return nullptr;
}

std::shared_ptr<OutputDeviceLocator> OutputDeviceRepository::configuredLocator() const {
  return locatorForName(CorePlayerPreferences::instance().outputLocatorName());
}

std::shared_ptr<OutputDevice> OutputDeviceRepository::configuredDevice() const {
  const auto locator = configuredLocator();
  if (!locator) return nullptr;
  const auto uid = CorePlayerPreferences::instance().outputDeviceUID();
  return uid ? locator->deviceForUID(*uid) : nullptr;
}

std::shared_ptr<OutputDevice> OutputDeviceRepository::currentDevice() const {
  const auto locator = configuredLocator();
  if (!locator) return nullptr;
  const auto uid = CorePlayerPreferences::instance().outputDeviceUID();
  if (auto device = uid ? locator->deviceForUID(*uid) : nullptr) return device;
  return locator->defaultDevice();
}

}  // namespace orvalis
