/*
 * Checks the rules for adding, notifying and removing property listeners. A registration is
 * identified by object, address, procedure and client data, and deliver() takes notes that pair an
 * object with its changed addresses. Removal from another thread waits for a call in flight, while
 * removal from inside the callback must not. The listener structs pass themselves as client data
 * and record there what they were told.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/hal/ListenerRegistry.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMaster};
}

struct Heard {
  std::atomic<int> calls{0};
  // Holds the addresses of the latest call only. It has no lock, so it may be read only while no
  // delivery is running.
  std::vector<AudioObjectPropertyAddress> last;
  static OSStatus proc(AudioObjectID, uint32_t n, const AudioObjectPropertyAddress* a, void* data) {
    auto* self = static_cast<Heard*>(data);
    self->last.assign(a, a + n);
    self->calls++;
    return 0;
  }
};

TEST(ListenerRegistry, OneRegistrationPerKeyAndMatchingAddressesOnly) {
  ListenerRegistry registry;
  Heard heard;
  const auto rate = address(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(registry.add(7, rate, Heard::proc, &heard), 0);
  ASSERT_EQ(registry.add(7, rate, Heard::proc, &heard), 0);  // again: no second registration
  // This overlaps with the exact registration, so two keys of one listener now match rate.
  ASSERT_EQ(registry.add(7, address(kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard),
                         Heard::proc, &heard),
            0);
  EXPECT_EQ(registry.add(7, rate, nullptr, &heard), kAudioHardwareIllegalOperationError);

  // One call per note, each changed address once, other objects' notes unheard.
  registry.deliver({{7, {rate, address(kAudioDevicePropertyHogMode)}}, {8, {rate}}});
  // Both registrations match rate and the wildcard one matches hog mode as well, yet with the same
  // procedure and data they lead to a single call.
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(heard.last, (std::vector{rate, address(kAudioDevicePropertyHogMode)}));

  // One removal undoes the doubled addition; the wildcard one stays.
  ASSERT_EQ(registry.remove(7, rate, Heard::proc, &heard), 0);
  // Had the second add() been counted, this removal would have succeeded.
  EXPECT_EQ(registry.remove(7, rate, Heard::proc, &heard), kAudioHardwareIllegalOperationError);
  registry.deliver({{7, {address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput)}}});
  // The mute address differs from rate in selector and scope, so the call can come only through
  // the wildcard.
  EXPECT_EQ(heard.calls, 2);
  ASSERT_EQ(
      registry.remove(7, address(kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard),
                      Heard::proc, &heard),
      0);
  registry.deliver({{7, {rate}}});
  EXPECT_EQ(heard.calls, 2);
}

// A listener that blocks until released, to hold a call in flight.
struct Blocking {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  static OSStatus proc(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void* data) {
    auto* self = static_cast<Blocking*>(data);
    // A promise can be set once, so this listener must not be notified twice.
    self->entered.set_value();
    self->released.wait();
    // Set as the last step, so that the remover can tell whether the call had done its work.
    self->returned = true;
    return 0;
  }
};

TEST(ListenerRegistry, RemovalWaitsForTheCallInFlight) {
  ListenerRegistry registry;
  Blocking blocking;
  const auto rate = address(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(registry.add(1, rate, Blocking::proc, &blocking), 0);
  std::thread notifier([&] { registry.deliver({{1, {rate}}}); });
  blocking.entered.get_future().wait();

  auto removed = std::async(std::launch::async, [&] {
    // The flag is read after remove() returns, so the pair shows whether the call had ended by
    // then.
    const OSStatus status = registry.remove(1, rate, Blocking::proc, &blocking);
    return std::make_pair(status, blocking.returned.load());
  });
  // The callback cannot end before release is set, so a removal finished by now would not have
  // waited.
  EXPECT_EQ(removed.wait_for(50ms), std::future_status::timeout);
  blocking.release.set_value();
  const auto [status, returnedFirst] = removed.get();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(returnedFirst);
  notifier.join();
}

// Unregisters itself from within its own callback. removal starts at -1, so a 0 proves that
// remove() was called and succeeded.
struct SelfRemoving {
  ListenerRegistry* registry;
  AudioObjectPropertyAddress address;
  OSStatus removal = -1;
  int calls = 0;
  static OSStatus proc(AudioObjectID object, uint32_t, const AudioObjectPropertyAddress*, void* data) {
    auto* self = static_cast<SelfRemoving*>(data);
    self->calls++;
    // The call in flight is this very one, so a remove() that waited for it would never return.
    // proc and data name the same registration as the add() did.
    self->removal = self->registry->remove(object, self->address, proc, data);
    return 0;
  }
};

TEST(ListenerRegistry, ListenerRemovesItselfWithoutWaitingForItself) {
  ListenerRegistry registry;
  const auto rate = address(kAudioDevicePropertyNominalSampleRate);
  SelfRemoving self{&registry, rate};
  Heard other;
  ASSERT_EQ(registry.add(1, rate, SelfRemoving::proc, &self), 0);
  ASSERT_EQ(registry.add(1, rate, Heard::proc, &other), 0);
  // Two notes in one delivery: the second no longer reaches the removed one.
  registry.deliver({{1, {rate}}, {1, {rate}}});
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(self.removal, 0);
  // Removing one listener in the middle of a delivery leaves the others alone: this one hears both
  // notes.
  EXPECT_EQ(other.calls, 2);
}

}  // namespace
}  // namespace orvalis
