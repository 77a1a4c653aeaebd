/*
 * Ties the DSD feature to the plugin's life: loading touches the preferences for their side
 * effect, starting publishes a fresh provider and stopping withdraws it.
 */
#include "dsd/DSDAudioOutputPlugin.h"

#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "dsd/DSDPreferences.h"

namespace orvalis {

void DSDAudioOutputPlugin::onLoad() {
  DSDPreferences::instance();
}

void DSDAudioOutputPlugin::onStart() {
  SingletonRepository::instance().registerInstanceForClass<DSDCapabilityProvider>(
      DSDCapabilityProvider::create());
}

void DSDAudioOutputPlugin::onStop() {
  SingletonRepository::instance().unregisterInstanceForClass<DSDCapabilityProvider>();
}

}  // namespace orvalis
