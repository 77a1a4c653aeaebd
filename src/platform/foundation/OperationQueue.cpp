/*
 * Runs operations one after another on a worker thread that the first addOperation starts. The
 * queue's lock_ guards queued_, running_ and quit_, and changed_ signals new work, finished work
 * and quitting. An Operation has its own lock and signal, so a caller can wait for one operation
 * without going through the queue.
 */
#include "platform/foundation/OperationQueue.h"

#include <pthread.h>

namespace orvalis {

bool Operation::isFinished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

void Operation::waitUntilFinished() const {
  std::unique_lock guard(lock_);
  finishedSignal_.wait(guard, [this] { return finished_; });
}

void Operation::markFinished() {
  {
    std::lock_guard guard(lock_);
    finished_ = true;
  }
  finishedSignal_.notify_all();
}

OperationQueue::OperationQueue(std::string name) : name_(std::move(name)) {}

OperationQueue::~OperationQueue() {
  cancelAllOperations();
  {
    std::lock_guard guard(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Whatever never ran is finished now, so no waiter is left hanging.
  for (auto& op : queued_) op->markFinished();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return;
  {
    std::lock_guard guard(lock_);
    queued_.push_back(std::move(operation));
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  }
  changed_.notify_all();
}

void OperationQueue::cancelAllOperations() {
  std::lock_guard guard(lock_);
  for (auto& op : queued_) op->cancel();
  if (running_) running_->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return queued_.empty() && !running_; });
}

size_t OperationQueue::operationCount() const {
  std::lock_guard guard(lock_);
  return queued_.size() + (running_ ? 1 : 0);
}

void OperationQueue::work() {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return quit_ || !queued_.empty(); });
    // An empty queue here means quit_ is set. Operations still queued at that point are taken
    // first; the destructor has cancelled them, so they are marked finished without main().
    if (queued_.empty()) return;
    running_ = std::move(queued_.front());
    queued_.pop_front();
    // main() runs with the lock released, so it may itself add or cancel operations.
    auto op = running_;
    guard.unlock();
    if (!op->isCancelled()) op->main();
    op->markFinished();
    guard.lock();
    running_.reset();
    changed_.notify_all();
  }
}

}  // namespace orvalis
