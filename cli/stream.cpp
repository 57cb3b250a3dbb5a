// The stream: settings, start, samples to a writer until a limit, Ctrl-C (or SIGTERM, SIGHUP)
// or the sensor's end, then the delayed close. Live, recorded and replayed streams all run
// through one StreamRun, and all stamp their samples through the sensor layer's stamper.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "capture/recording_link.h"
#include "capture/replay_link.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/session.h"
#include "cli/stream_end.h"
#include "cli/through_daemon.h"
#include "cli/toolkit_names.h"
#include "control/records.h"
#include "link/text.h"
#include "sensor/capture_source.h"
#include "sensor/rate_meter.h"
#include "sensor/stamper.h"
#include "sensor/temporary_folder.h"
#include "sensor/words.h"

namespace gyrovane::cli {

namespace {

constexpr std::int64_t kStatusEveryUs = 250'000;
constexpr std::int64_t kFlushEveryUs = 200'000;

WriterOptions WriterOptionsOf(const StreamOptions& o) {
  return {o.format, o.time, o.metadata, o.compression, o.profile};
}

sensor::RecordedRequest RequestOf(const SettingsOptions& settings) {
  return {settings.gain, settings.filter, settings.rate, std::nullopt};
}

// What a stream hands to whoever runs it, besides its samples: `source_done` says when the
// source has nothing more (a replay's end); `on_stop` hears how many samples were kept, before
// the close; `flush` runs when the output is flushed.
struct StreamHooks {
  std::function<bool()> source_done;
  std::function<void(std::uint64_t)> on_stop;
  std::function<void()> flush;
};

// One stream from an open session to its end, in named steps; Run returns the exit code.
class StreamRun {
 public:
  StreamRun(Session& session, const StreamOptions& options, SampleWriter* writer, StreamHooks hooks)
      : session_(session),
        c_(session.control()),
        source_(session.source()),
        clock_(session.host().clock()),
        options_(options),
        writer_(writer),
        hooks_(std::move(hooks)),
        // Samples scrolling past on the same terminal leave no line to redraw.
        show_status_(!options.quiet && StderrIsTerminal() &&
                     !(writer != nullptr && (options.output.empty() || options.output == "-") &&
                       StdoutIsTerminal())),
        // A reader at the other end of a pipe or on a terminal follows the samples as they
        // come: they go to it at every tick that brought some, where a file's are written a
        // few times a second.
        flush_each_tick_(writer != nullptr && (options.output.empty() || options.output == "-") &&
                         StdoutIsFollowed()) {}

  int Run() {
    sensor::ApplySettings(c_, RequestOf(options_.settings));
    Announce();
    Hook();
    Start();
    session_.host().RunUntil([this] { return Tick(); });
    return Finish();
  }

 private:
  void Announce() {
    if (options_.quiet) return;
    PrintLine(
        fmt::format("{} ({}): {}", link::ToUtf8(c_.INSSerialNumber()), source_.description(),
                    sensor::SettingsInWords(c_.INSGain(), c_.INSFilter(), c_.INSInterleave())));
  }

  void Hook() {
    sensor::TickHost& host = session_.host();
    host.on_data = [this] {
      if (stopping_) return;  // what arrives during the delayed close is not asked for
      ++samples_;
      stamper_.Add(c_.LatestSample());
      if (options_.count != 0 && samples_ >= options_.count) stopping_ = true;
    };
    // A tick reads once: its samples arrived together, and a record the read cut in two tells
    // when it was being sent.
    host.after_tick = [this] {
      if (stamper_.unreported() == 0) return;
      const std::int64_t arrival_us = source_.ReadTimeUs();
      stamper_.Arrived(arrival_us, records::PartialDataBytes(c_.PendingReceive()), stamped_, gaps_);
      const bool wrote = !stamped_.empty();
      Write();
      if (wrote && flush_each_tick_) writer_->Flush();
    };
    session_.layer().lost_suffix = [this] { return fmt::format(" after {} samples", samples_); };
    // Files with a place for the control's errors (MCAP's events) get them as they come.
    host.on_error = [this, inner = std::move(host.on_error)](std::int32_t number) {
      if (inner) inner(number);
      if (writer_ != nullptr && number != 0) {
        // "the sensor reported its error 5 (error 105)": the number goes beside the words.
        writer_->Error(source_.ReadTimeUs() - start_us_, number, sensor::ErrorInWords(number));
      }
    };
  }

