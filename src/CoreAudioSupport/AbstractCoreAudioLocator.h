#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/AudioDeviceNotificationDelegate.h"
#include "CoreAudioSupport/OutputDeviceLocator.h"
#include "platform/hal/HalTypes.h"

namespace orvalis {

// The devices of the device layer, each built once and cached by device ID
// until the device disappears. Hears of removals as the devices' delegate.
// Lookups and insertions are made under one lock, so the main thread and the
// library-player monitor's thread may use it at once.
class AbstractCoreAudioLocator : public OutputDeviceLocator, public AudioDeviceNotificationDelegate {
 public:
  // The identifier of the advanced output settings page.
  static constexpr const char* kPreferencePaneIdentifier = "CoreAudioOutputAdvanced";

  // What a removal asks of the player: stop and give the device back. The
  // player's control facade sits above this library, so the core player
  // installs the call when it registers its facade; while none is installed
  // the step is skipped. Main thread.
  using PlayerShutdown = std::function<void()>;
  static void setPlayerShutdown(PlayerShutdown shutdown);

  AbstractCoreAudioLocator() = default;
  // Devices are dropped with the locator: a started one gives its hardware
  // back as it goes.
  ~AbstractCoreAudioLocator() override;
  AbstractCoreAudioLocator(const AbstractCoreAudioLocator&) = delete;
  AbstractCoreAudioLocator& operator=(const AbstractCoreAudioLocator&) = delete;

  // The system's default output device ID; 0 (logged) when it cannot be read.
  // Any thread.
  static AudioObjectID defaultAudioDeviceID();
  // Every device ID in the layer's order; nullopt when the list cannot be
  // read. Any thread.
  std::optional<std::vector<AudioObjectID>> allDeviceIDs() const;
  // Whether the device has at least one output channel. Any thread.
  bool isOutputDevice(AudioObjectID deviceId) const;
  // 0 when no device has the UID (logged when the translation fails). Any
  // thread.
  AudioObjectID deviceIDForUID(const std::string& uid) const;

  // OutputDeviceLocator. Main thread and the monitor's thread.
  std::vector<std::shared_ptr<OutputDevice>> allDevices() override;
  std::shared_ptr<OutputDevice> deviceForUID(const std::string& uid) override;
  std::shared_ptr<OutputDevice> defaultDevice() override;
  void hogAirPlayDevices() override;
  void releaseAirPlayDevices() override;
  std::optional<std::string> preferencePane() const override { return kPreferencePaneIdentifier; }
  std::optional<std::string> name() const override { return std::nullopt; }

  // AudioDeviceNotificationDelegate. Main thread: forgets the device, then
  // shuts the player down, whichever device it played to.
  void deviceRemoved(const std::shared_ptr<AudioDevice>& device) override;

  // The cached object for an ID, null when there is none. Any thread.
  std::shared_ptr<AudioDevice> cachedDevice(AudioObjectID deviceId) const;

 private:
  // The cached device, or a new one stored with its output flag; null when
  // the device cannot be represented.
  std::shared_ptr<AudioDevice> deviceForID(AudioObjectID deviceId);
  std::vector<std::shared_ptr<AudioDevice>> allAudioDevices();

  mutable std::mutex lock_;
  // Under lock_. Only grows, except through deviceRemoved.
  std::map<AudioObjectID, std::shared_ptr<AudioDevice>> deviceIdToDevice_;
};

}  // namespace orvalis
