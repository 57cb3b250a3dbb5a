// A window's timer for hosts that have no window: a tick due every period on a clock, the
// periods a late tick missed merged into one, as a window's timer merges them. The command-line
// host and the sensor thread run the control's ticks from it, so its waits (the open's, the
// delayed close's) run as in a message loop, on the steady clock or the virtual one.
//
// The ticks do not keep to a fixed grid: each falls anywhere within half a period of its place
// on the grid, drawn afresh each time. The sensor's record period at I100 and slower is a whole
// number of ticks, so on a fixed grid every record would be read at the same point of its period
// for minutes on end (until the two clocks drift a period apart), and the arrival times would
// never show how soon after a record a read can come: the sample-time estimates would then be
// off by up to a tick. Ticks still come one period apart on average, and as many as on the grid.
// The draws are the same every run, so a virtual run stays the same too.
#pragma once

#include <cstdint>

#include "timing/clock.h"

namespace gyrovane {

class TickTimer {
 public:
  TickTimer(Clock& clock, std::int64_t period_us, std::uint64_t seed = kDefaultSeed)
      : clock_(clock), period_us_(period_us), state_(seed) {}

  // Started, the ticks are due around one period from now, two periods, and so on; started
  // again while running, it keeps its schedule.
  void SetEnabled(bool enabled) {
    if (enabled && !enabled_) Schedule(clock_.NowUs() + period_us_);
    enabled_ = enabled;
  }
  bool enabled() const { return enabled_; }
  // For a tick run now by its caller: the next is due around a period from now.
  void Restart() {
    if (enabled_) Schedule(clock_.NowUs() + period_us_);
  }
  // When the next tick is due, on the clock.
  std::int64_t next_us() const { return next_us_; }

  // Waits until the next tick is due and returns true, the one after it then due around a period
  // later or, when the wait ended late by a period or more, around a period from now. While
  // stopped nothing can be due: waits one period, so that a loop around this call does not spin,
  // and returns false.
  bool WaitForTick() {
    if (!enabled_) {
      clock_.WaitUntilUs(clock_.NowUs() + period_us_);
      return false;
    }
    clock_.WaitUntilUs(next_us_);
    const std::int64_t now = clock_.NowUs();
    Schedule(now - next_us_ >= period_us_ ? now + period_us_ : grid_us_ + period_us_);
    return true;
  }

  static constexpr std::uint64_t kDefaultSeed = 0x6779726f76616e65;  // any fixed value

 private:
  // The tick whose place on the grid is `grid_us`.
  void Schedule(std::int64_t grid_us) {
    grid_us_ = grid_us;
    const std::uint64_t draw = Next() % static_cast<std::uint64_t>(period_us_ > 0 ? period_us_ : 1);
    next_us_ = grid_us + static_cast<std::int64_t>(draw) - period_us_ / 2;
  }
  // splitmix64: small, fast, and every seed gives a full-period sequence.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }

  Clock& clock_;
  std::int64_t period_us_;
  std::uint64_t state_;
  bool enabled_ = false;
  std::int64_t grid_us_ = 0;
  std::int64_t next_us_ = 0;
};

}  // namespace gyrovane
