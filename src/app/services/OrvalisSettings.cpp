/*
 * Keeps the application's settings in a UserDefaults store, under the keys storedKey makes of the
 * callers' keys. Setters funnel into store, or setData for bytes, which save at once and report a
 * refusal; getters read straight from the UserDefaults. Defaults gather in defaults_ and reach it
 * only through commitDefaults, so registerDefaults calls belong before that.
 */
#include "app/services/OrvalisSettings.h"

#include <cstdlib>

#include "app/services/OVLogger.h"
#include "app/services/SingletonRepository.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Uuid.h"

namespace orvalis {
namespace {

// A value the store refused: said in the log, or in the system log while
// no logger is registered (a tool before launch).
void reportRefused(const std::string& storedKey, const std::string& why) {
  const std::string message = "Setting " + storedKey + " was not stored: " + why + ".";
  // OV_LOG is silent without a logger, so the registry is asked first to keep the message from
  // being lost.
  if (SingletonRepository::instance().instanceForProtocol<OVLogger>()) {
    OV_LOG("%s", message.c_str());
  } else {
    systemLog(message);
  }
}

}  // namespace

OrvalisSettings::OrvalisSettings(UserDefaults& store, std::string processName)
    : store_(store),
      processName_(std::move(processName)),
      defaults_({{"_FirstLoad", false}, {"_AnalyticsEnabled", true}}) {}

// A key given again replaces the earlier default, the built-in ones included; anything but an
// object is ignored.
void OrvalisSettings::registerDefaults(const SettingsValue& defaults) {
  if (!defaults.is_object()) return;
  for (const auto& [key, value] : defaults.items()) defaults_[key] = value;
}

void OrvalisSettings::commitDefaults() {
  // defaults_ keeps the callers' keys and the stored form is made on a fresh object, so a second
  // commit does not prefix twice.
  SettingsValue prefixed = SettingsValue::object();
  for (const auto& [key, value] : defaults_.items()) prefixed[storedKey(key)] = value;
  store_.registerDefaults(prefixed);
  committed_ = true;
}

void OrvalisSettings::synchronize() {
  store_.synchronize();
}

// The shared path of the setters other than setData. An absent value and a null one both remove
// the key. A refused value returns before synchronize, and the caller learns of it only from the
// log.
void OrvalisSettings::store(std::optional<SettingsValue> value, std::string_view key) {
  if (value && !value->is_null()) {
    std::string why;
    if (!store_.setObject(std::move(*value), storedKey(key), &why)) return reportRefused(storedKey(key), why);
  } else {
    store_.removeObject(storedKey(key));
  }
  store_.synchronize();
}

bool OrvalisSettings::boolForKey(std::string_view key) const {
  return store_.boolForKey(storedKey(key));
}
void OrvalisSettings::setBool(bool value, std::string_view key) {
  store(SettingsValue(value), key);
}
int64_t OrvalisSettings::integerForKey(std::string_view key) const {
  return store_.integerForKey(storedKey(key));
}
void OrvalisSettings::setInteger(int64_t value, std::string_view key) {
  store(SettingsValue(value), key);
}
double OrvalisSettings::doubleForKey(std::string_view key) const {
  return store_.doubleForKey(storedKey(key));
}
void OrvalisSettings::setDouble(double value, std::string_view key) {
  store(SettingsValue(value), key);
}

std::optional<std::string> OrvalisSettings::stringForKey(std::string_view key) const {
  return store_.stringForKey(storedKey(key));
}
void OrvalisSettings::setString(std::optional<std::string> value, std::string_view key) {
  store(value ? std::optional<SettingsValue>(*value) : std::nullopt, key);
}
// A URL is stored as a plain string, so stringForKey on the same key gives the same text.
std::optional<std::string> OrvalisSettings::URLForKey(std::string_view key) const {
  return store_.stringForKey(storedKey(key));
}
void OrvalisSettings::setURL(std::optional<std::string> value, std::string_view key) {
  setString(std::move(value), key);
}

std::optional<std::vector<uint8_t>> OrvalisSettings::dataForKey(std::string_view key) const {
  return store_.dataForKey(storedKey(key));
}
// Bytes have their own call in UserDefaults, so this repeats store's steps around it. An empty
// vector is still a value and is handed on; only nullopt removes the key.
void OrvalisSettings::setData(std::optional<std::vector<uint8_t>> value, std::string_view key) {
  if (!value) return store(std::nullopt, key);
  std::string why;
  if (!store_.setData(*value, storedKey(key), &why)) return reportRefused(storedKey(key), why);
  store_.synchronize();
}

std::optional<SettingsValue> OrvalisSettings::arrayForKey(std::string_view key) const {
  return store_.arrayForKey(storedKey(key));
}
void OrvalisSettings::setArray(std::optional<SettingsValue> value, std::string_view key) {
  store(std::move(value), key);
}
std::optional<SettingsValue> OrvalisSettings::dictionaryForKey(std::string_view key) const {
  return store_.dictionaryForKey(storedKey(key));
}
void OrvalisSettings::setDictionary(std::optional<SettingsValue> value, std::string_view key) {
  store(std::move(value), key);
}

bool OrvalisSettings::firstLoad() const {
  return boolForKey("_FirstLoad");
}
void OrvalisSettings::setFirstLoad(bool value) {
  setBool(value, "_FirstLoad");
}
bool OrvalisSettings::analyticsEnabled() const {
  return boolForKey("_AnalyticsEnabled");
}
bool OrvalisSettings::cleanExit() const {
  return boolForKey("_CleanExit");
}
void OrvalisSettings::setCleanExit(bool value) {
  setBool(value, "_CleanExit");
}

// The id is made on first use and then reused; an empty stored string counts as missing. If the
// new id is refused by the store, it is still returned.
std::string OrvalisSettings::installationId() {
  if (auto stored = stringForKey("_InstallationId"); stored && !stored->empty()) return *stored;
  std::string id = makeRandomUuid();
  setString(id, "_InstallationId");
  return id;
}

std::string OrvalisSettings::analyticsId() const {
  // A variable that is set but empty does not count; the stored key is read then, and without one
  // the result is an empty string.
  if (const char* fromEnv = std::getenv(kAnalyticsIdVariable); fromEnv != nullptr && *fromEnv != '\0')
    return fromEnv;
  return stringForKey(kAnalyticsIdKey).value_or(std::string());
}

}  // namespace orvalis
