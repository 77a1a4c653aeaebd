#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvalis {

// The process's clock. Every timer, delay, time-out and sleep of the process
// reads it, so that a run at speed K (tests, fast rendering to the simulated
// device) does exactly what a real-time run does, only K times sooner.
// Wall-clock time of day (log time stamps) does not come from here.
//
// Satisfies the standard Clock requirements; monotonic.
class ProcessClock final {
 public:
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<ProcessClock, duration>;
  static constexpr bool is_steady = true;
  // Waits are cut into slices no longer than this, so that a far deadline
  // (time_point::max) never overflows the standard library's arithmetic.
  static constexpr std::chrono::hours kLongestWait{1};

  // Any thread; lock-free, safe on the real-time thread.
  static time_point now() noexcept;

  // How many process-clock seconds pass per real second (1 by default, or
  // ORVALIS_CLOCK_SPEED read at first use).
  static double speed() noexcept;

  // Changes the speed from now on; the process time stays continuous.
  // Meant for start-up (a tool's --speed) and tests, before threads wait on
  // the clock: a wait already in progress keeps the speed it began with.
  static void setSpeed(double k) noexcept;

  // Converts a span of process time to the real span it lasts now.
  static std::chrono::steady_clock::duration toReal(duration d) noexcept;
  // The real instant (steady clock, CLOCK_MONOTONIC) at which the process
  // clock reads t at the current speed; for absolute-deadline sleeps.
  static std::chrono::steady_clock::time_point toRealTime(time_point t) noexcept;

  template <class Rep, class Period>
  static void sleepFor(std::chrono::duration<Rep, Period> d) {
    std::this_thread::sleep_for(toReal(std::chrono::duration_cast<duration>(d)));
  }
  static void sleepUntil(time_point t);

  // Condition waits measured on the process clock.
  template <class Rep, class Period, class Pred>
  static bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      std::chrono::duration<Rep, Period> d, Pred pred) {
    return waitUntil(cv, lock, now() + std::chrono::duration_cast<duration>(d), std::move(pred));
  }
  template <class Pred>
  static bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                        Pred pred) {
    while (!pred()) {
      const auto left = deadline - now();
      if (left <= duration::zero()) return pred();
      cv.wait_for(lock, toReal(std::min<duration>(left, kLongestWait)));
    }
    return true;
  }
  // Waits without a predicate; answers false on time-out.
  static bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline);
};

// Seconds as a double, for log lines and rate arithmetic.
inline double toSeconds(ProcessClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace orvalis
