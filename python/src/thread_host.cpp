/*
 * Waits for a timer tick, then runs the control's tick between the two callbacks; message texts go
 * to on_message.
 */
#include "python/src/thread_host.h"

namespace gyrovane::python {

void ThreadHost::MessageBox(std::u16string_view text) {
  if (on_message) on_message(text);
}

void ThreadHost::ProcessPendingMessages() {
  if (!timer_.WaitForTick() || control_ == nullptr) return;
  if (before_tick) before_tick();
  control_->TimerTick();
  if (after_tick) after_tick();
}

}  // namespace gyrovane::python
