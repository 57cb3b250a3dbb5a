#include "serve/live_sensor.h"

#include <chrono>
#include <ctime>
#include <limits>

#include "control/gyrovane.h"
#include "sensor/failure.h"
#include "timing/clock.h"

namespace gyrovane::serve {

namespace {

constexpr std::size_t kNoticesKept = 200;
constexpr std::size_t kTakeAtMost = 8192;
// The runner's queue: a second at the line's full rate is far more than a tick brings.
constexpr std::size_t kQueueCapacity = 65536;
constexpr double kEver = std::numeric_limits<double>::infinity();
// How long the daemon's reader waits for a batch: the daemon sends one at least every 40 ms
// while the stream runs, so the pages hear of it as soon as a sensor of this process's.
constexpr std::chrono::milliseconds kDaemonWait{40};

// The page opens the sensor at once and its user starts the stream when they like: the simulated
// sensor's faults count from that start, as the help says, not from the open.
sensor::SourceSpec LiveSpec(sensor::SourceSpec spec) {
  spec.faults_wait_for_stream = true;
  return spec;
}

}  // namespace

LiveSensor::LiveSensor(const sensor::SourceSpec& spec, int frames_per_s)
    : created_us_(SteadyNowUs()), beat_(frames_per_s) {
  runner_ = std::make_unique<sensor::Runner>(
      sensor::OpenSource(LiveSpec(spec)), kQueueCapacity,
      [this](link::Link& inner, Clock& clock) -> link::Link& {
        return capture_.emplace(inner, clock);
      },
      // At each of the sensor thread's ticks, on that thread: a reader thread of its own would
      // wake as often, and each wake costs more than the samples it moves.
      [this] { HandOver(runner_->Take(kTakeAtMost, 1, kEver, std::chrono::milliseconds(0))); });
  sensor_ = runner_.get();
}

LiveSensor::LiveSensor(std::unique_ptr<remote::RemoteSensor> remote, int frames_per_s)
    : created_us_(SteadyNowUs()), beat_(frames_per_s), remote_(std::move(remote)) {
  sensor_ = remote_.get();
  reader_ = std::thread([this] { ReadFromDaemon(); });
}

LiveSensor::~LiveSensor() {
  if (runner_) {
    // The sensor's thread closes the sensor, through the delayed close of a running stream; the
    // captures' folder goes with this object.
    runner_->Close();
    return;
  }
  quit_ = true;
  if (reader_.joinable()) reader_.join();
  try {
    if (daemon_capture_) EndDaemonCapture(nullptr);
    remote_->Close();
  } catch (const std::exception&) {
    // The daemon is gone: there is nothing left to end.
  }
}

void LiveSensor::ReadFromDaemon() {
  while (!quit_) {
    bool idle = false;
    {
      std::lock_guard feed(feed_mutex_);
      try {
        sensor::Taken taken = remote_->Take(kTakeAtMost, 1, kEver, kDaemonWait);
        idle = taken.idle && taken.samples.empty();
        if (daemon_capture_ && !taken.samples.empty()) {
          daemon_kept_ += taken.samples.size();
          daemon_last_arrival_us_ = taken.samples.back().arrival_us;
          daemon_capture_->WriteUntil(daemon_last_arrival_us_);
        }
        HandOver(std::move(taken));
      } catch (const sensor::Failure&) {
        // The connection is closed: what the pages hear of it came as the stream's end.
        idle = true;
      }
    }
    // Not watching: nothing to take until a page starts the stream.
    if (idle) std::this_thread::sleep_for(kDaemonWait);
  }
}

void LiveSensor::ReadInfo() {
  sensor::SensorInfo info = sensor_->Info();
  {
    std::lock_guard lock(mutex_);
    status_.info = std::move(info);
    ++status_.info_version;
  }
  beat_.Now();
}

void LiveSensor::Open() {
  sensor_->Open();
  ReadInfo();
}

void LiveSensor::Start() {
  // A stream that ended on its own still waits for its stop.
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    ended = !status_.ending.empty();
  }
  if (ended) sensor_->Stop();
  {
    std::lock_guard lock(mutex_);
    stream_offset_s_ = static_cast<double>(SteadyNowUs() - created_us_) / 1e6;
    status_.samples = 0;
    status_.gaps = 0;
    status_.missing = 0;
    status_.ending.clear();
    rate_.Clear();
  }
  sensor_->Start();
  {
    std::lock_guard lock(mutex_);
    status_.streaming = true;
  }
  ReadInfo();
}

