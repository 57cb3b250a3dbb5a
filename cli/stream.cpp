// The stream: settings, start, samples to a writer until a limit, Ctrl-C (or SIGTERM, SIGHUP)
// or the sensor's end, then the delayed close. Live, recorded and replayed streams all run
// through StreamSamples, and all stamp their samples through the sample-time estimator.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
#include "cli/files.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "cli/words.h"
#include "control/records.h"
#include "link/text.h"
#include "timing/sample_clock.h"

namespace gyrovane::cli {

namespace {

constexpr std::int64_t kStatusEveryUs = 250'000;
constexpr std::int64_t kFlushEveryUs = 200'000;
constexpr std::size_t kOutputBuffer = 256 * 1024;

// The output file, or stdout.
class Output {
 public:
  explicit Output(const std::string& path) {
    if (path.empty() || path == "-") {
      file_ = stdout;
      // Redirected to a file or a pipe, the standard output is written in whole lines too; on a
      // terminal it stays line-buffered.
      if (!StdoutIsTerminal()) std::setvbuf(file_, nullptr, _IOFBF, kOutputBuffer);
      return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
      throw CommandError(kExitFailed,
                         fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
    owned_ = true;
    path_ = path;
    // Large enough that only the stream's own flushes, a few times a second, write to the file:
    // each hands over whole lines, so a run that is killed leaves no line cut short.
    std::setvbuf(file_, nullptr, _IOFBF, kOutputBuffer);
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

WriterOptions WriterOptionsOf(const StreamOptions& o) {
  return {o.format, o.time, o.metadata};
}

void ApplySettings(Session& session, const SettingsOptions& settings) {
  Gyrovane& c = session.control();
  if (settings.gain) c.setINSGain(*settings.gain);
  if (settings.filter) c.setINSFilter(*settings.filter);
  if (settings.rate) c.setINSInterleave(*settings.rate);
}

FileMetadata MetadataOf(Session& session, std::optional<std::int64_t> utc_start_us) {
  const Gyrovane& c = session.control();
  FileMetadata meta;
  meta.serial = link::ToUtf8(c.INSSerialNumber());
  meta.source = session.source().description();
  meta.simulated = session.source().simulated();
  meta.gain = c.INSGain();
  meta.filter = c.INSFilter();
  meta.rate = c.INSInterleave();
  for (const Gyrovane::PublicField& f : Gyrovane::CalibrationFields()) {
    meta.calibration.emplace_back(link::ToUtf8(f.name), c.*f.field);
  }
  meta.utc_start_us = utc_start_us;
  return meta;
}

// Streams from an open session; returns the exit code.
// `source_done` says when the source has nothing more (a replay's end); `on_stop` hears how
// many samples were kept, before the close; `flush` runs when the output is flushed.
int StreamSamples(Session& session, const StreamOptions& options, SampleWriter* writer,
                  const std::function<bool()>& source_done,
                  const std::function<void(std::uint64_t)>& on_stop,
                  const std::function<void()>& flush = nullptr) {
  Gyrovane& c = session.control();
  ConsoleHost& host = session.host();
  SensorSource& source = session.source();
  Clock& clock = host.clock();
  // Samples scrolling past on the same terminal leave no line to redraw.
  const bool samples_on_terminal =
      writer != nullptr && (options.output.empty() || options.output == "-") && StdoutIsTerminal();
  const bool show_status = !options.quiet && StderrIsTerminal() && !samples_on_terminal;

  ApplySettings(session, options.settings);
  if (!options.quiet) {
    PrintLine(fmt::format("{} ({}): {}", link::ToUtf8(c.INSSerialNumber()), source.description(),
                          SettingsInWords(c.INSGain(), c.INSFilter(), c.INSInterleave())));
  }

  std::uint64_t samples = 0;
  bool stopping = false;
  // The samples of this tick's read, until the estimator gives them their times and numbers.
  std::vector<records::Sample> untimed;
  timing::SampleClock sample_clock;
  std::vector<timing::SampleTime> times;
  std::int64_t start_us = 0;  // on the source's time line
  std::optional<std::int64_t> utc_start_us;
  bool begun = false;
  std::uint64_t gaps = 0, missing = 0;
  const auto begin = [&] {
    if (begun) return;
    begun = true;
    // The real-time clock is read here, once: at the first sample, or at the end of a stream
    // that had none.
    utc_start_us = source.UtcOfUs(start_us);
    if (writer != nullptr) writer->Begin(MetadataOf(session, utc_start_us));
  };
  const auto stamp = [&](std::int64_t t_us) {
    return options.time == TimeFormat::Utc ? *utc_start_us + (t_us - start_us) : t_us - start_us;
  };

  host.on_data = [&] {
    if (stopping) return;  // what arrives during the delayed close is not asked for
    ++samples;
    untimed.push_back(c.LatestSample());
    if (options.count != 0 && samples >= options.count) stopping = true;
  };
  // A tick reads once: its samples arrived together, and a record the read cut in two tells
  // when it was being sent.
  host.after_tick = [&] {
    if (untimed.empty()) return;
    const std::uint32_t partial = records::PartialDataBytes(c.PendingReceive());
    const std::int64_t arrival_us = source.ReadTimeUs();
    sample_clock.Arrived(arrival_us, static_cast<std::uint32_t>(untimed.size()), partial, times);
    begin();
    // Without a hold the estimator times every record in the call that reports it. A sample's
    // number is the estimator's, which counts the records lost too, from 1.
    for (std::size_t i = 0; i < times.size() && i < untimed.size(); ++i) {
      const timing::SampleTime& t = times[i];
      const std::uint64_t number = t.number + 1;
      if (t.missing > 0) {
        ++gaps;
        missing += t.missing;
        PrintLine(fmt::format("gap: {} record{} lost before sample {} (time_s {:.3f})", t.missing,
                              t.missing == 1 ? "" : "s", number,
                              static_cast<double>(t.time_us - start_us) / 1e6));
        if (writer != nullptr) writer->Gap(number, t.missing);
      }
      if (writer != nullptr) {
        writer->Row(stamp(t.time_us), stamp(arrival_us), number, untimed[i]);
      }
    }
    times.clear();
    untimed.clear();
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

  const std::int64_t started_us = clock.NowUs();
  sample_clock.Start(timing::SampleClock::NominalPeriodUs(c.INSInterleave()), times);
  source.MarkStart();
  if (!session.Start()) {
    throw CommandError(kExitFailed, "the stream did not start");
  }
  start_us = source.StartTimeUs();
  // A stream of a given length keeps the samples taken in it, so it ends at the first tick by
  // which the one taken at the end can have arrived: that record is still on the line at the
  // end itself, where a virtual clock's tick falls exactly (a real tick comes a little later).
  const std::int64_t deadline =
      options.duration_us > 0 ? started_us + options.duration_us + records::kDataRecordLineUs : 0;
  std::int64_t next_flush_us = 0;
  host.RunUntil([&] {
    if (show_status) status();
    // Readers that follow the output live see it a few times a second, and a run that is
    // killed loses at most the last flush period; a write per tick would cost more than the
    // stream itself.
    if (!clock.IsVirtual() && clock.NowUs() >= next_flush_us) {
      if (writer != nullptr) writer->Flush();
      if (flush) flush();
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
  begin();

  // A reader that closes the pipe (`| head`) has had enough, like Ctrl-C; any other failed
  // write loses data and fails the command, now that the sensor is closed.
  if (writer != nullptr) writer->Flush();
  if (flush) flush();
  if (session.lost()) return kExitSensorLost;
  const int write_error = writer != nullptr ? writer->error() : 0;
  if (write_error != 0 && write_error != EPIPE) {
    throw CommandError(kExitFailed,
                       fmt::format("cannot write {}: {}; the stream stopped after {} samples",
                                   options.output.empty() ? "the standard output" : options.output,
                                   std::strerror(write_error), samples));
  }
  const int errors = session.errors();
  if (!options.quiet) {
    const double seconds = static_cast<double>(end_us - started_us) / 1e6;
    const std::string how = ConsoleHost::InterruptedBy();
    PrintLine(
        fmt::format("{} samples in {:.1f} s{}{}{}{}", samples, seconds,
                    source.simulated() ? " from the simulated sensor" : "",
                    errors == 0 ? "" : fmt::format(", {} error{}", errors, errors == 1 ? "" : "s"),
                    gaps == 0 ? ""
                              : fmt::format(", {} gap{} ({} record{} lost)", gaps,
                                            gaps == 1 ? "" : "s", missing, missing == 1 ? "" : "s"),
                    write_error == EPIPE ? " (output closed)"
                    : how.empty()        ? ""
                                         : " (" + how + ")"));
  }
  return errors == 0 ? kExitOk : kExitStreamErrors;
}

}  // namespace

int RunStream(const StreamOptions& options) {
  auto source = OpenSource(options.source);
  Session session(*source);
  session.Open();
  Output out(options.output);
  auto writer = MakeSampleWriter(WriterOptionsOf(options), out.file());
  const int code = StreamSamples(session, options, writer.get(), nullptr, nullptr);
  out.Finish();
  return code;
}

namespace {

// Another source's sensor and clock behind a recording link, stamping samples on the capture's
// time line as a replay of it will.
class RecordedSource final : public SensorSource {
 public:
  RecordedSource(SensorSource& inner, capture::RecordingLink& link) : inner_(inner), link_(link) {}
  link::Link& link() override { return link_; }
  std::int64_t ReadTimeUs() override { return link_.last_read_us(); }
  std::int64_t StartTimeUs() override { return link_.last_write_us(); }
  // The real-time clock's reading goes into the capture, for the replay's UTC times.
  std::optional<std::int64_t> UtcOfUs(std::int64_t t_us) override {
    if (!utc_offset_us_) {
      const std::int64_t utc = clock().UtcNowUs();
      utc_offset_us_ = utc - link_.NoteUtc(utc);
    }
    return t_us + *utc_offset_us_;
  }
  Clock& clock() override { return inner_.clock(); }
  std::string serial() const override { return inner_.serial(); }
  std::string description() const override { return inner_.description(); }
  bool simulated() const override { return inner_.simulated(); }
  void MarkStart() override { inner_.MarkStart(); }
  void BeforeTick() override { inner_.BeforeTick(); }
  std::string WhyOpenFailed() override { return inner_.WhyOpenFailed(); }

 private:
  SensorSource& inner_;
  capture::RecordingLink& link_;
};

}  // namespace

namespace {

// A capture and the samples written beside it must be two files, or one would overwrite the
// other as it is written (record) or before it is read (replay).
void CheckTwoFiles(const std::string& capture_path, const StreamOptions& options) {
  if (options.output.empty() || options.output == "-") return;
  if (SameFile(capture_path, options.output)) {
    throw CommandError(kExitUsage, fmt::format("{} is both the capture and --output {}: write the "
                                               "samples to another file",
                                               capture_path, options.output));
  }
}

}  // namespace

int RunRecord(const std::string& capture_path, const StreamOptions& options) {
  CheckTwoFiles(capture_path, options);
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
  RecordedSource recorded(*source, recorder);

  std::unique_ptr<Output> out;
  std::unique_ptr<SampleWriter> writer;
  if (!options.output.empty()) {
    out = std::make_unique<Output>(options.output);
    writer = MakeSampleWriter(WriterOptionsOf(options), out->file());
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
    code = StreamSamples(
        session, options, writer.get(), nullptr,
        [&](std::uint64_t samples) { recorder.NoteStop(samples); }, [&] { recorder.Flush(); });
  }
  if (!recorder.Flush())
    throw CommandError(kExitFailed, fmt::format("cannot write {}", capture_path));
  if (out) out->Finish();
  return code;
}

namespace {

// On a virtual clock by default, so a replay is instant; on the steady clock at the recorded
// pace, for a demonstration or for a program that reads the output as it would a live stream.
class ReplaySource final : public SensorSource {
 public:
  ReplaySource(std::unique_ptr<capture::CaptureReader> reader, std::string path, bool realtime)
      : clock_(realtime ? static_cast<std::unique_ptr<Clock>>(std::make_unique<SteadyClock>())
                        : std::make_unique<VirtualClock>()),
        link_(std::move(reader), *clock_),
        path_(std::move(path)),
        serial_(link_.Serial()) {}
  link::Link& link() override { return link_; }
  Clock& clock() override { return *clock_; }
  std::string serial() const override { return serial_; }
  std::string description() const override {
    const std::string& what = link_.source();
    return fmt::format("replay of {}{}", path_, what.empty() ? "" : ", " + what);
  }
  bool simulated() const override { return link_.simulated(); }
  std::int64_t ReadTimeUs() override { return link_.LastReadTimeUs(); }
  std::int64_t StartTimeUs() override {
    return link_.StartTimeUs().value_or(link_.LastReadTimeUs());
  }
  std::optional<std::int64_t> UtcOfUs(std::int64_t t_us) override {
    const auto reading = link_.UtcReading();
    if (!reading) return std::nullopt;
    return t_us + (reading->second - reading->first);
  }
  capture::ReplayLink& replay() { return link_; }

 private:
  std::unique_ptr<Clock> clock_;
  capture::ReplayLink link_;
  std::string path_;
  std::string serial_;
};

std::unique_ptr<std::ifstream> OpenCapture(const std::string& path) {
  // A stream opens a directory without complaint and then reads nothing from it.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw CommandError(kExitFailed, fmt::format("cannot read {}: {}", path, std::strerror(EISDIR)));
  }
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) {
    throw CommandError(kExitFailed, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  return in;
}

}  // namespace

int RunReplay(const std::string& capture_path, const StreamOptions& given, bool realtime) {
  CheckTwoFiles(capture_path, given);
  // A malformed capture is refused before anything is written: one pass reads it through
  // without keeping it, and the replay then reads it again as it plays.
  {
    auto in = OpenCapture(capture_path);
    capture::CaptureReader check(*in);
    capture::CaptureEvent e;
    while (check.Next(&e)) {
    }
    if (!check.error().empty()) {
      throw CommandError(kExitFailed, fmt::format("{}: {}", capture_path, check.error()));
    }
    if (check.torn()) {
      PrintLine(
          fmt::format("{}: its last line is cut short (a recording that was killed); "
                      "replaying what comes before it",
                      capture_path));
    }
  }
  ReplaySource source(std::make_unique<capture::CaptureReader>(OpenCapture(capture_path)),
                      capture_path, realtime);
  if (given.time == TimeFormat::Utc && !source.replay().UtcReading()) {
    throw CommandError(kExitFailed, fmt::format("--time utc: {} holds no reading of the real-time "
                                                "clock (recorded before gyrovane kept one)",
                                                capture_path));
  }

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
  auto writer = MakeSampleWriter(WriterOptionsOf(options), out.file());
  const int code = StreamSamples(
      session, options, writer.get(), [&] { return source.replay().AtStop(); }, nullptr);
  out.Finish();
  return code;
}

std::string ReplayToCsv(const std::string& text, const std::string& name) {
  // Through files of its own, as replay reads and writes them.
  const TemporaryFolder folder(fmt::format("replay {}", name));
  const std::string capture = (folder.path() / "in.capture").string();
  const std::string csv = (folder.path() / "out.csv").string();
  WriteWholeFile(capture, text);
  StreamOptions options;
  options.output = csv;
  options.quiet = true;
  RunReplay(capture, options, false);
  return ReadWholeFile(csv);
}

}  // namespace gyrovane::cli
