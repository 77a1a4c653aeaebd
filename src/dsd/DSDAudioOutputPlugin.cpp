/*
 * Ties the DSD services to the plugin's life: loading creates the preferences object, starting
 * publishes the capability provider and then the preferences page, and stopping withdraws both in
 * reverse order, so the page goes before the provider.
 */
#include "dsd/DSDAudioOutputPlugin.h"

#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "dsd/DSDPreferences.h"
#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesRepository.h"

namespace orvalis {

void DSDAudioOutputPlugin::onLoad() {
  DSDPreferences::instance();
}

void DSDAudioOutputPlugin::onStart() {
  SingletonRepository::instance().registerInstanceForClass<DSDCapabilityProvider>(
      DSDCapabilityProvider::create());
  PreferencesRepository::instance().registerController(preference_pages::kDSD);
}

void DSDAudioOutputPlugin::onStop() {
  PreferencesRepository::instance().unregisterController(preference_pages::kDSD);
  SingletonRepository::instance().unregisterInstanceForClass<DSDCapabilityProvider>();
}

}  // namespace orvalis
