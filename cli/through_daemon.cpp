/*
 * Carries out stream, record, info, params and list through a sensor that a daemon holds. RouteFor
 * finds the sensor and returns a route that owns it; the Run functions borrow that route.
 * Streaming and recording share DaemonStream, which applies settings, starts the sensor and hands
 * each batch of samples to a writer; a recording also hooks on_kept to bring its capture up to the
 * same point. A sensor failure caught here becomes a CommandError, except in the listing, which
 * prints it.
 */
#include "cli/through_daemon.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include "cli/files.h"
#include "cli/sample_writer.h"
#include "cli/stream_end.h"
#include "cli/toolkit_names.h"
#include "sensor/words.h"
#ifdef GYROVANE_REMOTE
#include "remote/daemon_capture.h"
#include "remote/remote_sensor.h"
#endif

namespace gyrovane::cli {

#ifdef GYROVANE_REMOTE

class DaemonRoute {
 public:
  explicit DaemonRoute(std::unique_ptr<remote::RemoteSensor> s) : sensor(std::move(s)) {}
  std::unique_ptr<remote::RemoteSensor> sensor;
};

// The header only declares DaemonRoute, so a plain unique_ptr could not delete it in other
// sources; this deleter runs where the type is complete.
void DaemonRouteDeleter::operator()(DaemonRoute* route) const {
  delete route;
}

namespace {

constexpr auto kTakeWait = std::chrono::milliseconds(100);
constexpr std::int64_t kFlushEveryUs = 200'000;

[[noreturn]] void Fail(const sensor::Failure& failure) {
  throw CommandError(ExitCodeOf(failure.kind()), failure.what());
}

// One stream through the daemon, to a writer (and, recording, to a capture), until a limit,
// Ctrl-C or the stream's end.
class DaemonStream {
 public:
  // Keeps references to the sensor and the options and a bare pointer to the writer, so all three
  // must outlive the stream. With a null writer, samples are still counted and on_kept still
  // called.
  DaemonStream(remote::RemoteSensor& sensor, const StreamOptions& options, SampleWriter* writer)
      : sensor_(sensor), options_(options), writer_(writer) {}

  // Called with the samples kept so far and the arrival of the last one, after each take.
  std::function<void(std::uint64_t, std::int64_t)> on_kept;

  // Settings go out before Info() is read, so the line printed shows what the sensor reports after
  // the change. before_start is called between Start() and the reading of the clock, so the time
  // it takes is not in the summary's seconds.
  int Run(const std::function<void()>& before_start = {}) {
    try {
      const auto& s = options_.settings;
      if (s.gain || s.filter || s.rate) sensor_.Set(s.gain, s.filter, s.rate);
      const sensor::SensorInfo info = sensor_.Info();
      if (!options_.quiet) {
        PrintLine(fmt::format("{} ({}): {}", info.serial, sensor_.description(),
                              sensor::SettingsInWords(info.gain, info.filter, info.rate)));
      }
      sensor_.Start();
      if (before_start) before_start();
      started_ = SteadyNowUs();
      // The limit is on the stream's own time, not this program's clock: 2,500,000 us asked for at
      // stream time 0.5 s gives 3.0 s. A duration of 0 leaves it at infinity, which means no
      // limit.
      double until = std::numeric_limits<double>::infinity();
      if (options_.duration_us > 0) {
        until = sensor_.StreamTimeS() + static_cast<double>(options_.duration_us) / 1e6;
      }
      return Loop(until);
    } catch (const sensor::Failure& f) {
      Fail(f);
    }
  }

  std::uint64_t samples() const { return samples_; }

 private:
  static std::int64_t SteadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int Loop(double until) {
    bool stopping = false;
    std::optional<sensor::Ending> ended;
    std::int64_t next_flush = 0;
    while (!stopping) {
      std::size_t want = 4096;
      // With a count of 5000, a full first take of 4096 leaves 904 for the next. The subtraction
      // cannot wrap, because the loop stops once samples_ reaches the count. A count of 0 means no
      // limit.
      if (options_.count != 0) want = std::min<std::uint64_t>(want, options_.count - samples_);
      sensor::Taken t = sensor_.Take(want, 1, until, kTakeWait);
      for (const std::string& n : sensor_.TakeNotices()) PrintLine(n);
      if (t.missed > 0) {
        ++errors_;
        PrintLine(
            fmt::format("the daemon did not send {} samples: this program read them too "
                        "slowly",
                        t.missed));
      }
      // Written before the stop conditions are looked at, so samples that come together with an
      // ending or the time limit are still kept.
      Write(t);
      if (options_.count != 0 && samples_ >= options_.count) stopping = true;
      if (t.until_reached) stopping = true;
      if (t.ending) {
        ended = t.ending;
        stopping = true;
      }
      if (Interrupted()) stopping = true;
      if (writer_ != nullptr && writer_->error() != 0) stopping = true;
      if (SteadyNowUs() >= next_flush) {
        if (writer_ != nullptr) writer_->Flush();
        next_flush = SteadyNowUs() + kFlushEveryUs;
      }
    }
    const std::int64_t end = SteadyNowUs();
    sensor_.Stop();
    // Does nothing if a sample has come; for a stream that got none, it gives the writer its
    // metadata before End().
    Begin();
    if (writer_ != nullptr) writer_->End();
    if (ended) {
      PrintLine(fmt::format("{}; the stream has ended after {} samples", ended->words, samples_));
      return kExitSensorLost;
    }
    const int write_error = writer_ != nullptr ? writer_->error() : 0;
    FailOnWriteError(write_error, options_.output, samples_);
    if (!options_.quiet) {
      PrintLine(
          StreamSummary({samples_, errors_, counts_.gaps, counts_.missing},
                        static_cast<double>(end - started_) / 1e6, " through the gyrovane daemon",
                        sensor_.simulated() ? " from a simulated sensor" : "", write_error, ""));
    }
    // errors_ grows by one for each take that missed samples, however many they were. Gaps
    // reported through ReportGap show in the summary but leave the exit code alone.
    return errors_ == 0 ? kExitOk : kExitStreamErrors;
  }

