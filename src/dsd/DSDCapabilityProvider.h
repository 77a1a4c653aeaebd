#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dsd/DSDCapability.h"
#include "platform/foundation/NotificationCenter.h"

namespace orvalis {

class DSDDevicePromptWindowController;
class OutputDevice;

// Answers the player's look-ups of a device model's DSD capability, and asks
// the user about DoP once per device model whose highest rate is at least
// 176.4 kHz. Registered under "DSDCapabilityProvider" by DSDAudioOutputPlugin
// from plugin start to plugin stop. Main thread only.
class DSDCapabilityProvider final : public std::enable_shared_from_this<DSDCapabilityProvider> {
 public:
  static constexpr std::string_view kClassName = "DSDCapabilityProvider";
  // Posted by the player when the user picks an output device. Its object is
  // the device as a std::shared_ptr<OutputDevice> (converted to void); its
  // information map may hold the parent window under kPreferencesWindowKey.
  static constexpr const char* kOutputDeviceChangedNotification = "CorePlayer_OutputDeviceChanged";
  static constexpr const char* kPreferencesWindowKey = "CorePlayer_PreferencesWindowKey";
  // Posted (no object) after a prompt's answer has been stored.
  static constexpr const char* kDeviceCapabilityUpdatedNotification =
      "DSDPreferences_DeviceCapabilityUpdated";
  // The name of the notification a manual refresh hands to the flow.
  static constexpr const char* kManualRefreshNotification = "ManualRefresh";

  // Highest device rates from which each DoP class can be carried.
  static constexpr int64_t kDSD64Rate = 176400;
  static constexpr int64_t kDSD128Rate = 352800;
  static constexpr int64_t kDSD256Rate = 705600;

  // Main thread. A provider observing "CorePlayer_OutputDeviceChanged" on
  // the default notification centre until it is destroyed.
  static std::shared_ptr<DSDCapabilityProvider> create();
  // Main thread. Stops observing and closes an open prompt unanswered.
  ~DSDCapabilityProvider();
  DSDCapabilityProvider(const DSDCapabilityProvider&) = delete;
  DSDCapabilityProvider& operator=(const DSDCapabilityProvider&) = delete;

  // Main thread. The stored record of the model, or null; null as well
  // whenever "_EnableDSD" is NO.
  std::shared_ptr<DeviceDSDCapability> dsdCapabilityForModelUID(const std::string& modelUid) const;

  // Main thread. Runs the device-changed flow for the configured output
  // device (OutputDeviceRepository's configuredDevice) as if it had just
  // been chosen, with `parentWindow` as the parent of the prompt; nothing
  // happens while no device is configured.
  void refreshDSDCompatiblityForCurrentDeviceOnParentWindow(std::any parentWindow);
  // Main thread. The same flow for a device the caller already holds.
  void refreshDSDCompatiblityForDeviceOnParentWindow(std::shared_ptr<OutputDevice> device,
                                                     std::any parentWindow);

  // Main thread. The device-changed flow: stores "dsd256Capable" for a known
  // model that now reaches 705.6 kHz, or asks about an unknown model that
  // reaches 176.4 kHz. Does nothing while "_EnableDSD" is NO, for a
  // notification without a device, or when no prompt can be made.
  void onDeviceChanged(const Notification& notification);

  // Main thread. The prompt's answer for `device` (1 Yes, anything else No):
  // stores the device model's new record, closes the prompt and posts
  // "DSDPreferences_DeviceCapabilityUpdated".
  void sheetDidEnd(int64_t returnCode, std::shared_ptr<OutputDevice> device);

  // Main thread. Re-derives the capable flag of the device's highest DoP
  // class in its model's existing record; a model without a record is left
  // alone, and enabled flags are never touched.
  static void refreshCapabilityForDevice(const OutputDevice& device);

  // Main thread. Whether a prompt is open.
  bool promptOpen() const { return ctlr_ != nullptr; }

 private:
  struct Passkey {};

 public:
  // Only create() makes providers; public for std::make_shared.
  explicit DSDCapabilityProvider(Passkey) {}

 private:
  void askAbout(std::shared_ptr<OutputDevice> device, const std::any& parentWindow);
  // A prompt's answer; ignored when that prompt is no longer the open one.
  void promptDidEnd(const DSDDevicePromptWindowController* prompt, int64_t returnCode,
                    std::shared_ptr<OutputDevice> device);
  void closePrompt();

  // Main thread only.
  std::shared_ptr<DSDDevicePromptWindowController> ctlr_;
  std::string ctlrModelUid_;
  NotificationCenter::Token observer_ = 0;
};

// The notification the player posts when the user picks a device; the
// window, when given, becomes the parent of the prompt. Any thread.
Notification makeOutputDeviceChangedNotification(std::shared_ptr<OutputDevice> device,
                                                 std::any parentWindow = {});

}  // namespace orvalis
