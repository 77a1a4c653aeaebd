#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "CoreAudioSupport/AdvancedPreferences.h"
#include "app/services/Settings.h"

namespace orvalis {

// The advanced output settings over the settings store found in the service
// registry. Holds no copy of any value. While no store is registered, getters
// answer the defaults and setters do nothing.
class CoreAudioOutputAdvancedPreferences final
    : public AdvancedPreferences,
      public std::enable_shared_from_this<CoreAudioOutputAdvancedPreferences> {
 public:
  static constexpr std::string_view kIOCycleUsageLevelKey = "_IOCycleUsageLevel";
  static constexpr std::string_view kUseScriptingBridgeKey = "_UseScriptingBridge";
  static constexpr int64_t kDefaultIOCycleUsageLevel = 5;
  // Core Foundation's version number on the first system whose controller
  // script is preferred to the scripting bridge.
  static constexpr double kControllerScriptCoreFoundationVersion = 1151.16;

  // Main thread for the first call (launch, before the defaults are
  // committed): creates the object, registers its defaults with the store and
  // the object under "AdvancedPreferences". Any thread afterwards.
  static std::shared_ptr<CoreAudioOutputAdvancedPreferences> instance();

  // The two defaults; the scripting bridge's depends on the platform's
  // Core Foundation version as it is answered now. Any thread.
  static SettingsValue defaults();

  // Main thread, before the store commits its defaults. instance() does both
  // once; a second launch in one process (tests) calls them again.
  void registerDefaults() const;
  void registerService();

  // AdvancedPreferences. Any thread.
  int64_t ioCycleUsageLevel() const override;
  void setIoCycleUsageLevel(int64_t level) override;
  bool useScriptingBridge() const override;
  void setUseScriptingBridge(bool value) override;

  CoreAudioOutputAdvancedPreferences(const CoreAudioOutputAdvancedPreferences&) = delete;
  CoreAudioOutputAdvancedPreferences& operator=(const CoreAudioOutputAdvancedPreferences&) = delete;

 private:
  struct Passkey {};

 public:
  explicit CoreAudioOutputAdvancedPreferences(Passkey) {}
};

}  // namespace orvalis