  // The metadata goes out with the first sample, as a direct stream's does.
  void Begin() {
    // Called for each batch and once more at the end of Loop; only the first call gets through.
    // utc_start_ is read here because OnFileLine needs it for the first row.
    if (begun_) return;
    begun_ = true;
    utc_start_ = sensor_.StreamUtcStartUs();
    if (writer_ == nullptr) return;
    const sensor::SensorInfo info = sensor_.Info();
    FileMetadata meta;
    meta.serial = info.serial;
    meta.source = sensor_.description();
    meta.simulated = sensor_.simulated();
    meta.gain = info.gain;
    meta.filter = info.filter;
    meta.rate = info.rate;
    meta.calibration = info.calibration;
    meta.utc_start_us = utc_start_;
    writer_->Begin(meta);
  }

  // Times count from start_us_: with a start of 1,000,000, a sample at 1,250,000 becomes 250,000,
  // or the UTC start plus 250,000 when UTC is asked for. Without a known UTC start the relative
  // time is used even then.
  std::int64_t OnFileLine(std::int64_t t_us) const {
    return options_.time == TimeFormat::Utc && utc_start_ ? *utc_start_ + (t_us - start_us_)
                                                          : t_us - start_us_;
  }

  void Write(const sensor::Taken& t) {
    if (t.samples.empty()) return;
    start_us_ = t.start_us;
    Begin();
    std::size_t next_gap = 0;
    for (const sensor::StampedSample& s : t.samples) {
      // A gap is reported in front of the first sample whose number reaches its before: with
      // before = 120 and samples 118, 119, 121, it comes just ahead of 121. The index only moves
      // forward, so this relies on ascending order.
      for (; next_gap < t.gaps.size() && t.gaps[next_gap].before <= s.number; ++next_gap) {
        ReportGap(t.gaps[next_gap], start_us_, counts_, writer_);
      }
      if (writer_ != nullptr) {
        writer_->Row(OnFileLine(s.time_us), OnFileLine(s.arrival_us), s.number, s.values);
      }
      ++samples_;
    }
    if (on_kept) on_kept(samples_, t.samples.back().arrival_us);
  }

