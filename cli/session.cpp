#include "cli/session.h"

#include <fmt/format.h>

#include <utility>

#include "cli/errors.h"
#include "cli/terminal.h"
#include "cli/words.h"
#include "link/text.h"

namespace gyrovane::cli {

Session::Session(SensorSource& source)
    : source_(source),
      host_(source.clock()),
      link_(source.link(), [this](const LinkCall& call) { OnLinkCall(call); }),
      control_(host_, link_),
      created_us_(host_.clock().NowUs()) {
  host_.Attach(control_);
  host_.before_tick = [this] { source_.BeforeTick(); };
  host_.on_message = [this](std::u16string_view text) { Report(link::ToUtf8(text)); };
  host_.on_error = [this](std::int32_t number) {
    if (number == 0) return;  // the open's "all is well"
    ++errors_;
    // The pump closes the link before it reports why, so a report that finds the stream this
    // session started waiting for the pump's reset is the one that ended it.
    if (streaming_ && control_.phase() == Phase::AwaitingReset && lost_error_ == 0) {
      lost_error_ = number;
      ReportRepeats();
      Report(fmt::format("error {}; the stream has ended{}", ErrorInWords(number),
                         lost_suffix ? lost_suffix() : std::string()));
      return;
    }
    const std::int64_t now = host_.clock().NowUs();
    if (repeats_.Repeats(number, now)) return;
    ReportRepeats();
    repeats_.Reported(number, now);
    Report("error " + ErrorInWords(number));
  };
  control_.Initialize();
  control_.InitProperties();
}

Session::~Session() = default;

void Session::OnLinkCall(const LinkCall& call) {
  if (call.op == link::Operation::Write) bytes_written_ += call.bytes.size();
  const int verbosity = Verbosity();
  if (verbosity == 0) return;
  // A poll that finds the queue as expected comes a hundred times a second: only at -vv.
  if (call.op == link::Operation::BytesQueued && call.status == link::status::kOk &&
      verbosity < 2) {
    return;
  }
  const double t = static_cast<double>(host_.clock().NowUs() - created_us_) / 1e6;
  PrintLine(fmt::format("link {:.3f} {}", t, LinkCallInWords(call)));
}

void Session::Report(const std::string& line) {
  if (holding_) {
    held_.push_back(line);
  } else {
    PrintLine(line);
  }
}

std::vector<std::string> Session::ReleaseReports() {
  holding_ = false;
  return std::exchange(held_, {});
}

void Session::Open() {
  const std::string serial = source_.serial();
  HoldReports();
  // The open waits up to two seconds for a sensor that may never answer: Ctrl-C ends it.
  host_.interruptible = true;
  std::int32_t result = 1;
  try {
    result = control_.INSOpen(link::FromUtf8(serial));
  } catch (const CommandError&) {
    host_.interruptible = false;
    ReleaseReports();
    throw;
  }
  host_.interruptible = false;
  const std::vector<std::string> held = ReleaseReports();
  if (result == 0) {
    for (const std::string& line : held) PrintLine(line);
    source_.MarkStart();
    return;
  }
  // One line: what the control said, and what the source knows of the reason.
  std::string line = fmt::format("could not open sensor {}", serial);
  for (const std::string& h : held) {
    if (h.rfind("Open error of:", 0) == 0) continue;  // says nothing the line does not
    line += "; " + h;
  }
  if (const std::string why = source_.WhyOpenFailed(); !why.empty()) line += " (" + why + ")";
  throw CommandError(kExitFailed, line);
}

bool Session::Start() {
  streaming_ = control_.INSStart() == VariantResult(0);
  return streaming_;
}

void Session::Close() {
  streaming_ = false;
  switch (control_.phase()) {
    case Phase::Closed:
      break;
    case Phase::AwaitingReset:
      // The control closed the link itself; let its reset run out.
      host_.RunUntil([&] { return control_.phase() != Phase::AwaitingReset; });
      break;
    default:
      control_.INSClose();
      break;
  }
  ReportRepeats();
}

void Session::ReportRepeats() {
  if (std::string line = repeats_.TakeSummary(); !line.empty()) Report(line);
}

}  // namespace gyrovane::cli
