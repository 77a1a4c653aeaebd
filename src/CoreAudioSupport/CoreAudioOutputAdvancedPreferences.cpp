/*
 * Reads and writes two output settings directly in the settings store, with built-in values to
 * fall back on when no store is found. instance() creates the one object, then registers its
 * defaults and the object itself; later calls look the store up again each time, so a store that
 * is replaced is picked up.
 */
#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"

#include "app/services/SettingsAccess.h"
#include "platform/info/PlatformInfo.h"

namespace orvalis {

using namespace settings_access;
namespace {

bool scriptingBridgeByDefault() {
  // The comparison is strict: a version of exactly 1151.16 already answers false.
  return PlatformInfo::current().coreFoundationVersionNumber <
         CoreAudioOutputAdvancedPreferences::kControllerScriptCoreFoundationVersion;
}

}  // namespace

std::shared_ptr<CoreAudioOutputAdvancedPreferences> CoreAudioOutputAdvancedPreferences::instance() {
  // The language runs this initializer once, even when first calls race. Registration happens
  // after make_shared because registerService calls shared_from_this, which needs an existing
  // shared owner and would throw inside the constructor.
  static const std::shared_ptr<CoreAudioOutputAdvancedPreferences> preferences = [] {
    auto created = std::make_shared<CoreAudioOutputAdvancedPreferences>(Passkey{});
    created->registerDefaults();
    created->registerService();
    return created;
  }();
  return preferences;
}

SettingsValue CoreAudioOutputAdvancedPreferences::defaults() {
  SettingsValue d = SettingsValue::object();
  d[std::string(kIOCycleUsageLevelKey)] = kDefaultIOCycleUsageLevel;
  d[std::string(kUseScriptingBridgeKey)] = scriptingBridgeByDefault();
  return d;
}

void CoreAudioOutputAdvancedPreferences::registerDefaults() const {
  if (const auto s = store()) s->registerDefaults(defaults());
}

void CoreAudioOutputAdvancedPreferences::registerService() {
  SingletonRepository::instance().registerInstanceForProtocol<AdvancedPreferences>(shared_from_this());
}

int64_t CoreAudioOutputAdvancedPreferences::ioCycleUsageLevel() const {
  const auto s = store();
  return s ? s->integerForKey(kIOCycleUsageLevelKey) : kDefaultIOCycleUsageLevel;
}

void CoreAudioOutputAdvancedPreferences::setIoCycleUsageLevel(int64_t level) {
  if (const auto s = store()) s->setInteger(level, kIOCycleUsageLevelKey);
}

bool CoreAudioOutputAdvancedPreferences::useScriptingBridge() const {
  const auto s = store();
  // The fallback is worked out by the same function as the registered default, so the two rest on
  // one rule.
  return s ? s->boolForKey(kUseScriptingBridgeKey) : scriptingBridgeByDefault();
}

void CoreAudioOutputAdvancedPreferences::setUseScriptingBridge(bool value) {
  if (const auto s = store()) s->setBool(value, kUseScriptingBridgeKey);
}

}  // namespace orvalis