  void Start() {
    started_us_ = clock_.NowUs();
    stamper_.Start(c_.INSInterleave());
    if (!session_.Start()) throw CommandError(kExitFailed, "the stream did not start");
    start_us_ = source_.StartTimeUs();
    // A stream of a given length keeps the samples taken in it, so it ends at the first tick by
    // which the one taken at the end can have arrived: that record is still on the line at the
    // end itself, where a virtual clock's tick falls exactly (a real tick comes a little later).
    if (options_.duration_us > 0) {
      deadline_us_ = started_us_ + options_.duration_us + records::kDataRecordLineUs;
    }
  }

  // The file's metadata goes out with the first sample, or at the end of a stream that had none:
  // the real-time clock is read there, once.
  void Begin() {
    if (begun_) return;
    begun_ = true;
    utc_start_us_ = source_.UtcOfUs(start_us_);
    if (writer_ != nullptr) writer_->Begin(MetadataOf());
  }

  FileMetadata MetadataOf() const {
    FileMetadata meta;
    meta.serial = link::ToUtf8(c_.INSSerialNumber());
    meta.source = source_.description();
    meta.simulated = source_.simulated();
    meta.gain = c_.INSGain();
    meta.filter = c_.INSFilter();
    meta.rate = c_.INSInterleave();
    for (const Gyrovane::PublicField& f : Gyrovane::CalibrationFields()) {
      meta.calibration.emplace_back(link::ToUtf8(f.name), c_.*f.field);
    }
    meta.utc_start_us = utc_start_us_;
    return meta;
  }

  std::int64_t OnFileLine(std::int64_t t_us) const {
    return options_.time == TimeFormat::Utc ? *utc_start_us_ + (t_us - start_us_)
                                            : t_us - start_us_;
  }

  // The samples stamped so far, and the gaps in front of them, to the writer.
  void Write() {
    if (stamped_.empty()) return;
    Begin();
    std::size_t next_gap = 0;
    for (const sensor::StampedSample& s : stamped_) {
      for (; next_gap < gaps_.size() && gaps_[next_gap].before <= s.number; ++next_gap) {
        ReportGap(gaps_[next_gap], start_us_, counts_, writer_);
      }
      if (writer_ != nullptr) {
        writer_->Row(OnFileLine(s.time_us), OnFileLine(s.arrival_us), s.number, s.values);
      }
    }
    stamped_.clear();
    gaps_.clear();
  }

  void ShowStatusLine(std::int64_t now) {
    if (now < next_status_us_) return;
    next_status_us_ = now + kStatusEveryUs;
    ShowStatus(fmt::format("{} samples  {:.0f} samples/s  queue high-water {} bytes  errors {}  {}",
                           samples_, meter_.Update(now, samples_), c_.lngMaxQueue,
                           session_.errors(), PhaseName(c_.phase())));
  }

  // Readers that follow the output live see it a few times a second, and a run that is killed
  // loses at most the last flush period; a write per tick would cost more than the stream itself.
  void FlushNowAndThen(std::int64_t now) {
    if (clock_.IsVirtual() || now < next_flush_us_) return;
    FlushOutputs();
    next_flush_us_ = now + kFlushEveryUs;
  }

  void FlushOutputs() {
    if (writer_ != nullptr) writer_->Flush();
    if (hooks_.flush) hooks_.flush();
  }

  // Asked before every tick: true once the stream is to end.
  bool Tick() {
    const std::int64_t now = clock_.NowUs();
    if (show_status_) ShowStatusLine(now);
    FlushNowAndThen(now);
    if (writer_ != nullptr && writer_->error() != 0) stopping_ = true;
    if (Interrupted()) stopping_ = true;
    if (deadline_us_ != 0 && now >= deadline_us_) stopping_ = true;
    if (hooks_.source_done && hooks_.source_done()) stopping_ = true;
    return stopping_ || session_.lost();
  }

  int Finish() {
    stopping_ = true;
    const std::int64_t end_us = clock_.NowUs();
    if (hooks_.on_stop && !session_.lost()) hooks_.on_stop(samples_);
    session_.Close();
    stamper_.Flush(stamped_, gaps_);
    Write();
    ClearStatus();
    Begin();

    // A reader that closes the pipe (`| head`) has had enough, like Ctrl-C; any other failed
    // write loses data and fails the command, now that the sensor is closed.
    if (writer_ != nullptr) writer_->End();
    FlushOutputs();
    if (session_.lost()) return kExitSensorLost;
    const int write_error = writer_ != nullptr ? writer_->error() : 0;
    FailOnWriteError(write_error, options_.output, samples_);
    if (!options_.quiet) {
      PrintLine(StreamSummary({samples_, session_.errors(), counts_.gaps, counts_.missing},
                              static_cast<double>(end_us - started_us_) / 1e6, "",
                              source_.simulated() ? " from the simulated sensor" : "", write_error,
                              InterruptedBy()));
    }
    return session_.errors() == 0 ? kExitOk : kExitStreamErrors;
  }

