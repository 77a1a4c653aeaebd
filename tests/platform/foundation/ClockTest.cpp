#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

class ClockSpeed : public ::testing::Test {
 protected:
  void TearDown() override { ProcessClock::setSpeed(1.0); }
};

TEST_F(ClockSpeed, ChangingSpeedKeepsTimeContinuousAndMonotonic) {
  const auto before = ProcessClock::now();
  ProcessClock::setSpeed(50.0);
  const auto after = ProcessClock::now();
  EXPECT_GE(after, before);
  // A jump of more than a second would mean the base was not carried over.
  EXPECT_LT(after - before, std::chrono::duration_cast<ProcessClock::duration>(1s));
  ProcessClock::setSpeed(1.0);
  EXPECT_GE(ProcessClock::now(), after);
}

TEST_F(ClockSpeed, FastClockShortensRealWaits) {
  ProcessClock::setSpeed(1000.0);
  EXPECT_EQ(ProcessClock::toReal(std::chrono::duration_cast<ProcessClock::duration>(2s)),
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(2ms));
  // A 2 s time-out on the process clock passes while the real clock moves ~2 ms.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  const auto start = ProcessClock::now();
  EXPECT_FALSE(ProcessClock::waitFor(cv, lock, 2s, [] { return false; }));
  EXPECT_GE(ProcessClock::now() - start, std::chrono::duration_cast<ProcessClock::duration>(2s));
}

TEST_F(ClockSpeed, RejectsNonPositiveSpeeds) {
  ProcessClock::setSpeed(0.0);
  ProcessClock::setSpeed(-3.0);
  EXPECT_EQ(ProcessClock::speed(), 1.0);
}

}  // namespace
}  // namespace orvalis
