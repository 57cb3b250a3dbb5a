// A window's timer for hosts that have no window: a tick due every period on a clock, the
// periods a late tick missed merged into one, as a window's timer merges them. The command-line
// host and the sensor thread run the control's ticks from it, so its waits (the open's, the
// delayed close's) run as in a message loop, on the steady clock or the virtual one.
#pragma once

#include <cstdint>

#include "timing/clock.h"

namespace gyrovane {

class TickTimer {
 public:
  TickTimer(Clock& clock, std::int64_t period_us) : clock_(clock), period_us_(period_us) {}

  // Started, the first tick is due one period from now; started again while running, it keeps
  // its schedule.
  void SetEnabled(bool enabled) {
    if (enabled && !enabled_) next_us_ = clock_.NowUs() + period_us_;
    enabled_ = enabled;
  }
  bool enabled() const { return enabled_; }
  // When the next tick is due, on the clock.
  std::int64_t next_us() const { return next_us_; }

  // Waits until the next tick is due and returns true, the one after it then due a period later
  // or, when the wait ended late by a period or more, a period from now. While stopped nothing
  // can be due: waits one period, so that a loop around this call does not spin, and returns
  // false.
  bool WaitForTick() {
    if (!enabled_) {
      clock_.WaitUntilUs(clock_.NowUs() + period_us_);
      return false;
    }
    clock_.WaitUntilUs(next_us_);
    next_us_ += period_us_;
    if (const std::int64_t now = clock_.NowUs(); next_us_ <= now) next_us_ = now + period_us_;
    return true;
  }

 private:
  Clock& clock_;
  std::int64_t period_us_;
  bool enabled_ = false;
  std::int64_t next_us_ = 0;
};

}  // namespace gyrovane
