#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/hal/ChangeScheduler.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/IOProcTable.h"
#include "platform/hal/ListenerRegistry.h"
#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDeviceSet.h"
#include "platform/hal/simulated/SimulatedHogLocks.h"

namespace orvalis {

// A driver of devices that exist only in this process, behaving as hardware
// does where the output subsystem can tell: a change (rate, format, buffer
// size, cycle usage, volume, mute) is applied after the change delay and then
// announced to the listeners on the driver's notification thread; exclusive
// access toggles at once and is announced after the delay; I/O runs on one
// real-time thread per device, paced on the process clock by absolute
// deadlines, and what arrives on the stereo channels goes to the device's
// sink. Faults can be switched on per device.
//
// Every method may be called from any thread, except where noted.
class SimulatedDriver final : public HalDriver {
 public:
  explicit SimulatedDriver(SimulatedDeviceSet set);
  ~SimulatedDriver() override;
  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;

  // The devices of the file named by ORVALIS_DEVICES, else the built-in set.
  // A file that cannot be read or parsed (missing, empty, malformed, or a
  // device it describes could not be served) falls back to the built-in set
  // and says why in *problem, naming the file.
  static std::shared_ptr<SimulatedDriver> createDefault(std::string* problem = nullptr);
  // The devices of a file (the tools' --devices); null with the reason in *error.
  // Both share hog mode with the user's other processes (shareHogMode with
  // SimulatedHogLocks::defaultDirectory()).
  static std::shared_ptr<SimulatedDriver> createFromFile(const std::filesystem::path& path,
                                                         std::string* error);

  // Before the devices are used: exclusive access is then visible to, and
  // refused by, every process of the user that shares the folder; a device
  // held by another process reads as hogged by its pid. Without it (or when
  // the folder cannot be used: false with the reason) hog mode is this
  // process's own.
  bool shareHogMode(const std::filesystem::path& directory, std::string* error = nullptr);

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

  // Scripting. kAudioObjectUnknown for an unknown UID.
  AudioObjectID deviceIdForUid(const std::string& uid) const;
  std::vector<AudioObjectID> deviceIds() const;  // every device, listed or not
  std::vector<AudioObjectID> streamIds(AudioObjectID device) const;
  void setChangeDelay(ProcessClock::duration delay);
  ProcessClock::duration changeDelay() const;
  // Takes effect from the next I/O cycle.
  void setSink(AudioObjectID device, std::shared_ptr<AudioSink> sink);
  std::shared_ptr<AudioSink> sink(AudioObjectID device) const;
  // Writes of the selector are refused with kAudioHardwareIllegalOperationError.
  void setRefused(AudioObjectID device, AudioObjectPropertySelector selector, bool refused);
  // Changes of the selector are applied but never announced.
  void setUnannounced(AudioObjectID device, AudioObjectPropertySelector selector, bool unannounced);
  void injectOverload(AudioObjectID device);
  // Alive becomes 0 and is announced; I/O stops; the device leaves the list.
  void removeDevice(AudioObjectID device);
  // The device comes back alive under the same ID, idle.
  void restoreDevice(AudioObjectID device);
  // Another process takes (pid) or gives back (-1) exclusive access; announced.
  void setHogOwner(AudioObjectID device, int32_t pid);

  // Observation for tests and tools.
  uint64_t writeCount(AudioObjectID object, AudioObjectPropertySelector selector) const;
  uint64_t ioCycles(AudioObjectID device) const;
  // Cycles that began more than one period after their deadline.
  uint64_t lateCycles(AudioObjectID device) const;
  // Calls of AudioDeviceStart / AudioDeviceStop for the device.
  uint64_t startCalls(AudioObjectID device) const;
  uint64_t stopCalls(AudioObjectID device) const;

  static int32_t ownPid();

  // The devices of the set the output subsystem cannot play on, each named
  // with the reason (SimulatedDeviceSet::unplayable).
  const std::vector<std::string>& unplayableDevices() const { return unplayable_; }

 private:
  using Note = PropertyNote;
  using Notes = PropertyNotes;

  enum SlotState : int {
    kFree = IOProcTable::kFree,
    kCreated = IOProcTable::kCreated,
    kStarted = IOProcTable::kStarted
  };
  static constexpr size_t kMaxProcs = IOProcTable::kMaxProcs;
  using IOProcSlot = IOProcTable::Slot;
  struct Stream {
    AudioObjectID id = 0;
    SimulatedStreamDescription desc;
    AudioStreamBasicDescription current;  // rate 0: the device's nominal rate applies
  };
  struct Device {
    AudioObjectID id = 0;
    SimulatedDeviceDescription desc;
    // State below under SimulatedDriver::mutex_.
    double nominalRate = 0;
    int32_t hogPid = -1;
    uint32_t bufferFrameSize = 0;
    AudioValueRange bufferRange;
    float ioCycleUsage = 1;
    float volume = 1;
    bool mute = false;
    bool alive = true;
    bool listed = true;
    bool running = false;
    std::vector<Stream> streams;
    std::shared_ptr<AudioSink> sink;
    std::map<AudioObjectPropertySelector, uint64_t> writes;
    IOProcTable procs;  // registrations under SimulatedDriver::mutex_
    // I/O thread control: ioThread under controlMutex_.
    std::thread ioThread;
    std::atomic<bool> ioQuit{false};
    std::mutex ioWaitMutex;
    std::condition_variable ioWaitCv;
    std::atomic<uint64_t> configGeneration{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> startCalls{0};
    std::atomic<uint64_t> stopCalls{0};
  };
  struct Found {
    Device* device = nullptr;
    Stream* stream = nullptr;
  };
  Found findLocked(AudioObjectID object) const;
  Device* deviceLocked(AudioObjectID device) const;
  // One of a device's counters; 0 for an unknown device.
  uint64_t counter(AudioObjectID device, std::atomic<uint64_t> Device::*which) const;
  AudioObjectID defaultOutputLocked() const;

  OSStatus readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                      const void* qualifier, const void* inData, uint32_t inSize, std::vector<uint8_t>* bytes,
                      size_t* elementSize) const;
  OSStatus writeLocked(Device& device, Stream* stream, const AudioObjectPropertyAddress& address,
                       uint32_t size, const void* data);
  void applyRateLocked(Device& device, double rate, Notes& notes);
  bool announcedLocked(const Device& device, AudioObjectPropertySelector selector) const;

  // Notification thread.
  void schedule(ProcessClock::duration delay, std::function<void()> task);
  void scheduleChange(std::function<void(Notes&)> change);
  void deliver(const Notes& notes);

  // I/O.
  void ioLoop(Device* device);
  IOProcSlot* slotLocked(Device& device, AudioDeviceIOProcID id) const;
  void stopThreadIfIdle(Device& device, bool join);

  const std::vector<std::string> unplayable_;
  // Under mutex_; null while hog mode is not shared.
  std::unique_ptr<SimulatedHogLocks> hogLocks_;

  mutable std::mutex mutex_;  // the object model
  std::vector<std::unique_ptr<Device>> devices_;
  std::string defaultOutputUid_;
  ProcessClock::duration changeDelay_;

  std::mutex controlMutex_;  // serialises start, stop, destroy and removal; never taken by I/O threads

  ListenerRegistry listeners_;
  // Last: its thread ends before anything it reaches goes.
  ChangeScheduler scheduler_{mutex_, listeners_};
};

}  // namespace orvalis
