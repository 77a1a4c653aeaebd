/*
 * Reads and writes the library-player settings through the store that store() finds afresh on each
 * call, so nothing is cached and a store registered later is picked up at once. Boolean settings
 * go through the shared readBool and writeBool helpers, while the polling interval, the bookmark
 * and the mute flag talk to the store directly. The defaults must be registered before the polling
 * interval is read, because that getter has no fallback of its own once a store exists.
 */
#include "iTunesControl/iTunesPreferences.h"

#include <memory>

#include "app/services/SettingsAccess.h"

namespace orvalis {

using namespace settings_access;

iTunesPreferences::iTunesPreferences() {
  registerDefaults();
}

iTunesPreferences& iTunesPreferences::instance() {
  // Created on first use and deliberately never deleted, so threads still running at process exit
  // can keep calling it.
  static iTunesPreferences* preferences = new iTunesPreferences;
  return *preferences;
}

// The mute flag and the bookmark are left out: an absent mute flag reads as false through its
// getter's own fallback.
SettingsValue iTunesPreferences::defaults() {
  SettingsValue d = SettingsValue::object();
  d[std::string(kStartiTunesOnStartupKey)] = true;
  d[std::string(kPollingFrequencyKey)] = kDefaultPollingFrequency;
  d[std::string(kMinimizeiTunesInteractionKey)] = false;
  d[std::string(kDefaultToFixedIndexingKey)] = false;
  d[std::string(kHogAirplayDevicesKey)] = false;
  d[std::string(kHasMusicDirKey)] = false;
  d[std::string(kEnableSoundCheckKey)] = false;
  return d;
}

void iTunesPreferences::registerDefaults() const {
  if (const auto s = store()) s->registerDefaults(defaults());
}

bool iTunesPreferences::startiTunesOnStartup() const {
  return readBool(kStartiTunesOnStartupKey, true);
}
void iTunesPreferences::setStartiTunesOnStartup(bool value) {
  writeBool(value, kStartiTunesOnStartupKey);
}

double iTunesPreferences::pollingFrequency() const {
  const auto s = store();
  // The constant serves only while no store is registered; otherwise the answer for an unset key
  // comes from the registered defaults, 0.2 s or five polls a second.
  return s ? s->doubleForKey(kPollingFrequencyKey) : kDefaultPollingFrequency;
}
void iTunesPreferences::setPollingFrequency(double seconds) {
  if (const auto s = store()) s->setDouble(seconds, kPollingFrequencyKey);
}

bool iTunesPreferences::minimizeiTunesInteraction() const {
  return readBool(kMinimizeiTunesInteractionKey, false);
}
void iTunesPreferences::setMinimizeiTunesInteraction(bool value) {
  writeBool(value, kMinimizeiTunesInteractionKey);
}

bool iTunesPreferences::defaultToFixedIndexing() const {
  return readBool(kDefaultToFixedIndexingKey, false);
}
void iTunesPreferences::setDefaultToFixedIndexing(bool value) {
  writeBool(value, kDefaultToFixedIndexingKey);
}

bool iTunesPreferences::hogAirplayDevices() const {
  return readBool(kHogAirplayDevicesKey, false);
}
void iTunesPreferences::setHogAirplayDevices(bool value) {
  writeBool(value, kHogAirplayDevicesKey);
}

bool iTunesPreferences::libraryPlayerMuted() const {
  return readBool(kLibraryPlayerMutedKey, false);
}
void iTunesPreferences::setLibraryPlayerMuted(bool value) {
  if (const auto s = store()) {
    s->setBool(value, kLibraryPlayerMutedKey);
    // Synchronized at once, since the flag has to survive a crash that happens while the library
    // player is muted.
    s->synchronize();
  }
}

bool iTunesPreferences::hasMusicDir() const {
  return readBool(kHasMusicDirKey, false);
}
void iTunesPreferences::setHasMusicDir(bool value) {
  writeBool(value, kHasMusicDirKey);
}

bool iTunesPreferences::enableSoundCheck() const {
  return readBool(kEnableSoundCheckKey, false);
}
void iTunesPreferences::setEnableSoundCheck(bool value) {
  writeBool(value, kEnableSoundCheckKey);
}

std::optional<std::vector<uint8_t>> iTunesPreferences::fileAccessBookmark() const {
  const auto s = store();
  return s ? s->dataForKey(kFileAccessBookmarkKey) : std::nullopt;
}
void iTunesPreferences::setFileAccessBookmark(std::optional<std::vector<uint8_t>> value) {
  if (const auto s = store()) s->setData(std::move(value), kFileAccessBookmarkKey);
}

}  // namespace orvalis
