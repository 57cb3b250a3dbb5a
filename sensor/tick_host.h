// The control's container where there is no window: events and message boxes go to callbacks,
// and the 10 ms timer is a tick run when it is due on the host's clock, so the control's waits
// (the open's, the delayed close's) run exactly as in a window's message loop. Every host but
// the ActiveX control's runs the control in one: the command line on its main thread, the Python
// package, the live view and the daemon on a thread per sensor (runner.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control/gyrovane.h"
#include "control/host.h"
#include "timing/clock.h"
#include "timing/tick_timer.h"

namespace gyrovane::sensor {

class TickHost final : public Host {
 public:
  explicit TickHost(Clock& clock) : clock_(clock), timer_(clock, pump::kTickUs) {}

  // The control whose TimerTick the timer calls.
  void Attach(Gyrovane& control) { control_ = &control; }

  std::function<void(std::int32_t)> on_error;
  std::function<void()> on_data;
  std::function<void(const std::u16string&)> on_label;
  std::function<void(std::u16string_view)> on_message;
  std::function<void(const about::AboutTexts&)> on_about;
  // Around each tick of the control: schedules that follow the host's time run before it, and
  // what the tick's read brought is handed on after it.
  std::function<void()> before_tick;
  std::function<void()> after_tick;
  // Asked before every wait for a tick; it may throw to end the wait it falls into (the command
  // line's Ctrl-C during an open), and the control's own wait unwinds with it.
  std::function<void()> before_wait;

  // --- Host ---
  void OnError(std::int32_t& number) override {
    if (on_error) on_error(number);
  }
  void OnDataReceived() override {
    if (on_data) on_data();
  }
  void OnLabel(std::u16string& text) override {
    if (on_label) on_label(text);
  }
  void PropertyChanged(std::u16string_view) override {}
  std::u16string AmbientDisplayName() override { return u"gyrovane"; }
  void SetFaceColor(std::int32_t bgr) override { face_ = bgr; }
  void SetTimerEnabled(bool enabled) override { timer_.SetEnabled(enabled); }
  void MessageBox(std::u16string_view text) override {
    if (on_message) on_message(text);
  }
  // Waits for the next tick on the clock and runs it.
  void ProcessPendingMessages() override;
  void ShowAboutBox(const about::AboutTexts& texts) override {
    if (on_about) on_about(texts);
  }
  std::int64_t MonotonicMs() override { return clock_.NowUs() / 1000; }

  // Processes messages until `done` holds; `done` is asked before every wait.
  void RunUntil(const std::function<bool()>& done);
  // Waits for the next tick on the clock and lets it pass without the control, for a caller
  // that does that tick's work itself; false while the timer is stopped.
  bool PassTick() { return timer_.WaitForTick(); }
  // Runs a tick at once, for a caller that keeps the ticks' times itself (tick_group.h), and
  // counts the timer's next from now, so that a wait of the control's own comes a period later;
  // false while the timer is stopped.
  bool TickNow();

  std::int32_t face() const { return face_; }
  bool timer_enabled() const { return timer_.enabled(); }
  std::int64_t next_tick_us() const { return timer_.next_us(); }
  Clock& clock() { return clock_; }

 private:
  // The control's tick with what the host runs around it, whoever decided it was due.
  void RunTick();

  Clock& clock_;
  Gyrovane* control_ = nullptr;
  std::int32_t face_ = INSRED;
  TickTimer timer_;
};

}  // namespace gyrovane::sensor
