/*
 * Keeps the list of device locators and resolves the user's settings to a device. The locator
 * setting picks a locator by name, then the UID setting picks one of its devices, with the
 * locator's default device as a fallback in currentDevice(). The settings are read again at each
 * lookup, so a change takes effect with the next call. The mutex guards only the list: lookups
 * walk a copy, and no locator is called with the lock held.
 */
#include "CoreAudioSupport/OutputDeviceRepository.h"

#include <algorithm>

#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/OVLogger.h"

namespace orvalis {

OutputDeviceRepository& OutputDeviceRepository::instance() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static OutputDeviceRepository* repository = new OutputDeviceRepository;
  return *repository;
}

void OutputDeviceRepository::registerLocator(std::shared_ptr<OutputDeviceLocator> locator) {
  // Keeping null out of the list lets the lookups dereference every entry.
  if (!locator) return;
  std::lock_guard lock(lock_);
  locators_.push_back(std::move(locator));
}

void OutputDeviceRepository::unregisterLocator(const std::shared_ptr<OutputDeviceLocator>& locator) {
  std::lock_guard lock(lock_);
  // Removes every entry for this locator, should it have been registered twice; an unknown one
  // changes nothing.
  locators_.erase(std::remove(locators_.begin(), locators_.end(), locator), locators_.end());
}

std::vector<std::shared_ptr<OutputDeviceLocator>> OutputDeviceRepository::allLocators() const {
  std::lock_guard lock(lock_);
  return locators_;
}

std::shared_ptr<OutputDeviceLocator> OutputDeviceRepository::locatorForName(const std::string& name) const {
  // The copy also keeps each locator alive during the loop if it is unregistered meanwhile. A
  // locator without a name equals no string and is passed over.
  for (const auto& locator : allLocators())
    if (locator->name() == name) return locator;
  return nullptr;
}

std::shared_ptr<OutputDeviceLocator> OutputDeviceRepository::configuredLocator() const {
  const std::string name = CorePlayerPreferences::instance().outputLocatorName();
  auto locator = locatorForName(name);
  if (!locator) {
    // Once per value: the player asks at every start.
    static std::mutex loggedLock;
    static std::string logged;
    // Lookups may come from several threads, so the remembered name has its own lock. Only the
    // last one is kept: failures for A, A, B, A log three lines.
    std::lock_guard guard(loggedLock);
    if (logged != name) {
      logged = name;
      OV_LOG("No output device locator named \"%s\" (setting %s)", name.c_str(),
             std::string(CorePlayerPreferences::kOutputLocatorNameKey).c_str());
    }
  }
  return locator;
}

std::shared_ptr<OutputDevice> OutputDeviceRepository::configuredDevice() const {
  const auto locator = configuredLocator();
  if (!locator) return nullptr;
  const auto uid = CorePlayerPreferences::instance().outputDeviceUID();
  // No fallback here: an unset or unmatched UID gives null.
  return uid ? locator->deviceForUID(*uid) : nullptr;
}

std::shared_ptr<OutputDevice> OutputDeviceRepository::currentDevice() const {
  const auto locator = configuredLocator();
  if (!locator) return nullptr;
  const auto uid = CorePlayerPreferences::instance().outputDeviceUID();
  if (auto device = uid ? locator->deviceForUID(*uid) : nullptr) return device;
  return locator->defaultDevice();
}

std::string OutputDeviceRepository::noDeviceReason(bool uidAsked) const {
  auto& preferences = CorePlayerPreferences::instance();
  const std::string locatorName = preferences.outputLocatorName();
  // Looks the name up directly rather than through configuredLocator(), so that asking for the
  // reason writes nothing to the log.
  const auto locator = locatorForName(locatorName);
  if (!locator) {
    std::string known;
    for (const auto& other : allLocators())
      if (const auto name = other->name()) known += (known.empty() ? "\"" : ", \"") + *name + "\"";
    return "the setting " + std::string(CorePlayerPreferences::kOutputLocatorNameKey) + " is \"" +
           locatorName + "\", which names no device locator" +
           (known.empty() ? "" : " (there is " + known + ")");
  }
  const auto uid = preferences.outputDeviceUID();
  if (uid && !locator->deviceForUID(*uid)) {
    // Unless the configured device itself was asked for, an unmatched UID is no failure while a
    // default device can stand in for it.
    if (uidAsked || !locator->defaultDevice())
      return "the setting " + std::string(CorePlayerPreferences::kOutputDeviceUIDKey) + " is \"" + *uid +
             "\": no output device has that UID";
  }
  if (!uid && uidAsked)
    return "the setting " + std::string(CorePlayerPreferences::kOutputDeviceUIDKey) + " holds no device UID";
  if (!locator->defaultDevice()) return "the locator \"" + locatorName + "\" has no output device";
  return {};
}

}  // namespace orvalis
