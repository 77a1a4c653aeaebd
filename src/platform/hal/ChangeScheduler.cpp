/*
 * Runs queued tasks one at a time on a thread of its own, earliest due time first. Scheduling adds
 * a task under lock_ and wakes the thread, which releases lock_ while a task runs, so tasks may
 * schedule others.
 */
#include "platform/hal/ChangeScheduler.h"

#include <pthread.h>

namespace orvalis {

ChangeScheduler::ChangeScheduler(std::mutex& modelLock, ListenerRegistry& listeners)
    : modelLock_(modelLock), listeners_(listeners) {
  thread_ = std::thread([this] { loop(); });
}

// A task already running is finished first; those still queued are dropped.
ChangeScheduler::~ChangeScheduler() {
  {
    std::lock_guard lock(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChangeScheduler::schedule(ProcessClock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(lock_);
    tasks_.emplace(ProcessClock::now() + delay, std::move(task));
  }
  wake_.notify_all();
}

void ChangeScheduler::scheduleChange(ProcessClock::duration delay,
                                     std::function<void(PropertyNotes&)> change) {
  schedule(delay, [this, change = std::move(change)] {
    PropertyNotes notes;
    {
      std::lock_guard lock(modelLock_);
      change(notes);
    }
    // Delivered after modelLock_ is released, so listeners do not run under it.
    listeners_.deliver(notes);
  });
}

void ChangeScheduler::announce(PropertyNotes notes) {
  schedule(ProcessClock::duration::zero(), [this, notes = std::move(notes)] { listeners_.deliver(notes); });
}

void ChangeScheduler::loop() {
  pthread_setname_np(pthread_self(), "HAL notify");
  std::unique_lock lock(lock_);
  while (!quit_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto when = tasks_.begin()->first;
    if (when > ProcessClock::now()) {
      ProcessClock::waitUntil(wake_, lock, when);
      // Looks again from the top: an earlier task or quit_ may have ended the wait.
      continue;
    }
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace orvalis
