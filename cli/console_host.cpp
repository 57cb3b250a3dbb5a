/*
 * Hosts the control on a terminal: its message boxes become printed lines unless on_message takes
 * them, and ProcessPendingMessages drives its timer. RunUntil repeats that call until a condition
 * holds. Signals only set a process-wide flag, which the next call turns into a CommandError when
 * `interruptible` is set.
 */
#include "cli/console_host.h"

#include <fmt/format.h>

#include <csignal>

#include "cli/errors.h"
#include "cli/terminal.h"
#include "link/text.h"

namespace gyrovane::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int signal_number) {
  // Keeps the first signal: SIGINT followed by SIGTERM is still reported as "interrupted".
  if (interrupted == 0) interrupted = signal_number;
  // The next one is not caught: it ends the program even if a close should hang.
  std::signal(signal_number, SIG_DFL);
}

}  // namespace

void ConsoleHost::InstallInterruptHandler() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#ifdef SIGHUP
  std::signal(SIGHUP, OnInterrupt);
#endif
}
bool ConsoleHost::Interrupted() {
  return interrupted != 0;
}
const char* ConsoleHost::InterruptedBy() {
  switch (interrupted) {
    case 0:
      return "";
    case SIGTERM:
      return "terminated";
#ifdef SIGHUP
    case SIGHUP:
      return "hung up";
#endif
    default:
      return "interrupted";
  }
}

void ConsoleHost::MessageBox(std::u16string_view text) {
  if (on_message) {
    on_message(text);
  } else {
    PrintLine(link::ToUtf8(text));
  }
}

void ConsoleHost::ProcessPendingMessages() {
  if (interruptible && Interrupted()) {
    throw CommandError(kExitInterrupted, "interrupted while the sensor was being opened");
  }
  // WaitForTick comes first in the test, so it is called even while no control is attached.
  if (!timer_.WaitForTick() || control_ == nullptr) return;
  if (before_tick) before_tick();
  control_->TimerTick();
  if (after_tick) after_tick();
}

void ConsoleHost::ShowAboutBox(const about::AboutTexts& texts) {
  ClearStatus();
  fmt::print("{}\n\n{}\n{}\n\n{}\n\n{}\n", link::ToUtf8(texts.caption), link::ToUtf8(texts.title),
             link::ToUtf8(texts.version), link::ToUtf8(texts.description),
             link::ToUtf8(texts.disclaimer));
}

// The condition is tested before each tick, so one that already holds runs none.
void ConsoleHost::RunUntil(const std::function<bool()>& done) {
  while (!done()) ProcessPendingMessages();
}

}  // namespace gyrovane::cli
