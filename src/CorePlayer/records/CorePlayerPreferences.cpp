/*
 * Maps each playback setting to a key in the shared settings store, with typed getters and setters
 * over the settings_access helpers. Constructing the singleton registers the defaults, so the
 * store has to be registered before the first instance() call; otherwise that registration is
 * skipped. Getters other than outputDeviceUID() also pass a fallback of their own, which is what
 * they answer without a store. Most defaults therefore stand in two places, defaults() and the
 * getter's fallback, and the two have to be changed together.
 */
#include "CorePlayer/records/CorePlayerPreferences.h"

#include <memory>
#include <utility>

#include "app/services/SettingsAccess.h"

namespace orvalis {

using namespace settings_access;

namespace {

// Used both by defaults() and by the getters' fallbacks, so these names read the same with or
// without a store.
constexpr const char* kDefaultOutputLocatorName = "Core Audio";
constexpr const char* kDefaultSRCStrategy = "Core Audio";
constexpr const char* kDefaultDitherStrategy = "No Dither";

}  // namespace

CorePlayerPreferences::CorePlayerPreferences() {
  registerDefaults();
}

CorePlayerPreferences& CorePlayerPreferences::instance() {
  // Never deleted, so code that runs during static destruction can still use the reference.
  // Initialisation of a local static is thread-safe: concurrent first calls run the constructor,
  // and with it registerDefaults(), once.
  static CorePlayerPreferences* preferences = new CorePlayerPreferences;
  return *preferences;
}

SettingsValue CorePlayerPreferences::defaults() {
  SettingsValue d = SettingsValue::object();
  d[std::string(kIntegerModeKey)] = false;
  d[std::string(kBufferSizeKey)] = kDefaultBufferSize;
  d[std::string(kOutputLocatorNameKey)] = kDefaultOutputLocatorName;
  d[std::string(kSRCStrategyKey)] = kDefaultSRCStrategy;
  d[std::string(kForcedUpsamplingKey)] = 0;
  d[std::string(kPOW2UpsamplingKey)] = true;
  d[std::string(kDitherStrategyKey)] = kDefaultDitherStrategy;
  d[std::string(kLimitBitDepthKey)] = 0;
  d[std::string(kLimitSampleRateKey)] = 0;
  d[std::string(kUseMaxDeviceBufferSizeKey)] = false;
  d[std::string(kDefaultToInvertedPolarityKey)] = false;
  return d;
}

void CorePlayerPreferences::registerDefaults() const {
  // Without a store this does nothing and reports nothing, and instance() does not try again; a
  // store registered later needs another call.
  if (const auto s = store()) s->registerDefaults(defaults());
}

bool CorePlayerPreferences::integerMode() const {
  return readBool(kIntegerModeKey, false);
}
void CorePlayerPreferences::setIntegerMode(bool value) {
  writeBool(value, kIntegerModeKey);
}

int64_t CorePlayerPreferences::bufferSize() const {
  return readInteger(kBufferSizeKey, kDefaultBufferSize);
}
void CorePlayerPreferences::setBufferSize(int64_t value) {
  writeInteger(value, kBufferSizeKey);
}

std::string CorePlayerPreferences::outputLocatorName() const {
  return readString(kOutputLocatorNameKey, kDefaultOutputLocatorName);
}
void CorePlayerPreferences::setOutputLocatorName(std::string value) {
  writeString(std::move(value), kOutputLocatorNameKey);
}

std::optional<std::string> CorePlayerPreferences::outputDeviceUID() const {
  // Asks the store directly, since there is no fallback to pass: a missing store gives nullopt,
  // the same answer as no device chosen.
  const auto s = store();
  return s ? s->stringForKey(kOutputDeviceUIDKey) : std::nullopt;
}
void CorePlayerPreferences::setOutputDeviceUID(std::optional<std::string> value) {
  writeString(std::move(value), kOutputDeviceUIDKey);
}

std::string CorePlayerPreferences::srcStrategy() const {
  return readString(kSRCStrategyKey, kDefaultSRCStrategy);
}
void CorePlayerPreferences::setSrcStrategy(std::string value) {
  writeString(std::move(value), kSRCStrategyKey);
}

int64_t CorePlayerPreferences::forcedUpsampling() const {
  return readInteger(kForcedUpsamplingKey, 0);
}
void CorePlayerPreferences::setForcedUpsampling(int64_t value) {
  writeInteger(value, kForcedUpsamplingKey);
}

bool CorePlayerPreferences::pow2Upsampling() const {
  // The one flag whose fallback is true; it has to match the entry in defaults().
  return readBool(kPOW2UpsamplingKey, true);
}
void CorePlayerPreferences::setPow2Upsampling(bool value) {
  writeBool(value, kPOW2UpsamplingKey);
}

std::string CorePlayerPreferences::ditherStrategy() const {
  return readString(kDitherStrategyKey, kDefaultDitherStrategy);
}
void CorePlayerPreferences::setDitherStrategy(std::string value) {
  writeString(std::move(value), kDitherStrategyKey);
}

int64_t CorePlayerPreferences::limitBitDepth() const {
  return readInteger(kLimitBitDepthKey, 0);
}
void CorePlayerPreferences::setLimitBitDepth(int64_t value) {
  writeInteger(value, kLimitBitDepthKey);
}

int64_t CorePlayerPreferences::limitSampleRate() const {
  return readInteger(kLimitSampleRateKey, 0);
}
void CorePlayerPreferences::setLimitSampleRate(int64_t value) {
  writeInteger(value, kLimitSampleRateKey);
}

bool CorePlayerPreferences::useMaxBufferSize() const {
  return readBool(kUseMaxDeviceBufferSizeKey, false);
}
void CorePlayerPreferences::setUseMaxBufferSize(bool value) {
  writeBool(value, kUseMaxDeviceBufferSizeKey);
}

bool CorePlayerPreferences::defaultToInvertedPolarity() const {
  return readBool(kDefaultToInvertedPolarityKey, false);
}
void CorePlayerPreferences::setDefaultToInvertedPolarity(bool value) {
  writeBool(value, kDefaultToInvertedPolarityKey);
}

bool CorePlayerPreferences::disableGaplessPlayback() const {
  // defaults() has no entry for this key, so the fallback here is what makes an unset value read
  // as false.
  return readBool(kDisableGaplessPlaybackKey, false);
}
void CorePlayerPreferences::setDisableGaplessPlayback(bool value) {
  writeBool(value, kDisableGaplessPlaybackKey);
}

}  // namespace orvalis
