// The short commands: list, info, params, about.
#include "cli/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "about/about.h"
#include "cli/files.h"
#include "cli/session.h"
#include "cli/svg_plot.h"
#include "cli/through_daemon.h"
#include "cli/toolkit_names.h"
#include "link/text.h"
#include "sensor/tick_host.h"
#include "sensor/words.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::cli {

// Asks the daemon before the hardware, so its sensors are known when the real ones are printed and
// duplicates can be dropped by serial number. Finding nothing is still success: the explanation is
// printed and the exit code is kExitOk.
int RunList(const SourceOptions& options) {
  const std::vector<DaemonListed> owned = ListThroughDaemon(options);
  const sensor::Listing listing = ListRealSensors(options);
  if (listing.sensors.empty() && owned.empty() && !options.simulate) {
    PrintLine(NoSensorFound(listing.notes));
    return kExitOk;
  }
  for (const std::string& note : listing.notes) PrintLine(note);
  // The header goes through the same function as the rows, so the columns line up. The widths are
  // minimums: a longer serial is printed whole and pushes its row to the right.
  const auto row = [](std::string_view serial, std::string_view backend, std::string_view port,
                      std::string_view usb, std::string_view description) {
    fmt::print("{:<16} {:<10} {:<14} {:<10} {}\n", serial, backend, port.empty() ? "-" : port,
               usb.empty() ? "-" : usb, description);
  };
  row("SERIAL", "BACKEND", "PORT", "USB ID", "DESCRIPTION");
  // A sensor the daemon owns is listed once, as the daemon's: that is how it is opened now.
  const auto daemons = [&](std::string_view serial) {
    return std::any_of(owned.begin(), owned.end(),
                       [&](const DaemonListed& d) { return d.serial == serial; });
  };
  for (const DaemonListed& d : owned)
    row(d.serial, "daemon", "", "", d.state + ", " + d.description);
  for (const sensor::ListedSensor& s : listing.sensors) {
    if (daemons(s.serial)) continue;
    row(s.serial, link::BackendName(s.backend), s.port, s.usb_id,
        s.description + (s.in_use ? " (in use)" : ""));
  }
  // The daemon may already own the simulated sensor; its row was then printed above and is not
  // repeated here.
  if (options.simulate && !daemons(sim::kSerialNumber)) {
    row(sim::kSerialNumber, link::BackendName(link::Backend::Simulated), "", "",
        "built-in simulated sensor (not real data)");
  }
  return kExitOk;
}

int RunInfo(const SourceOptions& options) {
  // With a daemon route the whole command runs there, and no source is opened in this process.
  if (DaemonRoutePtr route = RouteFor(options)) return RunInfoThroughDaemon(*route);
  auto source = OpenSource(options);
  Session session(*source);
  session.Open();
  const Gyrovane& c = session.control();
  fmt::print("sensor       {}{}\n", link::ToUtf8(c.INSSerialNumber()),
             source->simulated() ? " (simulated sensor, not real data)" : "");
  fmt::print("settings     {}\n",
             sensor::SettingsInWords(c.INSGain(), c.INSFilter(), c.INSInterleave()));
  fmt::print("calibration\n");
  // Each entry pairs a printed name with a pointer to a member, so a field added to
  // CalibrationFields() is printed without a change here.
  for (const Gyrovane::PublicField& f : Gyrovane::CalibrationFields()) {
    fmt::print("  {:<16} {:>6}\n", link::ToUtf8(f.name), c.*f.field);
  }
  session.Close();
  return kExitOk;
}

