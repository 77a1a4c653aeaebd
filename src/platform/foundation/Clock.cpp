/*
 * Derives process time from the steady clock through a base record: a real origin, the process
 * time at that origin and a speed. Readers load the current base with one atomic operation and
 * take no lock, while setSpeed publishes a new base under a mutex. Sleeps and waits compute what
 * is left in process time and convert it to real time just before blocking.
 */
#include "platform/foundation/Clock.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace orvalis {
namespace {

using Steady = std::chrono::steady_clock;

// One immutable base per speed change; replaced ones are kept, so a reader
// holding an old pointer stays valid (a speed change happens a few times per
// process at most).
struct Base {
  Steady::time_point realOrigin;
  ProcessClock::duration virtualOrigin;
  double speed;
};

double speedFromEnvironment() {
  const char* text = std::getenv("ORVALIS_CLOCK_SPEED");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double k = std::strtod(text, &end);
  // Missing, unparsable, zero, negative, NaN or above a million: all fall back to real time.
  return (end != text && k > 0.0 && k <= 1e6) ? k : 1.0;
}

std::atomic<const Base*>& current() {
  static std::atomic<const Base*> base{
      new Base{Steady::now(), ProcessClock::duration::zero(), speedFromEnvironment()}};
  return base;
}

ProcessClock::duration virtualAt(const Base& b, Steady::time_point real) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(real - b.realOrigin);
  // At normal speed the nanoseconds stay integers, avoiding the rounding of a trip through double.
  if (b.speed == 1.0) return b.virtualOrigin + elapsed;
  return b.virtualOrigin +
         ProcessClock::duration(static_cast<int64_t>(static_cast<double>(elapsed.count()) * b.speed));
}

}  // namespace

ProcessClock::time_point ProcessClock::now() noexcept {
  const Base* b = current().load(std::memory_order_acquire);
  return time_point(virtualAt(*b, Steady::now()));
}

double ProcessClock::speed() noexcept {
  return current().load(std::memory_order_acquire)->speed;
}

void ProcessClock::setSpeed(double k) noexcept {
  // Written as a negation so that NaN is refused along with zero and negatives.
  if (!(k > 0.0)) return;
  static std::mutex writers;
  // Replaced bases stay alive: a reader may still be using one.
  static std::vector<std::unique_ptr<const Base>> retired;
  std::lock_guard lock(writers);
  const Base* old = current().load(std::memory_order_acquire);
  const auto real = Steady::now();
  // The same real instant ends the old base and starts the new one, so time doesn't jump. Going
  // from speed 1 to 4 at 10 s, the clock reads 18 s two real seconds later. The release store
  // pairs with the readers' acquire, so they see a fully built base.
  current().store(new Base{real, virtualAt(*old, real), k}, std::memory_order_release);
  retired.emplace_back(old);
}

Steady::duration ProcessClock::toReal(duration d) noexcept {
  const double k = speed();
  if (k == 1.0) return std::chrono::duration_cast<Steady::duration>(d);
  // 10 s of process time at speed 4 last 2.5 real seconds.
  return std::chrono::duration_cast<Steady::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) / k)));
}

Steady::time_point ProcessClock::toRealTime(time_point t) noexcept {
  // Loaded once, so that origin and speed come from the same base even if setSpeed runs meanwhile.
  const Base* b = current().load(std::memory_order_acquire);
  const auto ahead = t.time_since_epoch() - b->virtualOrigin;
  if (b->speed == 1.0) return b->realOrigin + std::chrono::duration_cast<Steady::duration>(ahead);
  return b->realOrigin + std::chrono::duration_cast<Steady::duration>(std::chrono::nanoseconds(
                             static_cast<int64_t>(static_cast<double>(ahead.count()) / b->speed)));
}

void ProcessClock::sleepUntil(time_point t) {
  // Each round sleeps at most an hour and measures again, so a far deadline takes several rounds
  // and a new speed counts from the next one.
  for (;;) {
    const auto left = t - now();
    if (left <= duration::zero()) return;
    std::this_thread::sleep_for(toReal(std::min<duration>(left, kLongestWait)));
  }
}

bool ProcessClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             time_point deadline) {
  const auto left = deadline - now();
  if (left <= duration::zero()) return false;
  return cv.wait_for(lock, toReal(std::min<duration>(left, kLongestWait))) == std::cv_status::no_timeout;
}

}  // namespace orvalis
