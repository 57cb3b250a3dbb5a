/*
 * Runs the control's ticks, waited for or at once, both through RunTick.
 */
#include "sensor/tick_host.h"

namespace gyrovane::sensor {

void TickHost::ProcessPendingMessages() {
  if (before_wait) before_wait();
  // The wait stands first in the test, so a tick's time passes even with no control attached.
  if (!timer_.WaitForTick() || control_ == nullptr) return;
  RunTick();
}

bool TickHost::TickNow() {
  if (!timer_.enabled() || control_ == nullptr) return false;
  timer_.Restart();
  RunTick();
  return true;
}

void TickHost::RunTick() {
  if (before_tick) before_tick();
  control_->TimerTick();
  if (after_tick) after_tick();
}

void TickHost::RunUntil(const std::function<bool()>& done) {
  while (!done()) ProcessPendingMessages();
}

}  // namespace gyrovane::sensor
