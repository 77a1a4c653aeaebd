/*
 * Runs posted tasks and one-shot timers on a single thread that sleeps on a futex between them.
 * Posting, adding a timer and stopping all change state under the lock, advance the wake counter
 * and call the wake hook, then wake a sleeping loop after unlocking. The run functions claim the
 * calling thread and draw their work from runOne, which takes tasks before due timers and runs
 * them with the lock released. RunLoopThread gives a loop its own thread and joins it on stop.
 */
#include "platform/foundation/RunLoop.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <ctime>
#include <future>
#include <utility>

namespace orvalis {
namespace {
thread_local RunLoop* tCurrentLoop = nullptr;
}

RunLoop& RunLoop::main() {
  static RunLoop loop;
  return loop;
}

RunLoop* RunLoop::current() {
  return tCurrentLoop;
}

// The first caller becomes the loop's thread for good; repeated claims from that thread change
// nothing but the thread's current loop.
void RunLoop::claimThread() {
  std::lock_guard guard(lock_);
  if (thread_ == std::thread::id()) thread_ = std::this_thread::get_id();
  assert(thread_ == std::this_thread::get_id() && "a run loop runs on one thread");
  tCurrentLoop = this;
}

bool RunLoop::isCurrent() const {
  std::lock_guard guard(lock_);
  // Until a thread claims the loop, the stored id is the default one and this is false for every
  // caller.
  return thread_ == std::this_thread::get_id();
}

void RunLoop::wakeWaiter(bool waiting) {
  // The count is sampled under the lock, so the system call is skipped when nobody sleeps.
  if (waiting) syscall(SYS_futex, &wakeSeq_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// May return early, for instance after the one-hour cap, so runOne checks tasks, timers and
// deadline again after each wait.
void RunLoop::waitLocked(std::unique_lock<std::mutex>& guard, ProcessClock::time_point deadline) {
  const auto left = deadline - ProcessClock::now();
  if (left <= ProcessClock::duration::zero()) return;
  const auto until = std::chrono::steady_clock::now() +
                     ProcessClock::toReal(std::min<ProcessClock::duration>(left, ProcessClock::kLongestWait));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  timespec at{};
  // The futex takes an absolute time in two parts: 1500000000 ns becomes 1 s and 500000000 ns.
  at.tv_sec = time_t(ns / 1000000000);
  at.tv_nsec = long(ns % 1000000000);
  // Read under the lock: a change made after it shows as another value, and
  // the wait then returns at once.
  const uint32_t seen = wakeSeq_.load(std::memory_order_relaxed);
  // Counted before unlocking, so a poster that gets the lock next sees a waiter. If its change
  // lands before the futex call, the counter no longer equals the value seen and the wait ends at
  // once.
  ++waiters_;
  guard.unlock();
  // steady_clock is CLOCK_MONOTONIC, the clock of an absolute bitset wait.
  syscall(SYS_futex, &wakeSeq_, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
  guard.lock();
  --waiters_;
}

void RunLoop::post(Task task) {
  bool waiting = false;
  {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    noteChangeLocked();
    waiting = waiters_ > 0;
    if (wakeHook_) wakeHook_();
  }
  wakeWaiter(waiting);
}

void RunLoop::postAndWait(Task task) {
  // Waiting here on the loop's own thread would deadlock, since that thread has to run the task.
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing locals by reference works because this frame stays alive until the promise is
  // fulfilled.
  post([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

RunLoop::TimerId RunLoop::postAfter(ProcessClock::duration delay, Task task) {
  TimerId id;
  bool waiting = false;
  {
    std::lock_guard guard(lock_);
    id = nextTimer_++;
    // Timers are ordered by due time, and those with equal times keep the order they were added.
    timers_.emplace(ProcessClock::now() + delay, std::make_pair(id, std::move(task)));
    noteChangeLocked();
    waiting = waiters_ > 0;
    if (wakeHook_) wakeHook_();
  }
  wakeWaiter(waiting);
  return id;
}

bool RunLoop::cancelTimer(TimerId id) {
  Task dropped;  // destroyed outside the lock
  std::lock_guard guard(lock_);
  // The map is keyed by due time, so finding an id takes a linear scan. A timer that was already
  // taken to run is gone from the map and gives false.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      dropped = std::move(it->second.second);
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

bool RunLoop::runOne(ProcessClock::time_point deadline) {
  Task task;
  {
    std::unique_lock guard(lock_);
    for (;;) {
      // Due work is taken before the stop flag and deadline are looked at, so even a deadline of
      // now drains what is ready.
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        break;
      }
      const auto now = ProcessClock::now();
      if (!timers_.empty() && timers_.begin()->first <= now) {
        task = std::move(timers_.begin()->second.second);
        timers_.erase(timers_.begin());
        break;
      }
      if (stopRequested_ || now >= deadline) return false;
      auto wakeAt = deadline;
      if (!timers_.empty() && timers_.begin()->first < wakeAt) wakeAt = timers_.begin()->first;
      waitLocked(guard, wakeAt);
    }
  }
  // Called without the lock, so the task may itself post, cancel or stop.
  task();
  return true;
}

void RunLoop::run() {
  claimThread();
  while (true) {
    runOne(ProcessClock::time_point::max());
    std::lock_guard guard(lock_);
    // Checked after each task, so stop leaves later tasks queued. Clearing the flag lets the loop
    // run again.
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
  }
}

void RunLoop::stop() {
  bool waiting = false;
  {
    std::lock_guard guard(lock_);
    stopRequested_ = true;
    noteChangeLocked();
    waiting = waiters_ > 0;
    if (wakeHook_) wakeHook_();
  }
  wakeWaiter(waiting);
}

void RunLoop::setWakeHook(WakeHook hook) {
  WakeHook old;  // destroyed outside the lock
  std::lock_guard guard(lock_);
  old = std::exchange(wakeHook_, std::move(hook));
}

std::optional<ProcessClock::time_point> RunLoop::nextTimerDue() const {
  std::lock_guard guard(lock_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

size_t RunLoop::runFor(ProcessClock::duration wait) {
  claimThread();
  const auto deadline = ProcessClock::now() + wait;
  size_t count = 0;
  while (runOne(deadline)) ++count;
  return count;
}

bool RunLoop::runUntil(const std::function<bool()>& done, ProcessClock::duration timeout) {
  claimThread();
  const auto deadline = ProcessClock::now() + timeout;
  while (!done()) {
    // Short slices, so that `done` is looked at even while nothing is posted.
    const auto slice = std::min(deadline, ProcessClock::now() + std::chrono::milliseconds(5));
    // A false answer may only mean that the slice ended: a 12 ms timeout with nothing due waits
    // about 5, 5 and 2 ms.
    if (!runOne(slice) && ProcessClock::now() >= deadline) break;
  }
  return done();
}

size_t RunLoop::runPending() {
  return runFor(ProcessClock::duration::zero());
}

RunLoopThread::RunLoopThread(std::string name, Priority priority) : name_(std::move(name)) {
  std::promise<void> started;
  auto ready = started.get_future();
  // The name is cut to 15 characters because Linux allows 16 bytes with the terminator, and a
  // longer one would be rejected.
  thread_ = std::thread([this, priority, &started] {
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    if (priority == Priority::High) {
      // Real-time scheduling needs a privilege most users lack; a higher
      // nice level is the fallback, and failing both is harmless.
      sched_param param{};
      param.sched_priority = sched_get_priority_min(SCHED_RR) + 10;
      if (::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) != 0)
        ::setpriority(PRIO_PROCESS, 0, -10);
    }
    loop_.claimThread();
    started.set_value();
    loop_.run();
  });
  // The new thread uses a promise on this stack, so the constructor must wait. It also means the
  // loop has its thread before anyone can post to it.
  ready.wait();
}

void RunLoopThread::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!thread_.joinable()) return;
  loop_.stop();
  thread_.join();
}

RunLoopThread::~RunLoopThread() {
  stop();
}

}  // namespace orvalis
