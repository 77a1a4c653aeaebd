/*
 * Checks that run loops and dispatch queues run posted work on the right thread, in order and no
 * earlier than asked. The RunLoop tests turn the loop on the test thread with runPending or
 * runUntil, while the other two hand tasks to a RunLoopThread or a DispatchQueue that runs them
 * elsewhere. Tasks write into locals captured by reference, so a test has to see its tasks finish
 * before it reads the results.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/RunLoop.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, PostAndWaitFromAnotherThreadRunsOnTheLoopThread) {
  RunLoop loop;
  std::atomic<bool> finished{false};
  std::thread::id ranOn;
  std::thread caller([&] {
    loop.postAndWait([&] { ranOn = std::this_thread::get_id(); });
    finished = true;
  });
  // The loop must be turned before join(): the caller sits in postAndWait until its task has run
  // here, so joining first would deadlock.
  EXPECT_TRUE(loop.runUntil([&] { return finished.load(); }, 10s));
  caller.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RunLoop, PostAndWaitOnItsOwnThreadRunsAtOnce) {
  RunLoop loop;
  loop.runPending();  // this thread becomes the loop's
  int value = 0;
  loop.postAndWait([&] { value = 1; });
  EXPECT_EQ(value, 1);
}

TEST(RunLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  RunLoop loop;
  std::vector<int> order;
  loop.postAfter(30ms, [&] { order.push_back(3); });
  const auto cancelled = loop.postAfter(20ms, [&] { order.push_back(99); });
  loop.postAfter(10ms, [&] { order.push_back(1); });
  loop.post([&] { order.push_back(0); });
  EXPECT_TRUE(loop.cancelTimer(cancelled));
  EXPECT_FALSE(loop.cancelTimer(cancelled));
  EXPECT_TRUE(loop.runUntil([&] { return order.size() == 3; }, 10s));
  // The 30 ms timer has fired by now, so a cancelled 20 ms timer that still lived would be overdue
  // and would show up here as 99.
  loop.runFor(20ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST(RunLoop, TimerDoesNotFireBeforeItsDelayOnTheProcessClock) {
  RunLoop loop;
  const auto start = ProcessClock::now();
  ProcessClock::time_point firedAt{};
  loop.postAfter(50ms, [&] { firedAt = ProcessClock::now(); });
  EXPECT_TRUE(loop.runUntil([&] { return firedAt != ProcessClock::time_point{}; }, 10s));
  EXPECT_GE(firedAt - start, std::chrono::duration_cast<ProcessClock::duration>(50ms));
}

TEST(RunLoopThread, StopWaitsForTheRunningTaskAndDropsNothingBefore) {
  std::vector<int> done;
  {
    RunLoopThread thread("test");
    for (int i = 0; i < 100; ++i) thread.loop().post([&done, i] { done.push_back(i); });
    // Tasks run in posting order, so this empty one returns only after the hundred before it.
    thread.loop().postAndWait([] {});
  }
  ASSERT_EQ(done.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(done[static_cast<size_t>(i)], i);
}

TEST(DispatchQueue, SerialOrderSyncAndDelayedTasks) {
  DispatchQueue queue("serial", DispatchQueue::Priority::High);
  std::vector<int> order;  // touched only on the queue
  std::atomic<bool> delayedRan{false};
  // Scheduled first but due 5 ms later, so its 3 has to land after the 1 and 2 queued next.
  queue.after(5ms, [&] {
    order.push_back(3);
    delayedRan = true;
  });
  queue.async([&] { order.push_back(1); });
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    order.push_back(2);
  });
  EXPECT_FALSE(queue.isCurrent());
  while (!delayedRan) ProcessClock::sleepFor(1ms);
  queue.sync([&] { EXPECT_EQ(order, (std::vector<int>{1, 2, 3})); });
}

}  // namespace
}  // namespace orvalis
