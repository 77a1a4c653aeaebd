#pragma once

#include <string>

#include "platform/foundation/RunLoop.h"

namespace orvalis {

// A serial queue: tasks run one at a time, in order, on the queue's own
// thread. A high-priority queue asks for real-time scheduling.
class DispatchQueue final {
 public:
  using Priority = RunLoopThread::Priority;

  explicit DispatchQueue(std::string label, Priority priority = Priority::Normal)
      : thread_(std::move(label), priority) {}
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // Any thread.
  void async(RunLoop::Task task) { thread_.loop().post(std::move(task)); }
  // Any thread: returns when the task has run (at once on the queue itself).
  void sync(RunLoop::Task task) { thread_.loop().postAndWait(std::move(task)); }
  // Any thread: `delay` of process time from now.
  RunLoop::TimerId after(ProcessClock::duration delay, RunLoop::Task task) {
    return thread_.loop().postAfter(delay, std::move(task));
  }
  bool cancel(RunLoop::TimerId id) { return thread_.loop().cancelTimer(id); }
  bool isCurrent() const { return const_cast<RunLoopThread&>(thread_).loop().isCurrent(); }
  const std::string& label() const { return thread_.name(); }

 private:
  RunLoopThread thread_;
};

}  // namespace orvalis
