#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/ui/MainLoopBridge.h"
#include "platform/ui/UiTestEnvironment.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

class MainLoopBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::uiApplication();
    // Whatever earlier tests left is run now, not counted below.
    test::runUiUntil([] { return false; }, 0.05);
  }
  // Runs the toolkit's own loop (exec), as the application does, until
  // something calls QCoreApplication::exit; a toolkit timer ends it after
  // `limit` so that a fault fails the test instead of hanging it.
  static int exec(int limitMs = 10000) {
    QTimer::singleShot(limitMs, [] { QCoreApplication::exit(99); });
    return QCoreApplication::exec();
  }
};

TEST_F(MainLoopBridgeTest, TasksPostedFromAnotherThreadRunInsideTheToolkitLoopInOrder) {
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) RunLoop::main().post([&ran, i] { ran.push_back(i); });
    RunLoop::main().post([] { QCoreApplication::exit(0); });
  });
  EXPECT_EQ(exec(), 0);
  poster.join();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST_F(MainLoopBridgeTest, PostAndWaitFromAnotherThreadReturnsWhileTheToolkitRuns) {
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  std::thread caller([&] {
    RunLoop::main().postAndWait([&] { ranOnMain = RunLoop::main().isCurrent(); });
    returned = true;
    RunLoop::main().post([] { QCoreApplication::exit(0); });
  });
  EXPECT_EQ(exec(), 0);
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(ranOnMain);
}

TEST_F(MainLoopBridgeTest, RunLoopTimersFireThroughTheToolkitLoopInDeadlineOrder) {
  std::vector<int> fired;
  // Posted out of order: the later one first, then an earlier one that must
  // re-arm the toolkit's timer.
  RunLoop::main().postAfter(80ms, [&] {
    fired.push_back(2);
    QCoreApplication::exit(0);
  });
  std::thread other([&] { RunLoop::main().postAfter(20ms, [&] { fired.push_back(1); }); });
  other.join();
  EXPECT_EQ(exec(), 0);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(MainLoopBridgeTest, NothingWakesTheLoopWhileNothingIsPosted) {
  const uint64_t before = test::uiApplication().bridge().drains();
  // A toolkit timer, not a run-loop one, ends the wait.
  QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(test::uiApplication().bridge().drains(), before);
}

TEST_F(MainLoopBridgeTest, ManyPostsBeforeTheLoopTurnsCostOneWakeUp) {
  const uint64_t before = test::uiApplication().bridge().drains();
  int ran = 0;
  for (int i = 0; i < 50; ++i) RunLoop::main().post([&] { ++ran; });
  EXPECT_TRUE(test::runUiUntil([&] { return ran == 50; }));
  EXPECT_EQ(test::uiApplication().bridge().drains(), before + 1);
}

TEST_F(MainLoopBridgeTest, NextOnTurnRunsAfterTheCurrentTask) {
  std::vector<int> order;
  RunLoop::main().post([&] {
    Application::performOnNextTurn([&] { order.push_back(2); });
    order.push_back(1);
  });
  EXPECT_TRUE(test::runUiUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace orvalis
