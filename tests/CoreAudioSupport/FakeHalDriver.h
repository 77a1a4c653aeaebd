/*
 * Feeds code that reads audio hardware properties with exact bytes chosen by a test. The setters
 * turn values, lists and strings into raw bytes and store them under object and selector, and the
 * read calls look them up there, all under one lock. A missing entry yields the unknown-property
 * error, which is how a test simulates a failed read. The scoped helper swaps the fake into
 * HardwareServer and puts the former driver back, so it has to exist before the code under test
 * makes its first read.
 */
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/hal/AudioHardware.h"
#include "platform/hal/HalDriver.h"

namespace orvalis::test {

// A device layer that answers reads from a table, for shapes of data that
// no real device produces (a cut-off format list, a property that cannot be
// read). Writes, listeners and I/O are refused. Installed for its lifetime.
class FakeHalDriver final : public HalDriver {
 public:
  FakeHalDriver() = default;
  FakeHalDriver(const FakeHalDriver&) = delete;
  FakeHalDriver& operator=(const FakeHalDriver&) = delete;

  // Replaces an earlier entry for the same key, so a test can override what its fixture stored. An
  // empty vector still counts as an entry: the property exists with size 0.
  void set(AudioObjectID object, AudioObjectPropertySelector selector, std::vector<uint8_t> bytes) {
    std::lock_guard lock(lock_);
    values_[{object, selector}] = std::move(bytes);
  }
  // Copies the object's memory as it is, so T must be trivially copyable and its exact type sets
  // the size: uint32_t(512) stores 4 bytes, 88200.0 stores 8.
  template <class T>
  void setValue(AudioObjectID object, AudioObjectPropertySelector selector, const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    set(object, selector, std::move(bytes));
  }
  // Stores no element count. A reader has to divide the size by the size of T, so two 4-byte IDs
  // are read back from 8 bytes.
  template <class T>
  void setList(AudioObjectID object, AudioObjectPropertySelector selector, const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    // data() of an empty vector may be null, which memcpy does not allow even for a length of 0.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    set(object, selector, std::move(bytes));
  }
  // Stores the characters without a terminating zero, so "fake-uid" takes 8 bytes.
  void setString(AudioObjectID object, AudioObjectPropertySelector selector, const std::string& text) {
    set(object, selector, std::vector<uint8_t>(text.begin(), text.end()));
  }

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    std::lock_guard lock(lock_);
    // Only the selector of the address is used. Scope and element are ignored, so input and output
    // scope get the same answer.
    return values_.count({object, address.mSelector}) != 0;
  }
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t,
                               const void*, uint32_t* outSize) override {
    std::lock_guard lock(lock_);
    const auto it = values_.find({object, address.mSelector});
    if (it == values_.end()) return kAudioHardwareUnknownPropertyError;
    *outSize = static_cast<uint32_t>(it->second.size());
    return kAudioHardwareNoError;
  }
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t,
                           const void*, uint32_t* ioSize, void* outData) override {
    std::lock_guard lock(lock_);
    const auto it = values_.find({object, address.mSelector});
    if (it == values_.end()) return kAudioHardwareUnknownPropertyError;
    // ioSize carries the buffer's capacity in and the copied byte count out. An 8-byte entry read
    // into 4 bytes is cut to 4 and still reported as success.
    const size_t n = std::min<size_t>(*ioSize, it->second.size());
    if (n) std::memcpy(outData, it->second.data(), n);
    *ioSize = static_cast<uint32_t>(n);
    return kAudioHardwareNoError;
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*, uint32_t,
                           const void*) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  // No listener is stored, so changing the table later notifies nobody.
  OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                               AudioObjectPropertyListenerProc, void*) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                  AudioObjectPropertyListenerProc, void*) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  OSStatus createIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID*) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID*, AudioObjectID, IODispatchQueue*,
                                   AudioDeviceIOBlock) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  OSStatus startIOProc(AudioObjectID, AudioDeviceIOProcID) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  OSStatus stopIOProc(AudioObjectID, AudioDeviceIOProcID) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override {
    return kAudioHardwareUnsupportedOperationError;
  }

 private:
  // Not recursive: the typed setters call set without holding it.
  std::mutex lock_;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::vector<uint8_t>> values_;
};

// Installs a FakeHalDriver for its lifetime.
class ScopedFakeHalDriver {
 public:
  // driver_ must stay declared before previous_, because members are initialised in that order and
  // install needs the finished driver.
  ScopedFakeHalDriver()
      : driver_(std::make_shared<FakeHalDriver>()), previous_(HardwareServer::install(driver_)) {}
  // Nested installations must end in reverse order, as local objects do, or an outdated driver
  // would be put back.
  ~ScopedFakeHalDriver() { HardwareServer::install(previous_); }
  ScopedFakeHalDriver(const ScopedFakeHalDriver&) = delete;
  ScopedFakeHalDriver& operator=(const ScopedFakeHalDriver&) = delete;
  FakeHalDriver* operator->() const { return driver_.get(); }

 private:
  std::shared_ptr<FakeHalDriver> driver_;
  std::shared_ptr<HalDriver> previous_;
};

}  // namespace orvalis::test
