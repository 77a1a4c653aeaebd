/*
 * Checks how IOProcTable hands out slots for device callbacks, runs the started ones in each cycle
 * and stops them without leaving a call in flight. A procedure is claimed for an ID, found by that
 * ID as a Slot, started, and then called by runCycle() with the buffers its prepare function
 * returns. Stopping one slot takes two steps, markStopped() and then waitForCallback(). The test
 * procedures report through the client data pointer given to claim().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "platform/hal/IOProcTable.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Counts the call in data and fills the first output buffer with 0x5A for the test to find. The
// checks on out allow a cycle without buffers.
OSStatus countingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                      AudioBufferList* out, const AudioTimeStamp*, void* data) {
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
  if (out && out->mNumberBuffers) std::memset(out->buffer(0).mData, 0x5A, out->buffer(0).mDataByteSize);
  return 0;
}

TEST(IOProcTable, SlotsAreClaimedFoundAndReleasedWithUniqueIds) {
  IOProcTable a, b;
  std::atomic<int> calls{0};
  // A set drops duplicates, so its size gives away an ID handed out twice.
  std::set<AudioDeviceIOProcID> ids;
  for (size_t i = 0; i < IOProcTable::kMaxProcs; ++i) {
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(a.claim(countingProc, &calls, nullptr, &id), 0);
    ids.insert(id);
  }
  AudioDeviceIOProcID extra = nullptr;
  // All slots of a are taken, so one more claim is refused, while b has slots of its own.
  EXPECT_EQ(a.claim(countingProc, &calls, nullptr, &extra), kAudioHardwareIllegalOperationError);
  ASSERT_EQ(b.claim(countingProc, &calls, nullptr, &extra), 0);
  ids.insert(extra);
  EXPECT_EQ(ids.size(), IOProcTable::kMaxProcs + 1);  // no ID repeats, not even across devices
  EXPECT_EQ(a.find(extra), nullptr);

  IOProcTable::Slot* slot = a.find(*ids.begin());
  ASSERT_NE(slot, nullptr);
  IOProcTable::release(*slot);
  EXPECT_EQ(a.find(*ids.begin()), nullptr);
  AudioDeviceIOProcID again = nullptr;
  EXPECT_EQ(a.claim(countingProc, &calls, nullptr, &again), 0);
  // a was full, so this claim reuses the freed slot, but under a new ID: a stale ID must not reach
  // the new procedure.
  EXPECT_NE(again, *ids.begin());
}

TEST(IOProcTable, RunsStartedProceduresWithTheirBuffers) {
  IOProcTable table;
  std::atomic<int> calls{0};
  int blockCalls = 0;
  AudioDeviceIOProcID fn = nullptr, block = nullptr;
  ASSERT_EQ(table.claim(countingProc, &calls, nullptr, &fn), 0);
  ASSERT_EQ(table.claim(
                nullptr, nullptr,
                [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                    const AudioTimeStamp*) { ++blockCalls; },
                &block),
            0);
  uint8_t bytes[16] = {};
  auto list = makeAudioBufferList(audioBufferListSize(1));
  list->mNumberBuffers = 1;
  list->buffer(0) = {2, sizeof bytes, bytes};
  const auto prepare = [&](size_t, IOProcTable::Slot&) { return list.get(); };
  const AudioTimeStamp now{};

  EXPECT_FALSE(table.runCycle(1, now, now, prepare));  // created, not started
  // start() answers whether the slot was running already, hence false now and true on the repeat.
  EXPECT_FALSE(IOProcTable::start(*table.find(fn)));
  EXPECT_TRUE(IOProcTable::start(*table.find(fn)));  // already started
  EXPECT_TRUE(table.runCycle(1, now, now, prepare));
  EXPECT_EQ(calls, 1);
  // The last of the 16 bytes shows that the fill ran to the end of the buffer.
  EXPECT_EQ(bytes[15], 0x5A);
  IOProcTable::start(*table.find(block));
  table.runCycle(1, now, now, prepare);
  // This cycle runs both procedures: calls goes from 1 to 2 and blockCalls from 0 to 1.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(blockCalls, 1);
  EXPECT_TRUE(table.anyStarted());
  table.stopAll();
  EXPECT_FALSE(table.anyStarted());
  EXPECT_FALSE(table.runCycle(1, now, now, prepare));
}

// Shared by the test, I/O and stopping threads. release must stay declared before released, whose
// initializer takes its future.
struct Held {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
};

OSStatus holdingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* held = static_cast<Held*>(data);
  held->inside = true;
  // Only the first call blocks; setting the promise a second time would throw.
  if (held->calls++ == 0) {
    held->entered.set_value();
    held->released.wait();
  }
  held->inside = false;
  return 0;
}

TEST(IOProcTable, StopReturnsOnlyOnceTheCallbackIsOutAndNoneFollows) {
  IOProcTable table;
  Held held;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(table.claim(holdingProc, &held, nullptr, &id), 0);
  IOProcTable::Slot& slot = *table.find(id);
  IOProcTable::start(slot);
  std::atomic<bool> quit{false};
  // Cycles follow each other without pause, so a slot not really stopped would soon be called
  // again.
  std::thread io([&] {
    const AudioTimeStamp now{};
    while (!quit) table.runCycle(1, now, now, [](size_t, IOProcTable::Slot&) { return nullptr; });
  });
  held.entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] {
    // Marking comes before waiting; the other way round, a new call could begin between the two
    // steps.
    const bool wasRunning = IOProcTable::markStopped(slot);
    IOProcTable::waitForCallback(slot);
    return std::make_pair(wasRunning, held.inside.load());
  });
  // The callback is still held, so a stop that finished within 50 ms could not have waited for it.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  held.release.set_value();
  const auto [wasRunning, stillInside] = stopped.get();
  EXPECT_TRUE(wasRunning);
  EXPECT_FALSE(stillInside);
  const int callsAtStop = held.calls;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(held.calls, callsAtStop);
  EXPECT_FALSE(IOProcTable::markStopped(slot));
  // Ends the cycle loop, without which join() would never return.
  quit = true;
  io.join();
}

}  // namespace
}  // namespace orvalis
