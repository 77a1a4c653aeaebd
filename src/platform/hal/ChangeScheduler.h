#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/Clock.h"
#include "platform/hal/ListenerRegistry.h"

namespace orvalis {

// A driver's notification thread: runs tasks at their time on the process
// clock, one after another. A change is applied under the driver's model lock
// when its time comes and what it noted is then announced to the listeners
// with no lock held, as hardware confirms a change only once it took effect.
class ChangeScheduler final {
 public:
  // modelLock: the driver's lock over its object model; listeners: where
  // changes are announced. Both outlive the scheduler.
  ChangeScheduler(std::mutex& modelLock, ListenerRegistry& listeners);
  // Stops the thread; tasks not yet due are dropped.
  ~ChangeScheduler();
  ChangeScheduler(const ChangeScheduler&) = delete;
  ChangeScheduler& operator=(const ChangeScheduler&) = delete;

  // Any thread (also under the model lock).
  void schedule(ProcessClock::duration delay, std::function<void()> task);
  // Any thread (also under the model lock): after delay, change(notes) runs
  // under the model lock, then the notes are delivered.
  void scheduleChange(ProcessClock::duration delay, std::function<void(PropertyNotes&)> change);
  // Any thread: delivers the notes on the notification thread, now.
  void announce(PropertyNotes notes);

  // Whether the caller is this scheduler's notification thread.
  bool onNotificationThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();

  std::mutex& modelLock_;
  ListenerRegistry& listeners_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::multimap<ProcessClock::time_point, std::function<void()>> tasks_;  // under lock_
  bool quit_ = false;                                                     // under lock_
  std::thread thread_;
};

}  // namespace orvalis