namespace {

// Text without a leading '@' passes through unchanged; "@tune.txt" gives the first line of
// tune.txt. An empty file gives an empty string, which RunParams then refuses as a usage error.
std::string ParameterText(const std::string& text) {
  if (text.empty() || text.front() != '@') return text;
  std::istringstream in(ReadWholeFile(text.substr(1)));
  std::string line;
  // getline removes only the '\n', so a file with CRLF line ends would leave a '\r' at the end of
  // the parameters.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// How long the sensor has to answer a parameter string with an error record.
constexpr std::int64_t kParamsAnswerUs = 200'000;

}  // namespace

// Checks the string before choosing a route, so a malformed one gives kExitUsage with or without
// the daemon. On the direct route it then sends the string, waits for error records and turns what
// came back into one message.
int RunParams(const SourceOptions& options, const std::string& text) {
  const std::string parameters = ParameterText(text);
  const std::u16string wide = link::FromUtf8(parameters);
  // front() on an empty string is undefined, so empty input is represented by a null character.
  const char16_t first = wide.empty() ? u'\0' : wide.front();
  if (!protocol::IsParameters(first)) {
    throw CommandError(
        kExitUsage,
        fmt::format("a parameter string begins with {} or {} ({} '{}' "
                    "separators) or is {}",
                    protocol::kParametersP, protocol::kParametersN, protocol::kParameterSeparators,
                    protocol::kParameterSeparator, protocol::kParametersZ));
  }
  // The control would refuse a wrong count too, but only once the sensor is open.
  if (protocol::IsCountedParameters(first)) {
    const auto found = std::count(wide.begin(), wide.end(), protocol::kParameterSeparator);
    if (found != protocol::kParameterSeparators) {
      throw CommandError(kExitUsage, fmt::format("the parameter string: expected {} '{}', found {}",
                                                 protocol::kParameterSeparators,
                                                 protocol::kParameterSeparator, found));
    }
  }
  if (DaemonRoutePtr route = RouteFor(options)) return RunParamsThroughDaemon(*route, parameters);
  auto source = OpenSource(options);
  Session session(*source);
  session.Open();
  // Starts as a failure: if SetParameters throws, this stays 1 and the wait for an answer is
  // skipped.
  std::int32_t result = 1;
  std::string failure;
  // Reports are held from before the send, so that those arriving during it or the wait can be
  // joined to the one failure line.
  session.layer().HoldReports();
  // Taken after Open, so the difference counts only what SetParameters wrote: 120 before and 184
  // after gives 64 bytes.
  const std::uint64_t written_before = session.bytes_written();
  try {
    result = session.control().SetParameters(wide);
  } catch (const AutomationError& e) {
    failure = e.what();
  }
  const std::uint64_t sent = session.bytes_written() - written_before;
  if (result == 0) {
    // An error record is the sensor's only answer; give it the time to arrive.
    const std::int64_t until = session.host().clock().NowUs() + kParamsAnswerUs;
    session.host().RunUntil([&] { return session.host().clock().NowUs() >= until; });
  }
  // `errors` alone decides whether the sensor refused; `lines` supplies the wording added to any
  // failure below.
  const sensor::HeldReports held = session.layer().ReleaseReports();
  const bool refused = !held.errors.empty();
  session.Close();

  std::string said;
  for (const std::string& h : held.lines) said += "; " + h;
  // Tested before the result, which is also nonzero after an exception; the other order would lose
  // the exception's text.
  if (!failure.empty()) throw CommandError(kExitFailed, "parameters not sent: " + failure + said);
  if (result != 0) {
    throw CommandError(kExitFailed, "parameters not sent, the control's result is 1" + said);
  }
  if (refused) {
    throw CommandError(kExitFailed, "parameters sent, result 0, but the sensor answered" + said);
  }
  fmt::print("parameters sent: {} byte{}{}, result 0; the sensor reported no error\n", sent,
             sent == 1 ? "" : "s",
             first == protocol::kParametersZ && wide.size() > 1 ? " (Z alone: what follows it is "
                                                                  "not sent)"
                                                                : "");
  return kExitOk;
}

// Turns samples or a capture into one SVG. Both names are checked before the input is read, and
// the image is written only after samples were found, so a failed run leaves an existing image
// alone.
int RunPlot(const std::string& input, const std::string& image) {
  const auto ends_with_svg = [](const std::string& p) {
    if (p.size() < 4) return false;
    std::string ext = p.substr(p.size() - 4);
    // tolower is undefined for negative values other than EOF, which a plain char can hold in a
    // non-ASCII name; hence the cast. "PLOT.SVG" is accepted.
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".svg";
  };
  if (image != "-" && !ends_with_svg(image)) {
    throw CommandError(kExitUsage, fmt::format("--output {}: the plot is an SVG image; name it "
                                               "something.svg, or - for the standard output",
                                               image));
  }
  // "-" names a stream, not a file, so the comparison is made only when both are paths.
  if (input != "-" && image != "-" && SameFile(input, image)) {
    throw CommandError(kExitUsage,
                       fmt::format("{} is both the samples and the image: write the image to "
                                   "another file",
                                   image));
  }
  const std::string name = input == "-" ? "the standard input" : input;
  // The text is kept whole because it is examined up to three times: for the capture prefix, for
  // the samples, and for its kind if there are none.
  std::string text = ReadWholeFile(input);
  // A capture is replayed through the control, as replay does, and its samples drawn.
  if (text.rfind("gyrovane-capture", 0) == 0) text = ReplayToCsv(text, name);
  std::istringstream in(text);
  SampleFileEnd end;
  const SampleSeries series = ReadSampleSeries(in, name, &end);
  if (!end.cut_short.empty())
    PrintLine(fmt::format("{}: {}; plotting what comes before it", name, end.cut_short));
  // A file cut short before its first sample also ends here, after the line above has been
  // printed.
  if (series.time_s.empty()) {
    const SampleFileKind kind = SampleFileKindOf(text);
    throw CommandError(kExitFailed,
                       fmt::format("{}: no samples in it, only {}: nothing to plot", name,
                                   kind == SampleFileKind::Csv     ? "the column names"
                                   : kind == SampleFileKind::Jsonl ? "the header"
                                                                   : "its metadata"));
  }
  WriteWholeFile(image,
                 RenderSvg(series, fmt::format("{} ({} samples)", name, series.time_s.size())));
  return kExitOk;
}

// The text arrives through a callback: ShowAboutBox calls on_about, which prints it, so the
// callback must be set before that call.
int RunAbout() {
  // The control's own About box, which the console host shows as text; no sensor is needed.
  VirtualClock clock;
  sensor::TickHost host(clock);
  host.on_about = [](const about::AboutTexts& texts) {
    ClearStatus();
    fmt::print("{}\n\n{}\n{}\n\n{}\n\n{}\n", link::ToUtf8(texts.caption), link::ToUtf8(texts.title),
               link::ToUtf8(texts.version), link::ToUtf8(texts.description),
               link::ToUtf8(texts.disclaimer));
  };
  sim::SimulatedLink no_sensors({});
  // Declared last so that it is destroyed first, while the host and link it was given still exist.
  Gyrovane control(host, no_sensors);
  control.ShowAboutBox();
  return kExitOk;
}

}  // namespace gyrovane::cli
