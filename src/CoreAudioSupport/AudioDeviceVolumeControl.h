#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CoreAudioSupport/OutputDeviceVolumeControl.h"
#include "platform/hal/HalTypes.h"

namespace orvalis {

// Drives one device's hardware volume and mute through the device layer.
// The fields are fixed at construction; every call reads or writes the
// device. Any thread.
class AudioDeviceVolumeControl final : public OutputDeviceVolumeControl {
 public:
  enum Kind : int32_t { kNone = 0, kScalar = 1, kVirtualMaster = 2 };

  AudioDeviceVolumeControl(const AudioDeviceVolumeControl&) = delete;
  AudioDeviceVolumeControl& operator=(const AudioDeviceVolumeControl&) = delete;

  // Null when the device has neither a scalar nor a virtual master volume.
  static std::shared_ptr<AudioDeviceVolumeControl> buildWithDeviceId(AudioObjectID deviceId);

  bool mute() const override;
  void setMute(bool mute) override;
  double hwVolumePercent() const override;
  // Moving to zero mutes; moving up from zero unmutes.
  void setHwVolumePercent(double volume) override;
  std::string hwVolumeStr() const override;

  int32_t kind() const { return kind_; }
  AudioObjectID deviceId() const { return deviceId_; }
  const std::vector<AudioObjectID>& objectIds() const { return objectIds_; }

 private:
  AudioDeviceVolumeControl(int32_t kind, AudioObjectID deviceId)
      : kind_(kind), deviceId_(deviceId), objectIds_{deviceId} {}
  AudioObjectPropertySelector volumeSelector() const;

  const int32_t kind_;
  const AudioObjectID deviceId_;
  const std::vector<AudioObjectID> objectIds_;
};

}  // namespace orvalis
