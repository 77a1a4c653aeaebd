#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/hal/ChangeScheduler.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/IOProcTable.h"
#include "platform/hal/ListenerRegistry.h"
#include "platform/hal/alsa/AlsaCards.h"
#include "platform/hal/alsa/AlsaPcm.h"

namespace orvalis {

class AlsaMixer;
class DeviceReservation;

struct AlsaDriverOptions {
  // Every card's playback PCMs as devices.
  bool cards = true;
  // PCMs of the ALSA configuration that are devices too ("_AlsaPCMs").
  std::vector<std::string> namedPcms;
  // Where the calls to alsa-lib go (tests fail some).
  AlsaApi* api = &AlsaApi::system();
  // Between a change and its announcement.
  ProcessClock::duration changeDelay = std::chrono::milliseconds(1);
  // Frames per I/O cycle until a client sets its own.
  uint32_t bufferFrameSize = 512;
  // The session bus for device reservations; empty: the user's.
  std::string reservationBus;
};

// Real hardware through alsa-lib. Each PCM is a device with one stream,
// opened as it is (no plug-in converts): holding the open PCM is exclusive
// access. Formats and rates come from hw_params probing; a rate or format
// change is one hw_params set-up, announced once it took effect. I/O runs
// on one real-time thread per device, one procedure call per period.
//
// Every method may be called from any thread, except where noted.
class AlsaDriver final : public HalDriver {
 public:
  struct Device;

  explicit AlsaDriver(AlsaDriverOptions options);
  ~AlsaDriver() override;
  AlsaDriver(const AlsaDriver&) = delete;
  AlsaDriver& operator=(const AlsaDriver&) = delete;

  // Null when there is nothing to serve: no card and no usable named PCM.
  static std::shared_ptr<AlsaDriver> create(AlsaDriverOptions options, std::string* problem);

  // HalDriver.
  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t qualifierSize, const void* qualifier, uint32_t* outSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t qualifierSize, const void* qualifier, uint32_t* ioSize,
                           void* outData) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t qualifierSize, const void* qualifier, uint32_t size,
                           const void* data) override;
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerProc proc, void* clientData) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc proc, void* clientData) override;
  OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* outId) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outId, AudioObjectID device, IODispatchQueue* queue,
                                   AudioDeviceIOBlock block) override;
  OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override;
  std::vector<IORegistryEngine> ioRegistryEngines() const override;

  // Tools and tests. kAudioObjectUnknown for an unknown UID.
  AudioObjectID deviceIdForUid(const std::string& uid) const;
  std::vector<AudioObjectID> deviceIds() const;
  // Underruns recovered, periods written, of the device's I/O.
  uint64_t underruns(AudioObjectID device) const;
  uint64_t ioCycles(AudioObjectID device) const;
  // The set-up the device runs with now (its period may differ from the
  // frames asked for); nullopt while the PCM is closed.
  std::optional<AlsaConfig> appliedConfig(AudioObjectID device) const;
  // Looks at the cards again; announces the device list when it changed.
  void rescanCards();

 private:
  using Notes = PropertyNotes;

  std::unique_ptr<Device> describe(const std::string& pcmName, bool isCard);
  static bool fillFromProbe(Device* device, AlsaPcm& pcm, uint32_t frames);
  Device* findLocked(AudioObjectID object, bool* isStream) const;
  Device* deviceLocked(AudioObjectID device) const;
  AudioObjectID defaultOutputLocked() const;
  void addDeviceLocked(std::unique_ptr<Device> device);

  OSStatus readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                      const void* qualifier, const void* inData, uint32_t inSize, std::vector<uint8_t>* bytes,
                      size_t* elementSize) const;
  int32_t hogOwnerLocked(const Device& device) const;
  OSStatus toggleHog(Device& device, int32_t* owner);
  void scheduleConfigChange(AudioObjectID id, std::function<void(Device&, Notes&)> change);

  // controlMutex_ held: the PCM opened and set up for the current format.
  OSStatus openPcm(Device& device);
  void closePcmIfUnused(Device& device);
  AlsaConfig wantedConfigLocked(const Device& device) const;
  void startThread(Device& device);
  void stopThread(Device& device);
  void markGone(Device& device, bool fromIOThread);

  void ioLoop(Device* device);
  void monitorLoop();

  AlsaDriverOptions options_;
  AlsaApi& api_;
  mutable std::mutex mutex_;  // the object model
  std::vector<std::unique_ptr<Device>> devices_;
  AudioObjectID nextId_ = 100;
  // Serialises open, set-up, start, stop and removal; never taken by I/O threads.
  std::mutex controlMutex_;
  std::thread monitor_;
  int monitorWake_ = -1;  // eventfd that ends the monitor
  ListenerRegistry listeners_;
  ChangeScheduler scheduler_{mutex_, listeners_};
};

}  // namespace orvalis
