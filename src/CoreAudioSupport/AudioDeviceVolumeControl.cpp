/*
 * Chooses a volume property for a device once, when the object is built, and sends later volume
 * reads and writes through that choice. buildWithDeviceId probes the device and keeps the result
 * as kind_, which volumeSelector turns back into a property. Mute is a separate property on
 * deviceId_, while volume goes to the entries of objectIds_; setHwVolumePercent keeps the two in
 * step.
 */
#include "CoreAudioSupport/AudioDeviceVolumeControl.h"

#include "app/services/OVLogger.h"
#include "platform/hal/AudioHardware.h"

namespace orvalis {
namespace {

constexpr AudioObjectPropertySelector SCALAR_SELECTOR = kAudioDevicePropertyVolumeScalar;
constexpr AudioObjectPropertySelector VIRTUAL_SCALAR_SELECTOR =
    kAudioHardwareServiceDeviceProperty_VirtualMasterVolume;
constexpr AudioObjectPropertySelector DECIBEL_SELECTOR = kAudioDevicePropertyVolumeDecibels;
constexpr AudioObjectPropertySelector MUTE_SELECTOR = kAudioDevicePropertyMute;

AudioObjectPropertyAddress outputAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMaster};
}

}  // namespace

std::shared_ptr<AudioDeviceVolumeControl> AudioDeviceVolumeControl::buildWithDeviceId(
    AudioObjectID deviceId) {
  const auto scalar = outputAddress(SCALAR_SELECTOR);
  const auto virtualMaster = outputAddress(VIRTUAL_SCALAR_SELECTOR);
  int32_t kind = kNone;
  // The order is a preference: a device offering both properties becomes kScalar, so hwVolumeStr
  // shows decibels for it, not a percentage.
  if (AudioObjectHasProperty(deviceId, &scalar)) {
    kind = kScalar;
  } else if (AudioObjectHasProperty(deviceId, &virtualMaster)) {
    kind = kVirtualMaster;
  }
  if (kind == kNone) return nullptr;
  return std::shared_ptr<AudioDeviceVolumeControl>(new AudioDeviceVolumeControl(kind, deviceId));
}

AudioObjectPropertySelector AudioDeviceVolumeControl::volumeSelector() const {
  return kind_ == kScalar ? SCALAR_SELECTOR : VIRTUAL_SCALAR_SELECTOR;
}

bool AudioDeviceVolumeControl::mute() const {
  // Starting at 0 means a read that stores nothing counts as not muted.
  uint32_t value = 0;
  AudioObjectGetValue(deviceId_, outputAddress(MUTE_SELECTOR), &value);
  return value == 1;
}

void AudioDeviceVolumeControl::setMute(bool mute) {
  const uint32_t value = mute ? 1 : 0;
  const auto address = outputAddress(MUTE_SELECTOR);
  AudioObjectSetPropertyData(deviceId_, &address, 0, nullptr, sizeof value, &value);
}

double AudioDeviceVolumeControl::hwVolumePercent() const {
  if (objectIds_.empty()) return 1.0;
  // A read that stores nothing answers full volume, as an empty object list does.
  float value = 1.0f;
  AudioObjectGetValue(objectIds_.front(), outputAddress(volumeSelector()), &value);
  return value;
}

void AudioDeviceVolumeControl::setHwVolumePercent(double volume) {
  const float value = static_cast<float>(volume);
  const auto address = outputAddress(volumeSelector());
  for (AudioObjectID id : objectIds_)
    AudioObjectSetPropertyData(id, &address, 0, nullptr, sizeof value, &value);
  // Mute is written only when it differs from the device's state. Going from 0.3 to 0.5 unmuted
  // writes volume alone; 0.0 also mutes, and 0.5 on a muted device unmutes it.
  const bool silent = volume <= 0.0;
  if (silent != mute()) setMute(silent);
}

std::string AudioDeviceVolumeControl::hwVolumeStr() const {
  if (objectIds_.empty()) return "";
  if (kind_ == kVirtualMaster) {
    float value = 0.0f;
    AudioObjectGetValue(objectIds_.front(), outputAddress(VIRTUAL_SCALAR_SELECTOR), &value);
    // The cast truncates, so 0.999 shows as "99 %".
    return formatString("%d %%", static_cast<int>(value * 100));
  }
  if (kind_ == kScalar) {
    float db = 0.0f;
    AudioObjectGetValue(objectIds_.front(), outputAddress(DECIBEL_SELECTOR), &db);
    return formatString("%.1f dB", static_cast<double>(db));
  }
  return "";
}

}  // namespace orvalis
