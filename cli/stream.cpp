// The stream: settings, start, samples to a writer until a limit, Ctrl-C or the sensor's end,
// then the delayed close. Live, recorded and replayed streams all run through StreamSamples.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "capture/recording_link.h"
#include "capture/replay_link.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "cli/words.h"
#include "control/records.h"
#include "link/text.h"

namespace gyrovane::cli {

namespace {

constexpr std::int64_t kStatusEveryUs = 250'000;
constexpr std::int64_t kFlushEveryUs = 200'000;

// The output file, or stdout.
class Output {
 public:
  explicit Output(const std::string& path) {
    if (path.empty() || path == "-") {
      file_ = stdout;
      return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
      throw CommandError(kExitFailed,
                         fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
    owned_ = true;
    path_ = path;
  }
  ~Output() {
    if (owned_) std::fclose(file_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::FILE* file() { return file_; }
  // Flushes, and fails the command when the writes did not reach the file.
  void Finish() {
    if ((std::fflush(file_) != 0 || std::ferror(file_) != 0) && errno != EPIPE) {
      throw CommandError(kExitFailed,
                         fmt::format("cannot write {}: {}", owned_ ? path_ : "the standard output",
                                     std::strerror(errno)));
    }
  }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  std::string path_;
};

// Samples per second over the last second, from the count seen at each status update.
class RateMeter {
 public:
  double Update(std::int64_t now_us, std::uint64_t count) {
    points_.push_back({now_us, count});
    while (points_.size() > 2 && now_us - points_[1].t_us >= 1'000'000) points_.pop_front();
    const auto& first = points_.front();
    const std::int64_t span = now_us - first.t_us;
    return span > 0 ? static_cast<double>(count - first.count) * 1e6 / static_cast<double>(span)
                    : 0.0;
  }

 private:
  struct Point {
    std::int64_t t_us;
    std::uint64_t count;
  };
  std::deque<Point> points_;
};

void ApplySettings(Session& session, const SettingsOptions& settings) {
  Gyrovane& c = session.control();
  if (settings.gain) c.setINSGain(*settings.gain);
  if (settings.filter) c.setINSFilter(*settings.filter);
  if (settings.rate) c.setINSInterleave(*settings.rate);
}

// Streams from an open session; returns the exit code.
// `source_done` says when the source has nothing more (a replay's end); `on_stop` hears how
// many samples were kept, before the close.
int StreamSamples(Session& session, const StreamOptions& options, SampleWriter* writer,
                  const std::function<bool()>& source_done,
                  const std::function<void(std::uint64_t)>& on_stop) {
  Gyrovane& c = session.control();
  ConsoleHost& host = session.host();
  Clock& clock = host.clock();
  // Samples scrolling past on the same terminal leave no line to redraw.
  const bool samples_on_terminal =
      writer != nullptr && (options.output.empty() || options.output == "-") && StdoutIsTerminal();
  const bool show_status = !options.quiet && StderrIsTerminal() && !samples_on_terminal;

  ApplySettings(session, options.settings);
  if (!options.quiet) {
    PrintLine(fmt::format("{} ({}): {}", link::ToUtf8(c.INSSerialNumber()),
                          session.source().description(),
                          SettingsInWords(c.INSGain(), c.INSFilter(), c.INSInterleave())));
  }

  std::uint64_t samples = 0;
  bool stopping = false;
  std::int64_t start_us = 0;
  host.on_data = [&] {
    if (stopping) return;  // what arrives during the delayed close is not asked for
    ++samples;
    if (writer != nullptr) {
      writer->Row(clock.NowUs() - start_us, samples, c.LatestSample());
    }
    if (options.count != 0 && samples >= options.count) stopping = true;
  };
  session.lost_suffix = [&] { return fmt::format(" after {} samples", samples); };

  RateMeter meter;
  std::int64_t next_status_us = 0;
  auto status = [&] {
    const std::int64_t now = clock.NowUs();
    if (now < next_status_us) return;
    next_status_us = now + kStatusEveryUs;
    ShowStatus(fmt::format("{} samples  {:.0f} samples/s  queue high-water {} bytes  errors {}  {}",
                           samples, meter.Update(now, samples), c.lngMaxQueue, session.errors(),
                           PhaseName(c.phase())));
  };

  start_us = clock.NowUs();
  session.source().MarkStart();
  if (!session.Start()) {
    throw CommandError(kExitFailed, "the stream did not start");
  }
  // A stream of a given length keeps the samples taken in it, so it ends at the first tick by
  // which the one taken at the end can have arrived: that record is still on the line at the
  // end itself, where a virtual clock's tick falls exactly (a real tick comes a little later).
  const std::int64_t deadline =
      options.duration_us > 0 ? start_us + options.duration_us + records::kDataRecordLineUs : 0;
  std::int64_t next_flush_us = 0;
  host.RunUntil([&] {
    if (show_status) status();
    // Readers that follow the output live see it a few times a second; a write per tick
    // would cost more than the stream itself.
    if (writer != nullptr && !clock.IsVirtual() && clock.NowUs() >= next_flush_us) {
      writer->Flush();
      next_flush_us = clock.NowUs() + kFlushEveryUs;
    }
    if (writer != nullptr && writer->error() != 0) stopping = true;
    if (ConsoleHost::Interrupted()) stopping = true;
    if (deadline != 0 && clock.NowUs() >= deadline) stopping = true;
    if (source_done && source_done()) stopping = true;
    return stopping || session.lost();
  });
  stopping = true;
  const std::int64_t end_us = clock.NowUs();
  if (on_stop && !session.lost()) on_stop(samples);
  session.Close();
  ClearStatus();

  if (session.lost()) return kExitSensorLost;
  // A reader that closes the pipe (`| head`) has had enough, like Ctrl-C; any other failed
  // write loses data and fails the command, now that the sensor is closed.
  if (writer != nullptr) writer->Flush();
  const int write_error = writer != nullptr ? writer->error() : 0;
  if (write_error != 0 && write_error != EPIPE) {
    throw CommandError(kExitFailed,
                       fmt::format("cannot write {}: {}; the stream stopped after {} samples",
                                   options.output.empty() ? "the standard output" : options.output,
                                   std::strerror(write_error), samples));
  }
  const int errors = session.errors();
  if (!options.quiet) {
    const double seconds = static_cast<double>(end_us - start_us) / 1e6;
    PrintLine(
        fmt::format("{} samples in {:.1f} s{}{}{}", samples, seconds,
                    session.source().simulated() ? " from the simulated sensor" : "",
                    errors == 0 ? "" : fmt::format(", {} error{}", errors, errors == 1 ? "" : "s"),
                    write_error == EPIPE         ? " (output closed)"
                    : ConsoleHost::Interrupted() ? " (interrupted)"
                                                 : ""));
  }
  return errors == 0 ? kExitOk : kExitStreamErrors;
}

}  // namespace

int RunStream(const StreamOptions& options) {
  auto source = OpenSource(options.source);
  Session session(*source);
  session.Open();
  Output out(options.output);
  auto writer = MakeSampleWriter(options.format, out.file());
  const int code = StreamSamples(session, options, writer.get(), nullptr, nullptr);
  out.Finish();
  return code;
}

namespace {

// Another source's sensor and clock behind a different link (a recording one).
class RelinkedSource final : public SensorSource {
 public:
  RelinkedSource(SensorSource& inner, link::Link& link) : inner_(inner), link_(link) {}
  link::Link& link() override { return link_; }
  Clock& clock() override { return inner_.clock(); }
  std::string serial() const override { return inner_.serial(); }
  std::string description() const override { return inner_.description(); }
  bool simulated() const override { return inner_.simulated(); }
  void MarkStart() override { inner_.MarkStart(); }
  void BeforeTick() override { inner_.BeforeTick(); }
  std::string WhyOpenFailed() override { return inner_.WhyOpenFailed(); }

 private:
  SensorSource& inner_;
  link::Link& link_;
};

}  // namespace

int RunRecord(const std::string& capture_path, const StreamOptions& options) {
  auto source = OpenSource(options.source);
  std::ofstream capture(capture_path, std::ios::binary | std::ios::trunc);
  if (!capture) {
    throw CommandError(kExitFailed,
                       fmt::format("cannot write {}: {}", capture_path, std::strerror(errno)));
  }
  capture::Capture meta;
  meta.simulated = source->simulated();
  meta.source = source->description();
  capture::RecordingLink recorder(source->link(), source->clock(), capture, meta);
  RelinkedSource recorded(*source, recorder);

  std::unique_ptr<Output> out;
  std::unique_ptr<SampleWriter> writer;
  if (!options.output.empty()) {
    out = std::make_unique<Output>(options.output);
    writer = MakeSampleWriter(options.format, out->file());
  }
  int code = kExitOk;
  {
    Session session(recorded);
    try {
      session.Open();
    } catch (const CommandError&) {
      // Nothing was captured: leave no file that looks like a capture.
      capture.close();
      std::error_code ignored;
      std::filesystem::remove(capture_path, ignored);
      throw;
    }
    code = StreamSamples(session, options, writer.get(), nullptr,
                         [&](std::uint64_t samples) { recorder.NoteStop(samples); });
  }
  capture.flush();
  if (!capture) throw CommandError(kExitFailed, fmt::format("cannot write {}", capture_path));
  if (out) out->Finish();
  return code;
}

namespace {

// On a virtual clock by default, so a replay is instant; on the steady clock at the recorded
// pace, for a demonstration or for a program that reads the output as it would a live stream.
class ReplaySource final : public SensorSource {
 public:
  ReplaySource(capture::Capture capture, std::string path, bool realtime)
      : clock_(realtime ? static_cast<std::unique_ptr<Clock>>(std::make_unique<SteadyClock>())
                        : std::make_unique<VirtualClock>()),
        link_(std::move(capture), *clock_),
        path_(std::move(path)) {}
  link::Link& link() override { return link_; }
  Clock& clock() override { return *clock_; }
  std::string serial() const override { return link_.capture().Serial(); }
  std::string description() const override {
    const std::string& what = link_.capture().source;
    return fmt::format("replay of {}{}", path_, what.empty() ? "" : ", " + what);
  }
  bool simulated() const override { return link_.capture().simulated; }
  capture::ReplayLink& replay() { return link_; }

 private:
  std::unique_ptr<Clock> clock_;
  capture::ReplayLink link_;
  std::string path_;
};

}  // namespace

int RunReplay(const std::string& capture_path, const StreamOptions& given, bool realtime) {
  std::ifstream in(capture_path, std::ios::binary);
  if (!in) {
    throw CommandError(kExitFailed,
                       fmt::format("cannot read {}: {}", capture_path, std::strerror(errno)));
  }
  std::string why;
  auto capture = capture::ReadCapture(in, &why);
  if (!capture) throw CommandError(kExitFailed, fmt::format("{}: {}", capture_path, why));
  ReplaySource source(std::move(*capture), capture_path, realtime);

  StreamOptions options = given;
  // The settings the recorded host chose, so the replay shows them too.
  for (const std::string& command : source.replay().SettingCommands()) {
    const protocol::Setting* setting = protocol::SettingOf(command[0]);
    const std::int32_t value = command[1] - '0';
    if (setting == &protocol::kGain) options.settings.gain = value;
    if (setting == &protocol::kFilter) options.settings.filter = value;
    if (setting == &protocol::kRate) options.settings.rate = value;
  }
  if (options.count == 0) options.count = source.replay().StopCount().value_or(0);

  Session session(source);
  session.Open();
  Output out(options.output);
  auto writer = MakeSampleWriter(options.format, out.file());
  const int code = StreamSamples(
      session, options, writer.get(), [&] { return source.replay().AtStop(); }, nullptr);
  out.Finish();
  return code;
}

}  // namespace gyrovane::cli
