/*
 * Typed access to the DSD settings, looking the store up afresh on each call so that a store
 * registered later is picked up. The capability map is converted between its stored form and
 * DSDCapabilityRecord on the way out and in.
 */
#include "dsd/DSDPreferences.h"

#include <memory>

#include "app/services/OVLogger.h"
#include "app/services/SettingsAccess.h"

namespace orvalis {

using namespace settings_access;

DSDPreferences::DSDPreferences() {
  registerDefaults();
}

DSDPreferences& DSDPreferences::instance() {
  // Allocated once and never deleted, so the reference stays valid even for code that runs during
  // static destruction.
  static DSDPreferences* preferences = new DSDPreferences;
  return *preferences;
}

SettingsValue DSDPreferences::defaults() {
  SettingsValue d = SettingsValue::object();
  d[std::string(kEnableDSDKey)] = false;
  d[std::string(kShowDSDWarningKey)] = true;
  return d;
}

void DSDPreferences::registerDefaults() const {
  if (const auto s = store()) s->registerDefaults(defaults());
}

bool DSDPreferences::enableDSD() const {
  // The fallback repeats the value in defaults(), so the answer is the same with no store
  // registered; change the two together.
  return readBool(kEnableDSDKey, false);
}
void DSDPreferences::setEnableDSD(bool value) {
  writeBool(value, kEnableDSDKey);
}

bool DSDPreferences::showDSDWarning() const {
  return readBool(kShowDSDWarningKey, true);
}
void DSDPreferences::setShowDSDWarning(bool value) {
  writeBool(value, kShowDSDWarningKey);
}

DSDCapabilityMap DSDPreferences::dsdDeviceCapabilities() const {
  DSDCapabilityMap capabilities;
  const auto s = store();
  if (!s) return capabilities;
  const std::optional<SettingsValue> stored = s->dictionaryForKey(kDSDDeviceCapabilitiesKey);
  if (!stored) return capabilities;
  for (const auto& [modelUid, record] : stored->items()) {
    if (!record.is_object()) {
      OV_LOG("Ignoring DSD capability record that is not a map: %s", modelUid.c_str());
      continue;
    }
    capabilities.emplace(modelUid, DSDCapabilityRecord(record));
  }
  return capabilities;
}

void DSDPreferences::setDsdDeviceCapabilities(const DSDCapabilityMap& capabilities) {
  const auto s = store();
  if (!s) return;
  // Built from the argument alone: a model missing from `capabilities` is missing from what is
  // stored, so callers start from dsdDeviceCapabilities() and modify that.
  SettingsValue map = SettingsValue::object();
  for (const auto& [modelUid, record] : capabilities) map[modelUid] = record.map();
  s->setDictionary(std::move(map), kDSDDeviceCapabilitiesKey);
}

}  // namespace orvalis
