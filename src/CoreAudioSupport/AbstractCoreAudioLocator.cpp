/*
 * Turns the hardware layer's device IDs into AudioDevice objects and keeps one object per ID.
 * Lookups by list, by UID or by system default first ask the hardware for IDs and then meet in
 * deviceForID, which returns the cached object or builds and stores one. A removal comes back from
 * the device through deviceRemoved, which drops the entry and then runs the installed shutdown
 * call. The map is touched under lock_, while devices taken out of it are released after the lock
 * is let go.
 */
#include "CoreAudioSupport/AbstractCoreAudioLocator.h"

#include <algorithm>
#include <utility>

#include "app/services/OVLogger.h"
#include "platform/hal/AudioHardware.h"

namespace orvalis {
namespace {

constexpr AudioObjectPropertyAddress outputAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMaster};
}

// Set and read on the main thread only.
AbstractCoreAudioLocator::PlayerShutdown& playerShutdown() {
  // Allocated once and not deleted, so the function stays callable while static objects are being
  // destroyed at exit.
  static AbstractCoreAudioLocator::PlayerShutdown* shutdown = new AbstractCoreAudioLocator::PlayerShutdown;
  return *shutdown;
}

}  // namespace

void AbstractCoreAudioLocator::setPlayerShutdown(PlayerShutdown shutdown) {
  playerShutdown() = std::move(shutdown);
}

AbstractCoreAudioLocator::~AbstractCoreAudioLocator() {
  std::map<AudioObjectID, std::shared_ptr<AudioDevice>> devices;
  {
    std::lock_guard lock(lock_);
    // Swapping the map out lets the devices be detached and destroyed without lock_; destroying a
    // started one stops hardware and may wait for it.
    devices.swap(deviceIdToDevice_);
  }
  // A device someone else still holds must not report to a locator that is gone.
  for (const auto& [id, device] : devices) device->detachDelegate(this);
}

AudioObjectID AbstractCoreAudioLocator::defaultAudioDeviceID() {
  AudioObjectID id = kAudioObjectUnknown;
  const auto address = outputAddress(kAudioHardwarePropertyDefaultOutputDevice);
  const OSStatus status = AudioObjectGetValue(kAudioObjectSystemObject, address, &id);
  if (status != kAudioHardwareNoError) {
    OV_LOG("defaultAudioDeviceID error: %s", AudioHardwareStatusText(status).c_str());
    return kAudioObjectUnknown;
  }
  return id;
}

std::optional<std::vector<AudioObjectID>> AbstractCoreAudioLocator::allDeviceIDs() const {
  const auto address = outputAddress(kAudioHardwarePropertyDevices);
  uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
      kAudioHardwareNoError)
    return std::nullopt;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  size = static_cast<uint32_t>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) !=
      kAudioHardwareNoError)
    return std::nullopt;
  // The second call reports the bytes it really wrote. If a device went away between the calls,
  // room for 3 IDs may come back with 2, and the unfilled tail has to go.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

bool AbstractCoreAudioLocator::isOutputDevice(AudioObjectID deviceId) const {
  const auto address = outputAddress(kAudioDevicePropertyStreamConfiguration);
  uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(deviceId, &address, 0, nullptr, &size) != kAudioHardwareNoError)
    return false;
  auto list = makeAudioBufferList(size);
  if (AudioObjectGetPropertyData(deviceId, &address, 0, nullptr, &size, list.get()) != kAudioHardwareNoError)
    return false;
  // Only the entries the answer really holds count.
  const size_t room =
      size < audioBufferListSize(0) ? 0 : (size - audioBufferListSize(0)) / sizeof(AudioBuffer) + 1;
  // The count in the list is capped by the room in the answer: a list that claims 4 buffers with
  // room for 2 is read for 2.
  const uint32_t buffers = static_cast<uint32_t>(std::min<size_t>(list->mNumberBuffers, room));
  for (uint32_t i = 0; i < buffers; ++i)
    if (list->buffer(i).mNumberChannels > 0) return true;
  return false;
}

