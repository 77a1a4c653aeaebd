#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/hal/HalTypes.h"

namespace orvalis {

// The I/O procedures of one device: claim a slot, start, stop and wait until
// the real-time thread is out of the procedure, destroy. The calls that
// change a slot's registration (claim, release, stream usage) are made under
// the driver's lock while the slot is not started; the I/O thread reads the
// slots without a lock.
class IOProcTable final {
 public:
  enum State : int { kFree = 0, kCreated = 1, kStarted = 2 };
  static constexpr size_t kMaxProcs = 8;

  struct Slot {
    std::atomic<int> state{kFree};
    // Set by the I/O thread around its look at the slot.
    std::atomic<bool> busy{false};
    // Written under the driver's lock while the slot is not started; read by
    // the I/O thread.
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    AudioDeviceIOBlock block;
    uintptr_t token = 0;
    std::vector<uint32_t> streamOn;  // empty: every stream on
  };

  IOProcTable() = default;
  IOProcTable(const IOProcTable&) = delete;
  IOProcTable& operator=(const IOProcTable&) = delete;

  // Driver's lock held. Either proc or block; answers the new ID, or
  // kAudioHardwareIllegalOperationError when every slot is taken.
  OSStatus claim(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOBlock block,
                 AudioDeviceIOProcID* outId);
  // Driver's lock held. The slot of a live ID; null for an unknown one.
  Slot* find(AudioDeviceIOProcID id);
  const Slot* find(AudioDeviceIOProcID id) const;
  // Driver's lock held; the slot was stopped (and waited for) first.
  static void release(Slot& slot);

  // Any thread. Answers whether the slot was started before.
  static bool start(Slot& slot) { return slot.state.exchange(kStarted) == kStarted; }
  // Any thread. Answers whether the slot was running; it calls no more
  // from the next cycle on.
  static bool markStopped(Slot& slot);
  // Not on the I/O thread: returns once the I/O thread is outside the slot,
  // so after markStopped no call runs or will run.
  static void waitForCallback(const Slot& slot);
  // Stops every slot and waits for each (device removal, teardown).
  void stopAll();
  bool anyStarted() const;

  // I/O thread: calls each started procedure; prepare(index, slot) fills the
  // buffer list it returns for that slot. Answers whether any ran.
  template <class Prepare>
  bool runCycle(AudioObjectID device, const AudioTimeStamp& now, const AudioTimeStamp& output,
                Prepare&& prepare) noexcept {
    AudioBufferList noInput;
    noInput.mNumberBuffers = 0;
    bool anyRan = false;
    for (size_t p = 0; p < kMaxProcs; ++p) {
      Slot& slot = slots_[p];
      slot.busy.store(true);
      if (slot.state.load() == kStarted) {
        anyRan = true;
        AudioBufferList* list = prepare(p, slot);
        if (slot.proc) {
          slot.proc(device, &now, &noInput, &now, list, &output, slot.clientData);
        } else if (slot.block) {
          slot.block(&now, &noInput, &now, list, &output);
        }
      }
      slot.busy.store(false);
    }
    return anyRan;
  }

  std::array<Slot, kMaxProcs>::iterator begin() { return slots_.begin(); }
  std::array<Slot, kMaxProcs>::iterator end() { return slots_.end(); }
  std::array<Slot, kMaxProcs>::const_iterator begin() const { return slots_.begin(); }
  std::array<Slot, kMaxProcs>::const_iterator end() const { return slots_.end(); }
  Slot& operator[](size_t i) { return slots_[i]; }
  const Slot& operator[](size_t i) const { return slots_[i]; }

 private:
  std::array<Slot, kMaxProcs> slots_;
};

}  // namespace orvalis
