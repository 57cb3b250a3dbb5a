// The control's container on the sensor's own thread. Events and message boxes go to callbacks,
// and the 10 ms timer is a tick that the thread runs when it is due, so the control's waits (the
// open's, the delayed close's) run exactly as in the command-line host. Nothing here touches
// Python: the thread never holds the interpreter's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control/gyrovane.h"
#include "control/host.h"
#include "timing/clock.h"
#include "timing/tick_timer.h"

namespace gyrovane::python {

class ThreadHost final : public Host {
 public:
  explicit ThreadHost(Clock& clock) : clock_(clock), timer_(clock, pump::kTickUs) {}

  void Attach(Gyrovane& control) { control_ = &control; }

  std::function<void(std::int32_t)> on_error;
  std::function<void()> on_data;
  std::function<void(std::u16string_view)> on_message;
  // Around each tick of the control: schedules that follow the host's time run before it, and
  // what the tick produced is handed on after it.
  std::function<void()> before_tick;
  std::function<void()> after_tick;

  // --- Host ---
  void OnError(std::int32_t& number) override {
    if (on_error) on_error(number);
  }
  void OnDataReceived() override {
    if (on_data) on_data();
  }
  void OnLabel(std::u16string&) override {}
  void PropertyChanged(std::u16string_view) override {}
  std::u16string AmbientDisplayName() override { return u"gyrovane"; }
  void SetFaceColor(std::int32_t bgr) override { face_ = bgr; }
  void SetTimerEnabled(bool enabled) override { timer_.SetEnabled(enabled); }
  void MessageBox(std::u16string_view text) override;
  // Waits for the next tick on the clock and runs it.
  void ProcessPendingMessages() override;
  // Waits for the next tick on the clock and lets it pass without the control, for a caller
  // that does that tick's work itself; false while the timer is stopped.
  bool PassTick() { return timer_.WaitForTick(); }
  // There is no window to show it in; the texts are the package's version instead.
  void ShowAboutBox(const about::AboutTexts&) override {}
  std::int64_t MonotonicMs() override { return clock_.NowUs() / 1000; }

  bool timer_enabled() const { return timer_.enabled(); }
  std::int64_t next_tick_us() const { return timer_.next_us(); }
  std::int32_t face() const { return face_; }
  Clock& clock() { return clock_; }

 private:
  Clock& clock_;
  Gyrovane* control_ = nullptr;
  std::int32_t face_ = INSRED;
  TickTimer timer_;
};

}  // namespace gyrovane::python
