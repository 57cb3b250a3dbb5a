// The control on a sensor source, in the console host: the open, the reports in words, the
// close. Every command that talks to a sensor goes through one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/console_host.h"
#include "cli/error_repeats.h"
#include "cli/sensor_source.h"
#include "cli/traced_link.h"
#include "control/gyrovane.h"

namespace gyrovane::cli {

class Session {
 public:
  explicit Session(SensorSource& source);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the sensor and waits for its settings. Throws CommandError with one line that says
  // why when it cannot.
  void Open();
  // Starts the stream; false when the control refused.
  bool Start();
  // Closes the sensor; a stream ends through the delayed close.
  void Close();

  Gyrovane& control() { return control_; }
  ConsoleHost& host() { return host_; }
  SensorSource& source() { return source_; }

  // Errors raised since the open (INSError other than 0).
  int errors() const { return errors_; }
  // Bytes the link accepted from the control so far: what really went out.
  std::uint64_t bytes_written() const { return bytes_written_; }
  // The error that made the control close the link itself, or 0.
  std::int32_t lost_error() const { return lost_error_; }
  // True once the control has closed the link on its own (a lost or silent sensor).
  bool lost() const { return lost_error_ != 0; }

  // Between these two, reports (message boxes, errors) are held back instead of printed, so a
  // command that fails can say everything in its one last line.
  void HoldReports() { holding_ = true; }
  std::vector<std::string> ReleaseReports();

  // Text appended to the report of the error that ends a stream (" after 312 samples").
  std::function<std::string()> lost_suffix;

 private:
  void Report(const std::string& line);
  void ReportRepeats();
  void OnLinkCall(const LinkCall& call);

  SensorSource& source_;
  ConsoleHost host_;
  TracedLink link_;
  Gyrovane control_;
  std::int64_t created_us_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool holding_ = false;
  std::vector<std::string> held_;
  bool streaming_ = false;  // from a successful Start to Close
  int errors_ = 0;
  std::int32_t lost_error_ = 0;
  ErrorRepeats repeats_;
};

}  // namespace gyrovane::cli
