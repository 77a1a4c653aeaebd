/*
 * Puts a simulated audio driver in place of the installed one, waits for conditions in process
 * time and records property notifications. A test opens the driver scope first, hands the
 * listener's static callback out with the listener's own address as its data pointer, and then
 * waits for the notifications it expects. The scope changes the process-wide clock speed and
 * driver, so scopes have to nest, and the wait helper's time-outs shrink or stretch with the speed
 * in force.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace orvalis::test {

// Installs a simulated driver for a test and runs the process clock fast, so
// that change delays, I/O cycles and time-outs pass quickly; puts the
// previous driver and speed back afterwards.
class ScopedSimulatedDriver {
 public:
  explicit ScopedSimulatedDriver(SimulatedDeviceSet set, double speed = 20.0,
                                 ProcessClock::duration changeDelay = std::chrono::milliseconds(10))
      : previousSpeed_(ProcessClock::speed()) {
    // The old speed was already read in the initializer list; setting the new one before the
    // driver exists means the driver never runs at the old speed.
    ProcessClock::setSpeed(speed);
    driver_ = std::make_shared<SimulatedDriver>(std::move(set));
    driver_->setChangeDelay(changeDelay);
    // Installing hands back the driver it replaces, which is kept alive here until the destructor
    // reinstalls it.
    previous_ = HardwareServer::install(driver_);
  }
  explicit ScopedSimulatedDriver(const std::string& json, double speed = 20.0,
                                 ProcessClock::duration changeDelay = std::chrono::milliseconds(10))
      : ScopedSimulatedDriver(parse(json), speed, changeDelay) {}
  ~ScopedSimulatedDriver() {
    // Teardown runs backwards: the server lets go of the simulated driver first, then this
    // reference is dropped, and the speed goes back last so that shutdown still runs on the fast
    // clock.
    HardwareServer::install(previous_);
    driver_.reset();
    ProcessClock::setSpeed(previousSpeed_);
  }
  ScopedSimulatedDriver(const ScopedSimulatedDriver&) = delete;
  ScopedSimulatedDriver& operator=(const ScopedSimulatedDriver&) = delete;

  SimulatedDriver& operator*() const { return *driver_; }
  SimulatedDriver* operator->() const { return driver_.get(); }
  AudioObjectID id(const std::string& uid) const { return driver_->deviceIdForUid(uid); }

  // Unparsable JSON records a test failure and yields an empty set, so construction continues.
  // ASSERT_TRUE would not compile here, since it needs a function that returns void.
  static SimulatedDeviceSet parse(const std::string& json) {
    std::string error;
    auto set = parseSimulatedDeviceSet(json, &error);
    EXPECT_TRUE(set.has_value()) << error;
    return set ? std::move(*set) : SimulatedDeviceSet{};
  }

 private:
  double previousSpeed_;
  std::shared_ptr<SimulatedDriver> driver_;
  std::shared_ptr<HalDriver> previous_;
};

// Polls until done() or `timeout` of process time passes; answers done().
inline bool eventually(const std::function<bool()>& done,
                       ProcessClock::duration timeout = std::chrono::seconds(20)) {
  const auto deadline = ProcessClock::now() + timeout;
  while (!done()) {
    // Checks once more after the deadline, so a condition that came true during the last sleep
    // still counts. The predicate may therefore run twice in a row.
    if (ProcessClock::now() > deadline) return done();
    ProcessClock::sleepFor(std::chrono::milliseconds(1));
  }
  return true;
}

// A property listener that records what it hears and on which thread.
class RecordingListener {
 public:
  struct Heard {
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
    std::thread::id thread;
  };

  // Static so that it fits a C callback. It copies the addresses under the lock, so the record
  // does not depend on the caller's array after the return.
  static OSStatus proc(AudioObjectID object, uint32_t n, const AudioObjectPropertyAddress* addresses,
                       void* data) {
    auto* self = static_cast<RecordingListener*>(data);
    std::lock_guard lock(self->lock_);
    self->heard_.push_back({object, {addresses, addresses + n}, std::this_thread::get_id()});
    return 0;
  }

  std::vector<Heard> heard() const {
    std::lock_guard lock(lock_);
    return heard_;
  }
  // Counts matching addresses, not calls: one notification carrying the same selector for two
  // elements adds 2.
  size_t count(AudioObjectID object, AudioObjectPropertySelector selector) const {
    std::lock_guard lock(lock_);
    size_t n = 0;
    for (const auto& h : heard_)
      for (const auto& a : h.addresses)
        if (h.object == object && a.mSelector == selector) ++n;
    return n;
  }
  bool waitFor(AudioObjectID object, AudioObjectPropertySelector selector, size_t times = 1) const {
    // The lock is taken afresh for each poll, so notifications can arrive in between. Records are
    // never cleared, so waiting for a second change needs times = 2.
    return eventually([&] { return count(object, selector) >= times; });
  }

 private:
  mutable std::mutex lock_;
  std::vector<Heard> heard_;
};

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
}
inline AudioObjectPropertyAddress outputAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMaster};
}

}  // namespace orvalis::test
