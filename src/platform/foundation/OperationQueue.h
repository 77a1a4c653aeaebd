#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvalis {

// A unit of work for an OperationQueue. main() runs on the queue's thread and
// should look at isCancelled() between steps.
class Operation {
 public:
  virtual ~Operation() = default;
  Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Any thread.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool isFinished() const;
  // Any thread but the queue's: returns once main() has returned, or at once
  // when the operation was cancelled before it started.
  void waitUntilFinished() const;

 protected:
  virtual void main() = 0;

 private:
  friend class OperationQueue;
  void markFinished();

  std::atomic<bool> cancelled_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable finishedSignal_;
  bool finished_ = false;
};

// Runs operations one at a time, in order, on a thread of its own (started
// with the first operation). An operation cancelled before it starts is
// finished without running.
class OperationQueue final {
 public:
  explicit OperationQueue(std::string name = "OperationQueue");
  // Cancels what is queued and waits for the running operation.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Any thread.
  void addOperation(std::shared_ptr<Operation> operation);
  // Any thread: marks the queued and the running operations cancelled.
  void cancelAllOperations();
  // Any thread but the queue's.
  void waitUntilAllOperationsAreFinished();
  // Queued plus running.
  size_t operationCount() const;

 private:
  void work();

  const std::string name_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Operation>> queued_;
  std::shared_ptr<Operation> running_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace orvalis
