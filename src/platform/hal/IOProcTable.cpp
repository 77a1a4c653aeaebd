#include "platform/hal/IOProcTable.h"

#include <thread>

namespace orvalis {
namespace {

// IDs are unique across every device of the process, so that an ID given to
// the wrong device is refused rather than mistaken for one of its own.
std::atomic<uintptr_t> nextToken{1};

}  // namespace

OSStatus IOProcTable::claim(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOBlock block,
                            AudioDeviceIOProcID* outId) {
  for (auto& slot : slots_) {
    if (slot.state.load() != kFree) continue;
    slot.proc = proc;
    slot.clientData = clientData;
    slot.block = std::move(block);
    slot.streamOn.clear();
    slot.token = nextToken.fetch_add(1) << 4;
    slot.state.store(kCreated);
    *outId = reinterpret_cast<AudioDeviceIOProcID>(slot.token);
    return kAudioHardwareNoError;
  }
  return kAudioHardwareIllegalOperationError;
}

IOProcTable::Slot* IOProcTable::find(AudioDeviceIOProcID id) {
  const auto token = reinterpret_cast<uintptr_t>(id);
  for (auto& slot : slots_)
    if (slot.state.load() != kFree && slot.token == token) return &slot;
  return nullptr;
}

const IOProcTable::Slot* IOProcTable::find(AudioDeviceIOProcID id) const {
  return const_cast<IOProcTable*>(this)->find(id);
}

void IOProcTable::release(Slot& slot) {
  slot.block = nullptr;
  slot.proc = nullptr;
  slot.clientData = nullptr;
  slot.streamOn.clear();
  slot.state.store(kFree);
}

bool IOProcTable::markStopped(Slot& slot) {
  int expected = kStarted;
  return slot.state.compare_exchange_strong(expected, kCreated);
}

void IOProcTable::waitForCallback(const Slot& slot) {
  // The I/O thread marks a slot busy before it looks at its state, so once
  // busy is seen clear after the state changed no call runs or will run.
  while (slot.busy.load()) std::this_thread::yield();
}

void IOProcTable::stopAll() {
  for (auto& slot : slots_) markStopped(slot);
  for (auto& slot : slots_) waitForCallback(slot);
}

bool IOProcTable::anyStarted() const {
  for (const auto& slot : slots_)
    if (slot.state.load() == kStarted) return true;
  return false;
}

}  // namespace orvalis
