/*
 * Checks that queued operations run one after another in the order added, and that cancelling or
 * destroying the queue still brings them to a finished state. Cancellation is cooperative: a
 * running body has to poll isCancelled() and return by itself, while a queued operation is skipped
 * without its body being entered.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/OperationQueue.h"

namespace orvalis {
namespace {

class LambdaOperation final : public Operation {
 public:
  explicit LambdaOperation(std::function<void(Operation&)> body) : body_(std::move(body)) {}

 protected:
  // Hands the operation to its own body, so that the lambda can poll for cancellation.
  void main() override { body_(*this); }

 private:
  std::function<void(Operation&)> body_;
};

TEST(OperationQueue, RunsOneAtATimeInOrder) {
  OperationQueue queue;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::vector<int> order;
  std::mutex orderLock;
  for (int i = 0; i < 20; ++i) {
    queue.addOperation(std::make_shared<LambdaOperation>([&, i](Operation&) {
      // fetch_add returns the count before the increment, so a nonzero result means another body
      // was still running.
      if (running.fetch_add(1) != 0) ++overlap;
      {
        std::lock_guard g(orderLock);
        order.push_back(i);
      }
      running.fetch_sub(1);
    }));
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, CancelAllStopsTheRunningOneAndSkipsTheQueued) {
  OperationQueue queue;
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> secondRan{false};
  auto first = std::make_shared<LambdaOperation>([&](Operation& self) {
    started = true;
    while (!self.isCancelled()) std::this_thread::yield();
    sawCancel = true;
  });
  auto second = std::make_shared<LambdaOperation>([&](Operation&) { secondRan = true; });
  queue.addOperation(first);
  queue.addOperation(second);
  while (!started) std::this_thread::yield();
  // The wait above ensures that the first operation is running; cancelled while still queued, it
  // would be skipped and sawCancel would stay false.
  queue.cancelAllOperations();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(secondRan);
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(second->isFinished());
  second->waitUntilFinished();  // returns for a skipped operation too
}

TEST(OperationQueue, DestructionFinishesWhatNeverRan) {
  auto blocker = std::make_shared<LambdaOperation>([](Operation& self) {
    while (!self.isCancelled()) std::this_thread::yield();
  });
  auto never = std::make_shared<LambdaOperation>([](Operation&) { FAIL() << "ran after cancellation"; });
  {
    OperationQueue queue;
    queue.addOperation(blocker);
    queue.addOperation(never);
  }
  // Leaving the scope destroyed the queue. The blocker returns only once cancelled, so getting
  // here shows that destruction cancels it; the shared pointer held outside keeps the skipped
  // operation alive for this check.
  EXPECT_TRUE(never->isFinished());
}

}  // namespace
}  // namespace orvalis
