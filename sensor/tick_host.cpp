#include "sensor/tick_host.h"

namespace gyrovane::sensor {

void TickHost::ProcessPendingMessages() {
  if (before_wait) before_wait();
  if (!timer_.WaitForTick() || control_ == nullptr) return;
  if (before_tick) before_tick();
  control_->TimerTick();
  if (after_tick) after_tick();
}

bool TickHost::TickNow() {
  if (!timer_.enabled() || control_ == nullptr) return false;
  timer_.Restart();
  if (before_tick) before_tick();
  control_->TimerTick();
  if (after_tick) after_tick();
  return true;
}

void TickHost::RunUntil(const std::function<bool()>& done) {
  while (!done()) ProcessPendingMessages();
}

}  // namespace gyrovane::sensor
