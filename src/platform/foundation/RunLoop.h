#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/Clock.h"

namespace orvalis {

// A loop of tasks and one-shot timers run on one thread: the main thread's
// (RunLoop::main()), or a RunLoopThread's. Timers read the process clock.
class RunLoop final {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  RunLoop() = default;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The main thread's loop. The first thread that runs or pumps it becomes
  // its thread.
  static RunLoop& main();
  // The loop of the calling thread, if it runs one.
  static RunLoop* current();

  // Any thread. Tasks run in the order they were posted.
  void post(Task task);
  // Any thread: runs the task on the loop's thread and returns when it has
  // run. Called on the loop's own thread, runs it at once. The loop must be
  // running (or pumped) for this to return.
  void postAndWait(Task task);
  // Any thread: runs the task once, `delay` of process time from now.
  TimerId postAfter(ProcessClock::duration delay, Task task);
  // Any thread: a timer that has not fired yet never fires; true if it was pending.
  bool cancelTimer(TimerId id);

  // The loop's thread: runs tasks until stop().
  void run();
  // Any thread.
  void stop();

  // For tests and shut-down: runs what is due now, then waits for more for up
  // to `wait` of process time. Answers the number of tasks run.
  size_t runFor(ProcessClock::duration wait);
  // Runs until `done` answers true or `timeout` of process time passes;
  // answers `done()`.
  bool runUntil(const std::function<bool()>& done, ProcessClock::duration timeout);
  // Runs what is due now without waiting.
  size_t runPending();

  // Whether the calling thread is this loop's thread.
  bool isCurrent() const;

  // For a host event loop that drives this one (the UI toolkit's): called on
  // the posting thread, under the loop's lock, after every post, timer and
  // stop, so that the host wakes and calls runPending(). It must only signal
  // the host, never call into this loop. Null removes it; when that returns
  // the old hook is no longer running.
  using WakeHook = std::function<void()>;
  void setWakeHook(WakeHook hook);
  // When the earliest pending timer is due; nullopt without one.
  std::optional<ProcessClock::time_point> nextTimerDue() const;

 private:
  friend class RunLoopThread;
  void claimThread();
  // Runs one due task or timer; false when nothing is due before `deadline`.
  bool runOne(ProcessClock::time_point deadline);

  // Under lock_: a new task, timer or stop for the loop's thread; wakes it
  // once the lock is released, where it waits.
  void noteChangeLocked() { wakeSeq_.fetch_add(1, std::memory_order_relaxed); }
  void wakeWaiter(bool waiting);
  // The loop's thread, under lock_ (released while it waits): until a
  // change or `deadline`, whichever comes first, or spuriously.
  void waitLocked(std::unique_lock<std::mutex>& guard, ProcessClock::time_point deadline);

  mutable std::mutex lock_;
  // The loop's thread waits on this counter itself, through the system's
  // futex: a condition variable's timed wait makes a second system call at
  // every wake-up (its mutex comes back marked as contended), and a loop
  // woken by its timers eight times a second should make one.
  std::atomic<uint32_t> wakeSeq_{0};
  int waiters_ = 0;  // under lock_
  std::deque<Task> tasks_;
  std::multimap<ProcessClock::time_point, std::pair<TimerId, Task>> timers_;
  TimerId nextTimer_ = 1;
  bool stopRequested_ = false;
  std::thread::id thread_;
  WakeHook wakeHook_;
};

// A thread running its own RunLoop; stopped and joined on destruction.
class RunLoopThread final {
 public:
  enum class Priority { Normal, High };

  explicit RunLoopThread(std::string name, Priority priority = Priority::Normal);
  ~RunLoopThread();
  RunLoopThread(const RunLoopThread&) = delete;
  RunLoopThread& operator=(const RunLoopThread&) = delete;

  RunLoop& loop() { return loop_; }
  const std::string& name() const { return name_; }
  // Any thread but this one: stops the loop after the running task and joins.
  void stop();

 private:
  const std::string name_;
  RunLoop loop_;
  std::thread thread_;
};

}  // namespace orvalis
