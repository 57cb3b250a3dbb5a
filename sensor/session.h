// A control on a source, run from a tick host: the open and its failure in words, the start, the
// end of a stream through the delayed close, a stream lost on its own and how it is said, and
// errors that repeat folded into one line. Every host that runs a sensor goes through one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/gyrovane.h"
#include "link/link.h"
#include "sensor/error_repeats.h"
#include "sensor/source.h"
#include "sensor/tick_host.h"

namespace gyrovane::sensor {

// What the control said while reports were held: lines in words, and the error numbers raised.
struct HeldReports {
  std::vector<std::string> lines;
  std::vector<std::int32_t> errors;
};

class Session {
 public:
  // The control runs on `control_link` (a link that passes the source's calls on, tracing or
  // recording them), or on the source's own link; either outlives the session.
  explicit Session(Source& source, link::Link* control_link = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the control says, in words, as it says it: message boxes, and errors other than the
  // one that ends a stream. By default nothing is done with them.
  std::function<void(const std::string&)> on_report;
  // The stream ended on its own (unplugged, silent, a failed poll): the error number and the
  // line that says so ("the sensor stopped sending for one second (error 11); the stream has
  // ended after 312 samples"). By default the line goes to on_report.
  std::function<void(std::int32_t, const std::string&)> on_lost;
  // Text appended to that line (" after 312 samples").
  std::function<std::string()> lost_suffix;

  // Opens the sensor unless it is open, and waits for its settings. Throws Failure (Open, or
  // Timeout for a sensor that never answered) with one line that says why.
  void Open();
  bool IsOpen() const;
  // Starts the stream; false when the control refused (what it said is in the reports).
  bool Start();
  // Ends a running stream through the delayed close, which closes the sensor; waits out a close
  // already under way (the control's own after a lost stream, or an earlier one).
  void StopStream();
  // Ends the stream as StopStream does and closes a sensor that is open and idle.
  void Close();

  // Between these two, reports are held back instead of going to on_report, so that a command
  // that fails can say everything in its one last line.
  void HoldReports();
  HeldReports ReleaseReports();
  bool holding() const { return holding_; }

  Gyrovane& control() { return control_; }
  const Gyrovane& control() const { return control_; }
  TickHost& host() { return host_; }
  Source& source() { return source_; }

  // Errors raised since the session began (INSError other than 0).
  std::uint64_t errors() const { return errors_; }
  // The error that ended the stream on its own, or 0.
  std::int32_t lost_error() const { return lost_error_; }
  bool lost() const { return lost_error_ != 0; }
  bool streaming() const { return streaming_; }

 private:
  // Passes the control's calls on, noting whether the port's open failed: the control then
  // says so in a message box of its own, which the open's failure line replaces.
  class OpenWatch final : public link::Link {
   public:
    explicit OpenWatch(link::Link& inner) : inner_(inner) {}
    link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override {
      const link::Status status = inner_.Open(serial, port);
      failed = status != link::status::kOk;
      return status;
    }
    std::vector<link::DeviceInfo> ListDevices() override { return inner_.ListDevices(); }
    std::string LastError() const override { return inner_.LastError(); }
    bool failed = false;

   private:
    link::Link& inner_;
  };

  void Report(const std::string& line);
  void ReportRepeats();
  void OnError(std::int32_t number);

  Source& source_;
  TickHost host_;
  OpenWatch watch_;
  Gyrovane control_;
  bool holding_ = false;
  HeldReports held_;
  bool streaming_ = false;  // from a successful Start to the stream's end
  std::uint64_t errors_ = 0;
  std::int32_t lost_error_ = 0;
  ErrorRepeats repeats_;
};

}  // namespace gyrovane::sensor
