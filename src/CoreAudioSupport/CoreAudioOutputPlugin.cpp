/*
 * Registers a device locator on start and withdraws that same object on stop, so locator_ must be
 * kept in between.
 */
#include "CoreAudioSupport/CoreAudioOutputPlugin.h"

#include "CoreAudioSupport/OutputDeviceRepository.h"

namespace orvalis {

void CoreAudioOutputPlugin::onStart() {
  locator_ = std::make_shared<CoreAudioOutputLocator>();
  OutputDeviceRepository::instance().registerLocator(locator_);
}

void CoreAudioOutputPlugin::onStop() {
  // Makes a stop without a start, or a second stop, do nothing.
  if (!locator_) return;
  OutputDeviceRepository::instance().unregisterLocator(locator_);
  locator_.reset();
}

}  // namespace orvalis
