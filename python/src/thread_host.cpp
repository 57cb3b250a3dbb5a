#include "python/src/thread_host.h"

namespace gyrovane::python {

namespace {
constexpr std::int64_t kTickUs = pump::kTickMs * 1000;
}  // namespace

void ThreadHost::SetTimerEnabled(bool enabled) {
  if (enabled && !timer_) next_tick_us_ = clock_.NowUs() + kTickUs;
  timer_ = enabled;
}

void ThreadHost::MessageBox(std::u16string_view text) {
  if (on_message) on_message(text);
}

void ThreadHost::ProcessPendingMessages() {
  if (!timer_ || control_ == nullptr) {
    // Nothing can arrive without the timer: wait one period rather than return at once, so a
    // loop around this call does not spin.
    clock_.WaitUntilUs(clock_.NowUs() + kTickUs);
    return;
  }
  clock_.WaitUntilUs(next_tick_us_);
  // A late tick is not made up for: like a window's timer, missed periods merge into one.
  next_tick_us_ += kTickUs;
  if (const std::int64_t now = clock_.NowUs(); next_tick_us_ <= now) next_tick_us_ = now + kTickUs;
  if (before_tick) before_tick();
  control_->TimerTick();
  if (after_tick) after_tick();
}

}  // namespace gyrovane::python
