// The hosts' 10 ms timer on the virtual clock: when its ticks fall, and how late ones merge.
#include "timing/tick_timer.h"

#include <gtest/gtest.h>

namespace gyrovane {
namespace {

constexpr std::int64_t kPeriodUs = 10'000;

TEST(TickTimer, TicksEveryPeriodFromItsStartAndMergesThePeriodsALateTickMissed) {
  VirtualClock clock;
  TickTimer timer(clock, kPeriodUs);
  // Stopped: a wait takes one period and runs no tick.
  EXPECT_FALSE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), 10'000);

  clock.Advance(3'000);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), 23'000);
  EXPECT_TRUE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), 33'000);

  // Started again while running: the schedule holds.
  clock.Advance(4'000);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), 43'000);

  // Late by three and a half periods: one tick at once, the next a period after it, not a burst.
  clock.Advance(35'000);
  EXPECT_TRUE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), 78'000);
  EXPECT_EQ(timer.next_us(), 88'000);

  // Late by less than a period: the schedule holds.
  clock.Advance(14'000);
  EXPECT_TRUE(timer.WaitForTick());
  EXPECT_EQ(timer.next_us(), 98'000);

  // Stopped and started again: the first tick a period after the start.
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.WaitForTick());
  timer.SetEnabled(true);
  EXPECT_EQ(timer.next_us(), clock.NowUs() + kPeriodUs);
}

}  // namespace
}  // namespace gyrovane
