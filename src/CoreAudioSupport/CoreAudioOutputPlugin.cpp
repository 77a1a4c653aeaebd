/*
 * Registers a new device locator and the advanced preference page at start, and withdraws both at
 * stop.
 */
#include "CoreAudioSupport/CoreAudioOutputPlugin.h"

#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesRepository.h"

namespace orvalis {

void CoreAudioOutputPlugin::onStart() {
  locator_ = std::make_shared<CoreAudioOutputLocator>();
  OutputDeviceRepository::instance().registerLocator(locator_);
  PreferencesRepository::instance().registerController(preference_pages::kAdvanced);
}

void CoreAudioOutputPlugin::onStop() {
  // A held locator marks a started plugin, so a stop without a start, or a second stop,
  // unregisters nothing.
  if (!locator_) return;
  OutputDeviceRepository::instance().unregisterLocator(locator_);
  PreferencesRepository::instance().unregisterController(preference_pages::kAdvanced);
  locator_.reset();
}

}  // namespace orvalis
