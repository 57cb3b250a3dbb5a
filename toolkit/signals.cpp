#include "toolkit/signals.h"

#include <csignal>

namespace gyrovane::toolkit {

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int signal_number) {
  if (interrupted == 0) interrupted = signal_number;
  // The next one is not caught: it ends the program even if a close should hang.
  std::signal(signal_number, SIG_DFL);
}

}  // namespace

void InstallInterruptHandler() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#ifdef SIGHUP
  std::signal(SIGHUP, OnInterrupt);
#endif
}

bool Interrupted() {
  return interrupted != 0;
}

const char* InterruptedBy() {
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

}  // namespace gyrovane::toolkit
