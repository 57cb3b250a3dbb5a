// What went wrong when a sensor could not be found, opened, driven or read: a kind that a host
// can act on, the error number where the control gave one, and the words. Each host says it in
// its own way (the command line as an exit code, Python as an exception class, the live view and
// the daemon as JSON); none of them has to recognise a failure by the control's message text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gyrovane::sensor {

enum class FailureKind {
  NotFound,    // no sensor to open: nothing plugged in, or no backend could look
  Ambiguous,   // several sensors, and none was named
  BadRequest,  // options that do not go together, a fault that is not one, a bad path
  Open,        // the sensor did not open
  Timeout,     // the sensor opened but never answered with its settings
  Command,     // the control refused a command, or the sensor answered it with an error
  Lost,        // the stream ended on its own: the sensor was unplugged, fell silent or failed
  Overflow,    // samples were not taken in time and the bounded queue was full
  Closed,      // the sensor was closed already
};

// "not_found", "ambiguous", ...: for the hosts that speak JSON.
std::string_view FailureKindName(FailureKind kind);

class Failure : public std::runtime_error {
 public:
  Failure(FailureKind kind, const std::string& words, std::optional<int> number = std::nullopt,
          std::vector<std::string> notes = {})
      : std::runtime_error(words), kind_(kind), number_(number), notes_(std::move(notes)) {}
  FailureKind kind() const { return kind_; }
  // The control's error number (INSError), where there is one.
  std::optional<int> number() const { return number_; }
  // For NotFound: why each backend that could not look could not ("serial: /dev/serial/by-id
  // does not exist"), so a host can add its own advice around them.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  FailureKind kind_;
  std::optional<int> number_;
  std::vector<std::string> notes_;
};

}  // namespace gyrovane::sensor
