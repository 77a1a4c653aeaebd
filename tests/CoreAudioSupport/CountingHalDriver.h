/*
 * Sits in front of another driver so that a test can check which property calls were made, how
 * often and in what order. Reads, writes and listener changes are recorded under one mutex before
 * they are forwarded, whatever status comes back. The mutex is free again by the time the inner
 * driver runs, so a callback from there may query the counts. The scoped holder installs the
 * counting driver on construction and puts the earlier one back on destruction.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/hal/AudioHardware.h"
#include "platform/hal/HalDriver.h"

namespace orvalis::test {

// Passes every call to another driver and counts what it sees: property
// reads and writes by (object, selector), and listener additions and
// removals by (object, selector, context) as a layer would that does not
// fold repeated additions together. Installed for its lifetime.
class CountingHalDriver final : public HalDriver {
 public:
  explicit CountingHalDriver(std::shared_ptr<HalDriver> inner) : inner_(std::move(inner)) {}

  using Key = std::pair<AudioObjectID, AudioObjectPropertySelector>;
  using ListenerKey = std::tuple<AudioObjectID, AudioObjectPropertySelector, void*>;

  // Counts requests, not successes; asking for a property's size and then its data makes 2.
  uint64_t reads(AudioObjectID object, AudioObjectPropertySelector selector) const {
    return count(reads_, {object, selector});
  }
  uint64_t readsOf(AudioObjectPropertySelector selector) const {
    std::lock_guard lock(lock_);
    uint64_t n = 0;
    // Keys sort by object first, so one selector's entries are scattered and the whole map is
    // walked.
    for (const auto& [key, value] : reads_)
      if (key.second == selector) n += value;
    return n;
  }
  uint64_t writes(AudioObjectID object, AudioObjectPropertySelector selector) const {
    return count(writes_, {object, selector});
  }
  // Every write in the order it was made.
  std::vector<Key> writeOrder() const {
    std::lock_guard lock(lock_);
    return writeOrder_;
  }
  // Starts a new sequence only; the totals behind writes() stay.
  void clearWriteOrder() {
    std::lock_guard lock(lock_);
    writeOrder_.clear();
  }
  // Additions minus removals of listeners with this context; what a
  // counting layer would still hold.
  int64_t outstandingListeners(void* context) const {
    std::lock_guard lock(lock_);
    // Sums over objects and selectors, so a surplus removal on one offsets a listener left on
    // another: +1 and -1 give 0.
    int64_t n = 0;
    for (const auto& [key, value] : listeners_)
      if (std::get<2>(key) == context) n += value;
    return n;
  }
  // The thread that last removed a listener with this context.
  std::thread::id listenerRemovalThread(void* context) const {
    std::lock_guard lock(lock_);
    const auto it = removedOn_.find(context);
    // A default id, which no running thread has, means that no removal was seen.
    return it == removedOn_.end() ? std::thread::id() : it->second;
  }
  // Removals do not lower this: two added and one removed give 2 here, but 1 from
  // outstandingListeners.
  uint64_t listenerAdditions(void* context) const {
    std::lock_guard lock(lock_);
    uint64_t n = 0;
    for (const auto& [key, value] : additions_)
      if (std::get<2>(key) == context) n += value;
    return n;
  }

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    return inner_->hasProperty(object, address);
  }
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t qSize, const void* q, uint32_t* outSize) override {
    bump(reads_, {object, address.mSelector});
    return inner_->getPropertyDataSize(object, address, qSize, q, outSize);
  }
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qSize,
                           const void* q, uint32_t* ioSize, void* out) override {
    bump(reads_, {object, address.mSelector});
    return inner_->getPropertyData(object, address, qSize, q, ioSize, out);
  }
  // Buffer sizes written from now on are rounded down to a multiple of
  // `frames` (0: as written), as hardware with a granularity does.
  void setBufferFrameGranularity(uint32_t frames) {
    std::lock_guard lock(lock_);
    granularity_ = frames;
  }

  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qSize,
                           const void* q, uint32_t size, const void* data) override {
    // Stays ahead of the block below, since bump takes the same non-recursive mutex.
    bump(writes_, {object, address.mSelector});
    // Declared outside the block because data may point to it until the inner call returns.
    uint32_t rounded = 0;
    {
      std::lock_guard lock(lock_);
      writeOrder_.push_back({object, address.mSelector});
      if (granularity_ != 0 && address.mSelector == kAudioDevicePropertyBufferFrameSize && size == 4) {
        std::memcpy(&rounded, data, 4);
        // With a granularity of 128, 500 becomes 3 × 128 = 384; 100 divides to 0, so the maximum
        // lifts it to 128.
        rounded = std::max(granularity_, rounded / granularity_ * granularity_);
        data = &rounded;
      }
    }
    return inner_->setPropertyData(object, address, qSize, q, size, data);
  }
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerProc proc, void* context) override {
    {
      std::lock_guard lock(lock_);
      // The key holds neither scope, element nor proc, so listeners differing only in those share
      // one count.
      ++listeners_[{object, address.mSelector, context}];
      ++additions_[{object, address.mSelector, context}];
    }
    return inner_->addPropertyListener(object, address, proc, context);
  }
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc proc, void* context) override {
    {
      std::lock_guard lock(lock_);
      // A removal with no addition before it creates the entry at 0 and leaves it at -1, hence the
      // signed count.
      --listeners_[{object, address.mSelector, context}];
      removedOn_[context] = std::this_thread::get_id();
    }
    return inner_->removePropertyListener(object, address, proc, context);
  }
  // The IO proc calls pass through unrecorded.
  OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* context,
                          AudioDeviceIOProcID* outId) override {
    return inner_->createIOProcID(device, proc, context, outId);
  }
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outId, AudioObjectID device, IODispatchQueue* queue,
                                   AudioDeviceIOBlock block) override {
    return inner_->createIOProcIDWithBlock(outId, device, queue, std::move(block));
  }
  OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) override {
    return inner_->startIOProc(device, id);
  }
  OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) override {
    return inner_->stopIOProc(device, id);
  }
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override {
    return inner_->destroyIOProcID(device, id);
  }
  std::vector<IORegistryEngine> ioRegistryEngines() const override { return inner_->ioRegistryEngines(); }

 private:
  uint64_t count(const std::map<Key, uint64_t>& map, Key key) const {
    std::lock_guard lock(lock_);
    // Uses find, so asking about an unseen key gives 0 without adding an entry.
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
  }
  void bump(std::map<Key, uint64_t>& map, Key key) {
    std::lock_guard lock(lock_);
    ++map[key];
  }

  std::shared_ptr<HalDriver> inner_;
  // Guards the members below it; mutable so that the const queries can lock it.
  mutable std::mutex lock_;
  std::map<Key, uint64_t> reads_;
  std::map<Key, uint64_t> writes_;
  std::vector<Key> writeOrder_;
  std::map<ListenerKey, int64_t> listeners_;
  std::map<ListenerKey, uint64_t> additions_;
  std::map<void*, std::thread::id> removedOn_;
  uint32_t granularity_ = 0;
};

// Puts a CountingHalDriver in front of the installed driver for its lifetime.
class ScopedCountingHalDriver {
 public:
  // Members initialise in declaration order: driver_ wraps the current driver first, then install
  // puts it in place and returns the one to restore. With the two members swapped, install would
  // be given a driver_ not yet constructed.
  ScopedCountingHalDriver()
      : driver_(std::make_shared<CountingHalDriver>(HardwareServer::driver())),
        previous_(HardwareServer::install(driver_)) {}
  // Nested scopes must end in reverse order of creation, since each one reinstates what install
  // returned to it.
  ~ScopedCountingHalDriver() { HardwareServer::install(previous_); }
  // A copy's destructor would restore the earlier driver while this scope is still counting.
  ScopedCountingHalDriver(const ScopedCountingHalDriver&) = delete;
  ScopedCountingHalDriver& operator=(const ScopedCountingHalDriver&) = delete;
  CountingHalDriver* operator->() const { return driver_.get(); }

 private:
  std::shared_ptr<CountingHalDriver> driver_;
  std::shared_ptr<HalDriver> previous_;
};

}  // namespace orvalis::test
