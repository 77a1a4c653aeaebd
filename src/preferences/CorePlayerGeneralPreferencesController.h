#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"
#include "platform/foundation/NotificationCenter.h"
#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesViewController.h"

namespace orvalis {

// The first page: the output device, the size of the player's memory
// buffers, integer mode, and what the chosen device can do at most. Main
// thread.
class CorePlayerGeneralPreferencesController final : public PreferencesViewController {
 public:
  static constexpr const char* kClassName = preference_pages::kGeneral;
  static constexpr const char* kCapabilityFormat = "%ld-bit / %.1f kHz";

  // Observes "CorePlayer_OutputDeviceChanged" on the main loop until it is
  // destroyed.
  static std::unique_ptr<CorePlayerGeneralPreferencesController> build();
  ~CorePlayerGeneralPreferencesController() override;

  static int64_t preferredPos() { return 1; }
  static std::string identifier() { return "GeneralPreferences"; }
  static QIcon toolbarImage();
  static std::string toolbarTitle() { return "General"; }

  // Megabytes of buffer in all; the setting holds half.
  static const std::vector<int64_t>& bufferSizes();
  static std::string capabilityText(int64_t maxBitDepth, int64_t maxSampleRate);

  void viewWillAppear() override;
  void integerModeToggled();
  void onDeviceChanged();
  void onBufferSizeChanged();
  // Shows `device` as the chosen one.
  void deviceChanged(const std::shared_ptr<OutputDevice>& device);

  const std::vector<std::shared_ptr<OutputDevice>>& devices() const { return devices_; }
  QComboBox* devicesCombo() const { return devicesCombo_; }
  QLabel* capabilities() const { return capabilities_; }
  QComboBox* bufferSizeCombo() const { return bufferSizeCombo_; }
  QCheckBox* integerMode() const { return integerMode_; }

 private:
  CorePlayerGeneralPreferencesController();
  void reloadDevices();

  QComboBox* devicesCombo_ = nullptr;
  QLabel* capabilities_ = nullptr;
  QComboBox* bufferSizeCombo_ = nullptr;
  QCheckBox* integerMode_ = nullptr;
  std::vector<std::shared_ptr<OutputDevice>> devices_;
  NotificationCenter::Token deviceChangedHandle_ = 0;
  // Notifications already posted to the main loop find the page gone.
  std::shared_ptr<CorePlayerGeneralPreferencesController*> self_;
};

}  // namespace orvalis