void LiveSensor::Stop() {
  bool recording = false;
  {
    std::lock_guard lock(mutex_);
    recording = status_.recording;
  }
  if (recording) return EndCapture();
  sensor_->Stop();
  {
    std::lock_guard lock(mutex_);
    status_.streaming = false;
  }
  beat_.Now();
}

void LiveSensor::StartCapture() {
  std::string serial;
  bool simulated = false;
  bool recording = false;
  {
    std::lock_guard lock(mutex_);
    serial = status_.info.serial;
    simulated = status_.info.simulated;
    recording = status_.recording;
  }
  if (recording) EndCapture();
  if (!capture_dir_) {
    try {
      capture_dir_.emplace("make a folder for captures");
    } catch (const std::runtime_error& e) {
      throw sensor::Failure(sensor::FailureKind::Command, e.what());
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string name = CaptureFileName(serial, local);
  const std::filesystem::path path = capture_dir_->path() / name;

  capture::Capture meta;
  meta.simulated = simulated;
  meta.source = "gyrovane serve";
  if (remote_) {
    meta.source = "gyrovane serve, " + remote_->description();
    std::lock_guard feed(feed_mutex_);
    daemon_file_.emplace(path, std::ios::binary | std::ios::trunc);
    if (!*daemon_file_) {
      daemon_file_.reset();
      throw sensor::Failure(sensor::FailureKind::Command,
                            "cannot write the capture " + path.string());
    }
  } else {
    // A capture holds a whole session: the sensor is closed first and opened again through it.
    runner_->Stop();
    bool ok = false;
    runner_->RunOnThread([&](Gyrovane& control) {
      if (control.phase() == Phase::Open) control.INSClose();
      ok = capture_->Begin(path, meta);
    });
    if (!ok) {
      throw sensor::Failure(sensor::FailureKind::Command,
                            "cannot write the capture " + path.string());
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (!status_.capture_path.empty() && status_.capture_path != path) {
      std::error_code ignored;
      std::filesystem::remove(status_.capture_path, ignored);
    }
    status_.recording = true;
    status_.capture_name = name;
    status_.capture_path = path;
    status_.capture_bytes = 0;
    status_.capture_samples = 0;
  }
  try {
    Start();
    if (remote_) BeginDaemonCapture(meta);
  } catch (...) {
    if (remote_) {
      std::lock_guard feed(feed_mutex_);
      daemon_capture_.reset();
      daemon_file_.reset();
    } else {
      runner_->RunOnThread([&](Gyrovane&) { capture_->End(); });
    }
    std::lock_guard lock(mutex_);
    status_.recording = false;
    throw;
  }
}

void LiveSensor::BeginDaemonCapture(const capture::Capture& meta) {
  // From the open of a new stream on, its link's traffic and its samples are the capture's: the
  // reader takes none meanwhile, and none of the stream before.
  std::lock_guard feed(feed_mutex_);
  daemon_capture_.emplace(*remote_, *daemon_file_, meta);
  daemon_kept_ = 0;
  daemon_last_arrival_us_ = 0;
  remote_->WatchRaw();
  remote_->Restart();
}

bool LiveSensor::EndDaemonCapture(std::uint64_t* kept) {
  std::lock_guard feed(feed_mutex_);
  if (kept != nullptr) *kept = daemon_kept_;
  if (!daemon_capture_) return true;
  daemon_capture_->End(daemon_kept_, daemon_last_arrival_us_);
  daemon_file_->flush();
  const bool ok = static_cast<bool>(*daemon_file_);
  daemon_capture_.reset();
  daemon_file_.reset();
  try {
    remote_->UnwatchRaw();
  } catch (const sensor::Failure&) {
    // The daemon is gone: it watches nothing for this view any more.
  }
  return ok;
}

void LiveSensor::StopCapture() {
  bool streaming = false;
  {
    std::lock_guard lock(mutex_);
    streaming = status_.streaming;
  }
  EndCapture();
  if (streaming) Start();
}

void LiveSensor::EndCapture() {
  std::uint64_t samples = 0;
  bool ok = true;
  if (remote_) {
    ok = EndDaemonCapture(&samples);
    remote_->Stop();
  } else {
    {
      std::lock_guard lock(mutex_);
      samples = status_.samples;
    }
    runner_->RunOnThread([&](Gyrovane&) { capture_->NoteStop(samples); });
    runner_->Stop();
    runner_->RunOnThread([&](Gyrovane&) { ok = capture_->End(); });
  }
  {
    std::error_code ignored;
    std::lock_guard lock(mutex_);
    status_.streaming = false;
    status_.recording = false;
    status_.capture_samples = samples;
    status_.capture_bytes = std::filesystem::file_size(status_.capture_path, ignored);
    if (!ok) AddNotice("the capture " + status_.capture_name + " could not be written whole");
  }
  beat_.Now();
}

void LiveSensor::Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
                     std::optional<std::int32_t> rate) {
  sensor_->Set(gain, filter, rate);
  ReadInfo();
}

Status LiveSensor::status() {
  std::lock_guard lock(mutex_);
  Status out = status_;
  out.health = sensor_->health();
  return out;
}

Glance LiveSensor::glance() {
  const sensor::Health health = sensor_->health();
  std::lock_guard lock(mutex_);
  return Glance{health.face,          health.phase, status_.streaming, !status_.ending.empty(),
                status_.info_version, notice_count_};
}

std::vector<Notice> LiveSensor::NoticesAfter(std::uint64_t after) {
  std::lock_guard lock(mutex_);
  std::vector<Notice> out;
  for (const Notice& n : notices_) {
    if (n.number > after) out.push_back(n);
  }
  return out;
}

void LiveSensor::AddNotice(std::string text) {
  notices_.push_back(Notice{++notice_count_, std::move(text)});
  while (notices_.size() > kNoticesKept) notices_.pop_front();
}

void LiveSensor::HandOver(sensor::Taken taken) {
  std::vector<std::string> notices = sensor_->TakeNotices();
  if (taken.missed > 0) {
    notices.push_back(std::to_string(taken.missed) +
                      " samples were not sent by the gyrovane daemon: the page's server read "
                      "them too slowly");
  }
  const std::int64_t now_us = SteadyNowUs();
  // An ending or a notice goes to the pages at once, not at the next frame's beat.
  bool tell_now = !notices.empty();
  {
    std::lock_guard lock(mutex_);
    // A daemon's samples are timed on the host's monotonic clock, this object's too: the axis
    // runs on across the daemon's streams as it does across this process's.
    if (remote_ && !taken.samples.empty() && !taken.ending && !status_.ending.empty()) {
      // The daemon opened the sensor again (it was unplugged and is back): the page goes on.
      status_.ending.clear();
      status_.streaming = true;
      tell_now = true;
    }
    for (const sensor::StampedSample& s : taken.samples) {
      const double t_s =
          remote_ ? static_cast<double>(s.time_us - created_us_) / 1e6
                  : stream_offset_s_ + static_cast<double>(s.time_us - taken.start_us) / 1e6;
      Point p{t_s, {}};
      const std::int32_t values[kChannels] = {s.values.gyro_x,  s.values.gyro_y,  s.values.gyro_z,
                                              s.values.accel_x, s.values.accel_y, s.values.accel_z,
                                              s.values.temp};
      for (std::size_t c = 0; c < kChannels; ++c) p.v[c] = static_cast<std::int16_t>(values[c]);
      history_.Add(p);
    }
    status_.samples += taken.samples.size();
    for (const sensor::Gap& g : taken.gaps) {
      ++status_.gaps;
      status_.missing += g.missing;
    }
    if (taken.ending && status_.ending.empty()) {
      status_.ending = taken.ending->words;
      status_.streaming = false;
      AddNotice(taken.ending->words);
      tell_now = true;
    }
    for (std::string& n : notices) AddNotice(std::move(n));
    const double per_s = rate_.Update(now_us, status_.samples);
    status_.per_s = status_.streaming ? per_s : 0;
  }
  // Outside the lock, which the connections it wakes take first.
  if (tell_now) {
    beat_.Now();
  } else {
    beat_.Tick(now_us);
  }
}

}  // namespace gyrovane::serve
