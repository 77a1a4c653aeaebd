#pragma once

#include <QCheckBox>
#include <QSlider>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesViewController.h"

namespace orvalis {

// How Orvalis follows the library player: started with it, polled how
// often, with interaction kept to a minimum, fixed indexing by default,
// network speakers taken exclusively, sound check. Every control stores its
// setting as it changes. Registered by the library-player plugin. Main
// thread.
class iTunesPreferencesController final : public PreferencesViewController {
 public:
  static constexpr const char* kClassName = preference_pages::kiTunes;
  // Seconds between polls at slider positions 0 to 4.
  static constexpr std::array<double, 5> kPollingIntervals{1.0, 0.8, 0.5, 0.2, 0.1};
  // Where the slider stands, and what is stored, for an interval not in the table.
  static constexpr int kDefaultPosition = 3;

  static std::unique_ptr<iTunesPreferencesController> build();

  static int64_t preferredPos() { return 3; }
  static std::string identifier() { return "iTunesPreferences"; }
  static QIcon toolbarImage();
  static std::string toolbarTitle() { return "iTunes"; }

  // The slider position of an interval; nullopt when it is not in the table.
  static std::optional<int> positionOfInterval(double seconds);

  void viewWillAppear() override;
  void startiTunesOnStartupToggled();
  void minimizeiTunesInteractionToggled();
  void pollingFrequencyChanged();
  void defaultToFixedIndexingToggled();
  void hogAirplayDevicesToggled();
  void enableSoundCheckToggled();

  QCheckBox* startiTunesOnStartup() const { return startiTunesOnStartup_; }
  QCheckBox* minimizeiTunesInteraction() const { return minimizeiTunesInteraction_; }
  QSlider* pollingFrequency() const { return pollingFrequency_; }
  QCheckBox* defaultToFixedIndexing() const { return defaultToFixedIndexing_; }
  QCheckBox* hogAirplayDevices() const { return hogAirplayDevices_; }
  QCheckBox* enableSoundCheck() const { return enableSoundCheck_; }

 private:
  iTunesPreferencesController() = default;

  QCheckBox* startiTunesOnStartup_ = nullptr;
  QCheckBox* minimizeiTunesInteraction_ = nullptr;
  QSlider* pollingFrequency_ = nullptr;
  QCheckBox* defaultToFixedIndexing_ = nullptr;
  QCheckBox* hogAirplayDevices_ = nullptr;
  QCheckBox* enableSoundCheck_ = nullptr;
};

}  // namespace orvalis
