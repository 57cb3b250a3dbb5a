// How a command fails: one line for stderr and the program's exit code.
#pragma once

#include <stdexcept>
#include <string>

namespace gyrovane::toolkit {

// Exit codes, as documented in the README and in `gyrovane --help`.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // the command could not do its work
inline constexpr int kExitUsage = 2;       // the command line is wrong
inline constexpr int kExitSensorLost = 3;  // the stream ended early: sensor lost or silent
// The stream ran to its end, but errors were reported on the way (the sensor's own, a receive
// buffer overflow, a failed link call): its samples are written, and may have gaps.
inline constexpr int kExitStreamErrors = 4;
// Ctrl-C while the sensor was being opened: the shells' code for a program ended by SIGINT.
inline constexpr int kExitInterrupted = 130;

class CommandError : public std::runtime_error {
 public:
  CommandError(int exit_code, const std::string& line)
      : std::runtime_error(line), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

}  // namespace gyrovane::toolkit