  Session& session_;
  Gyrovane& c_;
  sensor::Source& source_;
  Clock& clock_;
  const StreamOptions& options_;
  SampleWriter* writer_;
  StreamHooks hooks_;
  const bool show_status_;
  const bool flush_each_tick_;

  std::uint64_t samples_ = 0;
  bool stopping_ = false;
  sensor::SampleStamper stamper_;
  std::vector<sensor::StampedSample> stamped_;
  std::vector<sensor::Gap> gaps_;
  std::int64_t started_us_ = 0;  // on the clock
  std::int64_t start_us_ = 0;    // on the source's time line
  std::int64_t deadline_us_ = 0;
  std::optional<std::int64_t> utc_start_us_;
  bool begun_ = false;
  StreamCounts counts_;  // its gaps
  sensor::RateMeter meter_;
  std::int64_t next_status_us_ = 0;
  std::int64_t next_flush_us_ = 0;
};

}  // namespace

int RunStream(const StreamOptions& options) {
  if (DaemonRoutePtr route = RouteFor(options.source))
    return RunStreamThroughDaemon(*route, options);
  auto source = OpenSource(options.source);
  Session session(*source);
  session.Open();
  OutputFile out(options.output);
  auto writer = MakeSampleWriter(WriterOptionsOf(options), out.file());
  const int code = StreamRun(session, options, writer.get(), {}).Run();
  out.Finish();
  return code;
}

namespace {}  // namespace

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
  if (DaemonRoutePtr route = RouteFor(options.source)) {
    return RunRecordThroughDaemon(*route, capture_path, options);
  }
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
  sensor::RecordedSource recorded(*source, recorder);

  std::unique_ptr<OutputFile> out;
  std::unique_ptr<SampleWriter> writer;
  if (!options.output.empty()) {
    out = std::make_unique<OutputFile>(options.output);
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
    code = StreamRun(session, options, writer.get(),
                     {nullptr, [&](std::uint64_t samples) { recorder.NoteStop(samples); },
                      [&] { recorder.Flush(); }})
               .Run();
  }
  if (!recorder.Flush())
    throw CommandError(kExitFailed, fmt::format("cannot write {}", capture_path));
  if (out) out->Finish();
  return code;
}

namespace {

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
  sensor::ReplaySource source(std::make_unique<capture::CaptureReader>(OpenCapture(capture_path)),
                              capture_path, realtime);
  if (given.time == TimeFormat::Utc && !source.replay().UtcReading()) {
    throw CommandError(kExitFailed, fmt::format("--time utc: {} holds no reading of the real-time "
                                                "clock (recorded before gyrovane kept one)",
                                                capture_path));
  }

  StreamOptions options = given;
  // The settings the recorded host chose, so the replay shows them too, and its stop.
  const sensor::RecordedRequest recorded = sensor::RecordedRequestOf(source.replay());
  if (recorded.gain) options.settings.gain = recorded.gain;
  if (recorded.filter) options.settings.filter = recorded.filter;
  if (recorded.rate) options.settings.rate = recorded.rate;
  if (options.count == 0) options.count = recorded.stop_count.value_or(0);

  Session session(source);
  session.Open();
  OutputFile out(options.output);
  auto writer = MakeSampleWriter(WriterOptionsOf(options), out.file());
  const int code = StreamRun(session, options, writer.get(),
                             {[&] { return source.replay().AtStop(); }, nullptr, nullptr})
                       .Run();
  out.Finish();
  return code;
}

std::string ReplayToCsv(const std::string& text, const std::string& name) {
  // Through files of its own, as replay reads and writes them.
  // A folder that cannot be made fails the command like any file that cannot be written.
  std::optional<sensor::TemporaryFolder> made;
  try {
    made.emplace(fmt::format("replay {}", name));
  } catch (const std::runtime_error& e) {
    throw CommandError(kExitFailed, e.what());
  }
  const sensor::TemporaryFolder& folder = *made;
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
