// The control's container in a terminal program. Events go to callbacks, message boxes become
// lines on stderr, and the 10 ms timer is a loop that sleeps until each tick's deadline, so the
// control's waits (the open's, the delayed close's) run exactly as in a window's message loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control/gyrovane.h"
#include "control/host.h"
#include "timing/clock.h"
#include "timing/tick_timer.h"

namespace gyrovane::cli {

class ConsoleHost final : public Host {
 public:
  explicit ConsoleHost(Clock& clock) : clock_(clock), timer_(clock, pump::kTickUs) {}

  // The control whose TimerTick the timer calls.
  void Attach(Gyrovane& control) { control_ = &control; }

  std::function<void(std::int32_t)> on_error;
  std::function<void()> on_data;
  std::function<void(const std::u16string&)> on_label;
  // Run at each tick before and after the control's: for schedules that follow the host's time,
  // and for what the tick's read brought.
  std::function<void()> before_tick;
  std::function<void()> after_tick;
  // A message box's text; by default printed as a line on stderr.
  std::function<void(std::u16string_view)> on_message;
  // While set, Ctrl-C ends the wait it falls into: the next message pass throws CommandError
  // with kExitInterrupted, before any tick runs, and the control's own wait unwinds with it.
  bool interruptible = false;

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
  void MessageBox(std::u16string_view text) override;
  void ProcessPendingMessages() override;
  void ShowAboutBox(const about::AboutTexts& texts) override;
  std::int64_t MonotonicMs() override { return clock_.NowUs() / 1000; }

  // Processes messages until `done` holds; `done` is asked before every wait.
  void RunUntil(const std::function<bool()>& done);

  std::int32_t face() const { return face_; }
  bool timer_enabled() const { return timer_.enabled(); }
  Clock& clock() { return clock_; }

  // Ctrl-C, and SIGTERM and SIGHUP (a service stopped, a terminal closed): the first sets a
  // flag that the commands poll, so a stream ends through the control's delayed close and its
  // files are complete; a second of the same ends the program at once.
  static void InstallInterruptHandler();
  static bool Interrupted();
  // How the stream was ended, for its summary: "interrupted", "terminated", "hung up"; empty
  // while no signal came.
  static const char* InterruptedBy();

 private:
  Clock& clock_;
  Gyrovane* control_ = nullptr;
  std::int32_t face_ = INSRED;
  TickTimer timer_;
};

}  // namespace gyrovane::cli
