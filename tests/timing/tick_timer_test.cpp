// The hosts' 10 ms timer on the virtual clock: when its ticks fall, and how late ones merge.
#include "timing/tick_timer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace gyrovane {
namespace {

constexpr std::int64_t kPeriodUs = 10'000;

std::vector<std::int64_t> TickTimes(std::int64_t start_us, int count) {
  VirtualClock clock;
  clock.Advance(start_us);
  TickTimer timer(clock, kPeriodUs);
  timer.SetEnabled(true);
  std::vector<std::int64_t> times;
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(timer.WaitForTick());
    times.push_back(clock.NowUs());
  }
  return times;
}

TEST(TickTimer, EachTickWithinHalfAPeriodOfTheGridAndAnywhereInThePeriod) {
  constexpr std::int64_t kStart = 3'000;
  constexpr int kTicks = 2'000;
  const std::vector<std::int64_t> times = TickTimes(kStart, kTicks);
  std::array<int, 10> phases{};
  for (int k = 0; k < kTicks; ++k) {
    const std::int64_t grid = kStart + (k + 1) * kPeriodUs;
    EXPECT_GE(times[static_cast<std::size_t>(k)], grid - kPeriodUs / 2) << k;
    EXPECT_LT(times[static_cast<std::size_t>(k)], grid + kPeriodUs / 2) << k;
    if (k > 0) {
      EXPECT_GE(times[static_cast<std::size_t>(k)], times[static_cast<std::size_t>(k - 1)]) << k;
    }
    ++phases[static_cast<std::size_t>((times[static_cast<std::size_t>(k)] - kStart) % kPeriodUs *
                                      10 / kPeriodUs)];
  }
  // A fixed grid would put every tick in one tenth of the period.
  for (const int n : phases) {
    EXPECT_GT(n, kTicks / 20);
    EXPECT_LT(n, kTicks * 3 / 20);
  }
  // The same draws every run: virtual runs give the same files.
  EXPECT_EQ(TickTimes(kStart, kTicks), times);
}

TEST(TickTimer, StopsStartsAndMergesThePeriodsALateTickMissed) {
  VirtualClock clock;
  TickTimer timer(clock, kPeriodUs);
  // Stopped: a wait takes one period and runs no tick.
  EXPECT_FALSE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), 10'000);

  timer.SetEnabled(true);
  const std::int64_t due = timer.next_us();
  EXPECT_GE(due, 15'000);
  EXPECT_LT(due, 25'000);
  // Started again while running: the schedule holds.
  timer.SetEnabled(true);
  EXPECT_EQ(timer.next_us(), due);
  EXPECT_TRUE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), due);

  // Late by three and a half periods: one tick at once, the next around a period after it, not
  // a burst of the ticks missed.
  clock.Advance(35'000);
  const std::int64_t late = clock.NowUs();
  ASSERT_LT(timer.next_us(), late);
  EXPECT_TRUE(timer.WaitForTick());
  EXPECT_EQ(clock.NowUs(), late);
  EXPECT_GE(timer.next_us(), late + kPeriodUs / 2);
  EXPECT_LT(timer.next_us(), late + kPeriodUs * 3 / 2);

  // Stopped and started again: the first tick around a period after the start.
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.WaitForTick());
  timer.SetEnabled(true);
  EXPECT_GE(timer.next_us(), clock.NowUs() + kPeriodUs / 2);
  EXPECT_LT(timer.next_us(), clock.NowUs() + kPeriodUs * 3 / 2);
}

}  // namespace
}  // namespace gyrovane
