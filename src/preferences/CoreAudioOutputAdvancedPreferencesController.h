#pragma once

#include <QCheckBox>
#include <QSlider>
#include <memory>
#include <string>

#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesViewController.h"

namespace orvalis {

// The expert output settings: how much of each I/O cycle the device may
// use, and whether the library player is driven through the scripting
// bridge. Registered by the output plugin while it runs. Main thread.
class CoreAudioOutputAdvancedPreferencesController final : public PreferencesViewController {
 public:
  static constexpr const char* kClassName = preference_pages::kAdvanced;
  // The levels the device configuration maps; any other counts as full use.
  static constexpr int kMaximumLevel = 5;

  static std::unique_ptr<CoreAudioOutputAdvancedPreferencesController> build();

  // One below the largest signed 64-bit value: last in the toolbar.
  static int64_t preferredPos() { return 9223372036854775806; }
  static std::string identifier() { return "CoreAudioOutputAdvanced"; }
  static QIcon toolbarImage();
  static std::string toolbarTitle() { return "Advanced"; }

  void viewWillAppear() override;
  void ioCycleUsageLevelChanged();
  void useScriptingBridgeChanged();

  QSlider* ioCycleUsageLevel() const { return ioCycleUsageLevel_; }
  QCheckBox* useScriptingBridge() const { return useScriptingBridge_; }

 private:
  CoreAudioOutputAdvancedPreferencesController() = default;

  QSlider* ioCycleUsageLevel_ = nullptr;
  QCheckBox* useScriptingBridge_ = nullptr;
};

}  // namespace orvalis
