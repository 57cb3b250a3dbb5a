#include "sensor/session.h"

#include <utility>

#include "link/text.h"
#include "sensor/failure.h"
#include "sensor/words.h"

namespace gyrovane::sensor {

Session::Session(Source& source, link::Link* control_link)
    : source_(source),
      host_(source.clock()),
      watch_(control_link != nullptr ? *control_link : source.link()),
      control_(host_, watch_) {
  host_.Attach(control_);
  host_.before_tick = [this] { source_.BeforeTick(); };
  host_.on_message = [this](std::u16string_view text) {
    if (holding_ && watch_.failed) return;  // the port's open failed: the failure says so
    Report(link::ToUtf8(text));
  };
  host_.on_error = [this](std::int32_t number) { OnError(number); };
  control_.Initialize();
  control_.InitProperties();
}

Session::~Session() = default;

void Session::OnError(std::int32_t number) {
  if (number == 0) return;  // the open's "all is well"
  ++errors_;
  if (holding_) held_.errors.push_back(number);
  // The pump closes the link before it reports why, so a report that finds the stream this
  // session started waiting for the pump's reset is the one that ended it.
  if (streaming_ && control_.phase() == Phase::AwaitingReset && lost_error_ == 0) {
    lost_error_ = number;
    ReportRepeats();
    const std::string line = ErrorInWords(number) + "; the stream has ended" +
                             (lost_suffix ? lost_suffix() : std::string());
    if (on_lost) {
      on_lost(number, line);
    } else {
      Report(line);
    }
    return;
  }
  const std::int64_t now = host_.clock().NowUs();
  if (repeats_.Repeats(number, now)) return;
  ReportRepeats();
  repeats_.Reported(number, now);
  Report(ErrorInWords(number));
}

void Session::Report(const std::string& line) {
  if (holding_) {
    held_.lines.push_back(line);
  } else if (on_report) {
    on_report(line);
  }
}

void Session::ReportRepeats() {
  if (std::string line = repeats_.TakeSummary(); !line.empty()) Report(line);
}

void Session::HoldReports() {
  holding_ = true;
  held_ = {};
}

HeldReports Session::ReleaseReports() {
  holding_ = false;
  return std::exchange(held_, {});
}

bool Session::IsOpen() const {
  const Phase phase = control_.phase();
  return phase == Phase::Open || phase == Phase::Streaming;
}

void Session::Open() {
  if (IsOpen()) return;
  const std::string serial = source_.serial();
  HoldReports();
  watch_.failed = false;
  lost_error_ = 0;
  // Whatever came due while nothing ticked (a simulated cable put back) happens before the open.
  source_.BeforeTick();
  std::int32_t result = 1;
  try {
    result = control_.INSOpen(link::FromUtf8(serial));
  } catch (...) {
    ReleaseReports();
    throw;
  }
  HeldReports held = ReleaseReports();
  if (result == 0) {
    for (const std::string& line : held.lines) Report(line);
    source_.MarkOpen();
    return;
  }
  // One line: what the control said, and what the source knows of the reason.
  std::string line = "could not open sensor " + serial;
  for (const std::string& h : held.lines) line += "; " + h;
  if (const std::string why = source_.WhyOpenFailed(); !why.empty()) line += " (" + why + ")";
  bool timed_out = false;
  std::optional<int> number;
  for (const std::int32_t e : held.errors) {
    if (e == pump::kOpenTimeoutError) timed_out = true;
    if (!number) number = e;
  }
  if (timed_out) throw Failure(FailureKind::Timeout, line, pump::kOpenTimeoutError);
  throw Failure(FailureKind::Open, line, number);
}

bool Session::Start() {
  lost_error_ = 0;
  // Scheduled faults count from the stream's start, which may come long after the open.
  source_.MarkStart();
  streaming_ = control_.INSStart() == VariantResult(0);
  return streaming_;
}

void Session::StopStream() {
  streaming_ = false;
  switch (control_.phase()) {
    case Phase::Streaming:
      control_.INSClose();
      break;
    case Phase::Closing:
    case Phase::AwaitingReset: {
      // A close is under way, the control's own or an earlier one; let it run out.
      const Phase now = control_.phase();
      host_.RunUntil([&] { return control_.phase() != now; });
      break;
    }
    default:
      break;
  }
  ReportRepeats();
}

void Session::Close() {
  StopStream();
  if (control_.phase() == Phase::Open) control_.INSClose();
}

}  // namespace gyrovane::sensor