  remote::RemoteSensor& sensor_;
  const StreamOptions& options_;
  SampleWriter* writer_;
  std::uint64_t samples_ = 0, errors_ = 0;
  StreamCounts counts_;  // its gaps
  std::int64_t started_ = 0;
  std::int64_t start_us_ = 0;
  std::optional<std::int64_t> utc_start_;
  bool begun_ = false;
};

WriterOptions WriterOptionsOf(const StreamOptions& o) {
  return {o.format, o.time, o.metadata, o.compression, o.profile};
}

}  // namespace

DaemonRoutePtr RouteFor(const SourceOptions& options) {
  if (!DaemonMayServe(options)) return nullptr;
  try {
    auto held = remote::RemoteSensor::HeldHere(options.serial, options.simulate);
    if (!held) return nullptr;
    if (options.direct) ThrowHeldByDaemon(held->serial(), held->socket().string());
    return DaemonRoutePtr(new DaemonRoute(std::move(held)));
  } catch (const sensor::Failure& f) {
    Fail(f);
  }
}

int RunStreamThroughDaemon(DaemonRoute& route, const StreamOptions& options) {
  OutputFile out(options.output);
  auto writer = MakeSampleWriter(WriterOptionsOf(options), out.file());
  const int code = DaemonStream(*route.sensor, options, writer.get()).Run();
  out.Finish();
  return code;
}

// The capture is opened and truncated before the stream starts, so a path that cannot be written
// fails early, and an existing file of that name loses its contents even if the sensor fails
// afterwards.
int RunRecordThroughDaemon(DaemonRoute& route, const std::string& capture_path,
                           const StreamOptions& options) {
  remote::RemoteSensor& sensor = *route.sensor;
  std::ofstream capture(capture_path, std::ios::binary | std::ios::trunc);
  if (!capture) {
    throw CommandError(kExitFailed,
                       fmt::format("cannot write {}: {}", capture_path, std::strerror(errno)));
  }
  capture::Capture meta;
  meta.simulated = sensor.simulated();
  meta.source = sensor.description();
  remote::DaemonCapture recording(sensor, capture, meta);

  std::unique_ptr<OutputFile> out;
  std::unique_ptr<SampleWriter> writer;
  if (!options.output.empty()) {
    out = std::make_unique<OutputFile>(options.output);
    writer = MakeSampleWriter(WriterOptionsOf(options), out->file());
  }
  std::uint64_t kept = 0;
  std::int64_t last_arrival = 0;
  DaemonStream stream(sensor, options, writer.get());
  // Runs after each take that brought samples and writes the capture up to the arrival of the last
  // one kept, so that capture and sample file advance together.
  stream.on_kept = [&](std::uint64_t samples, std::int64_t arrival_us) {
    kept = samples;
    last_arrival = arrival_us;
    recording.WriteUntil(arrival_us);
  };
  int code = kExitOk;
  try {
    // Run calls this after starting the sensor. WatchRaw() comes before Restart(), so watching is
    // already on when the restarted stream begins.
    code = stream.Run([&] {
      sensor.WatchRaw();
      sensor.Restart();
    });
  } catch (...) {
    // Closed first because some platforms refuse to remove an open file. Only a capture without
    // samples is deleted, and the error code keeps a failed removal from replacing the exception
    // being rethrown.
    capture.close();
    std::error_code ignored;
    if (kept == 0) std::filesystem::remove(capture_path, ignored);
    throw;
  }
  recording.End(kept, last_arrival);
  capture.flush();
  // A stream's failure bits stay set, so this one test after the flush also catches writes that
  // failed earlier.
  if (!capture) throw CommandError(kExitFailed, fmt::format("cannot write {}", capture_path));
  if (out) out->Finish();
  return code;
}

int RunInfoThroughDaemon(DaemonRoute& route) {
  remote::RemoteSensor& s = *route.sensor;
  try {
    const sensor::SensorInfo info = s.Info();
    fmt::print("sensor       {}{}\n", info.serial,
               s.simulated() ? " (simulated sensor, not real data)" : "");
    fmt::print("through      the gyrovane daemon at {}\n", s.socket().string());
    fmt::print("state        {}{}\n", s.listed().state,
               s.listed().message.empty() ? "" : ": " + s.listed().message);
    fmt::print("settings     {}\n", sensor::SettingsInWords(info.gain, info.filter, info.rate));
    fmt::print("calibration\n");
    for (const auto& [name, value] : info.calibration) fmt::print("  {:<16} {:>6}\n", name, value);
  } catch (const sensor::Failure& f) {
    Fail(f);
  }
  return kExitOk;
}

int RunParamsThroughDaemon(DaemonRoute& route, const std::string& parameters) {
  try {
    route.sensor->SendParameters(parameters);
  } catch (const sensor::Failure& f) {
    throw CommandError(ExitCodeOf(f.kind()), std::string("parameters not sent: ") + f.what());
  }
  fmt::print("parameters sent through the gyrovane daemon at {}; the sensor reported no error\n",
             route.sensor->socket().string());
  return kExitOk;
}

std::vector<DaemonListed> ListThroughDaemon(const SourceOptions& options) {
  std::vector<DaemonListed> out;
  if (options.direct) return out;
  try {
    auto client = remote::DaemonClient::ConnectHere();
    if (!client) return out;
    for (const remote::DaemonSensor& s : client->Devices()) {
      out.push_back({s.serial, s.state,
                     fmt::format("{} (through the gyrovane daemon at {})", s.description,
                                 client->socket().string())});
    }
  } catch (const sensor::Failure& f) {
    // Printed, not thrown, so that the command can still list the sensors it finds without the
    // daemon.
    PrintLine(f.what());
  }
  return out;
}

#else

// Defined only in this source, and RouteFor returns null, so callers have no route to pass to the
// functions below; those exist so that the same callers link in either build.
class DaemonRoute {};
void DaemonRouteDeleter::operator()(DaemonRoute* route) const {
  delete route;
}
DaemonRoutePtr RouteFor(const SourceOptions&) {
  return nullptr;
}
int RunStreamThroughDaemon(DaemonRoute&, const StreamOptions&) {
  return kExitFailed;
}
int RunRecordThroughDaemon(DaemonRoute&, const std::string&, const StreamOptions&) {
  return kExitFailed;
}
int RunInfoThroughDaemon(DaemonRoute&) {
  return kExitFailed;
}
int RunParamsThroughDaemon(DaemonRoute&, const std::string&) {
  return kExitFailed;
}
std::vector<DaemonListed> ListThroughDaemon(const SourceOptions&) {
  return {};
}

#endif

}  // namespace gyrovane::cli