AudioObjectID AbstractCoreAudioLocator::deviceIDForUID(const std::string& uid) const {
  AudioObjectID id = kAudioObjectUnknown;
  const AudioObjectPropertyAddress address{
      kAudioHardwarePropertyDeviceForUID, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
  uint32_t size = sizeof id;
  // The UID's bytes travel as the qualifier, the input of this translation, and the ID comes back
  // as the data. id starts as unknown, so an answer that leaves it untouched also means no device.
  const OSStatus status = AudioObjectGetPropertyData(
      kAudioObjectSystemObject, &address, static_cast<uint32_t>(uid.size()), uid.data(), &size, &id);
  if (status != kAudioHardwareNoError) {
    OV_LOG("Error getting device for UID: %s", AudioHardwareStatusText(status).c_str());
    return kAudioObjectUnknown;
  }
  return id;
}

std::shared_ptr<AudioDevice> AbstractCoreAudioLocator::cachedDevice(AudioObjectID deviceId) const {
  std::lock_guard lock(lock_);
  const auto it = deviceIdToDevice_.find(deviceId);
  return it == deviceIdToDevice_.end() ? nullptr : it->second;
}

std::shared_ptr<AudioDevice> AbstractCoreAudioLocator::deviceForID(AudioObjectID deviceId) {
  // The lock is held from lookup to insertion, so two threads asking for one ID get the same
  // object. lock_ is not recursive: nothing called from here may go back into cachedDevice or
  // deviceForID. A failed build is not stored, so the next lookup tries again.
  std::lock_guard lock(lock_);
  if (const auto it = deviceIdToDevice_.find(deviceId); it != deviceIdToDevice_.end()) return it->second;
  auto device = AudioDevice::buildWithAudioDeviceID(deviceId, this);
  if (!device) return nullptr;
  device->setIsOutputDevice(isOutputDevice(deviceId));
  deviceIdToDevice_.emplace(deviceId, device);
  return device;
}

std::vector<std::shared_ptr<AudioDevice>> AbstractCoreAudioLocator::allAudioDevices() {
  std::vector<std::shared_ptr<AudioDevice>> devices;
  const auto ids = allDeviceIDs();
  if (!ids) return devices;
  for (AudioObjectID id : *ids) {
    const auto device = deviceForID(id);
    // Devices without output channels stay in the cache but are left out of the result.
    if (device && device->isOutputDevice()) devices.push_back(device);
  }
  return devices;
}

std::vector<std::shared_ptr<OutputDevice>> AbstractCoreAudioLocator::allDevices() {
  const auto devices = allAudioDevices();
  return {devices.begin(), devices.end()};
}

std::shared_ptr<OutputDevice> AbstractCoreAudioLocator::deviceForUID(const std::string& uid) {
  if (uid.empty()) return nullptr;
  const AudioObjectID id = deviceIDForUID(uid);
  if (id == kAudioObjectUnknown) return nullptr;
  return deviceForID(id);
}

std::shared_ptr<OutputDevice> AbstractCoreAudioLocator::defaultDevice() {
  const AudioObjectID id = defaultAudioDeviceID();
  if (id == kAudioObjectUnknown) return nullptr;
  return deviceForID(id);
}

void AbstractCoreAudioLocator::hogAirPlayDevices() {
  for (const auto& device : allAudioDevices())
    if (device->isAirPlay()) device->acquireExclusiveAccess();
}

void AbstractCoreAudioLocator::releaseAirPlayDevices() {
  for (const auto& device : allAudioDevices())
    if (device->isAirPlay()) device->releaseExclusiveAccess();
}

void AbstractCoreAudioLocator::deviceRemoved(const std::shared_ptr<AudioDevice>& device) {
  std::shared_ptr<AudioDevice> forgotten;
  {
    std::lock_guard lock(lock_);
    const auto it = deviceIdToDevice_.find(device->deviceId());
    // Only this very object: a fresh one for a device that came back stays.
    if (it != deviceIdToDevice_.end() && it->second == device) {
      // The reference is moved out so that it is dropped after lock_ is released, not inside
      // erase.
      forgotten = std::move(it->second);
      deviceIdToDevice_.erase(it);
    }
  }
  // The forgotten object may live on with the player; it has nobody to tell.
  device->detachDelegate(this);
  // Runs last and without lock_, so the shutdown call may use the locator and no longer finds the
  // removed object there.
  if (const auto& shutdown = playerShutdown()) shutdown();
}

}  // namespace orvalis
