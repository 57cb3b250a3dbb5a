/*
 * Runs one sensor from two sides: a command thread carries out the jobs queued by Post, and the
 * daemon's loop collects the results with Harvest. Jobs open, set, restart or stop the stream
 * through the runner, then leave state, sensor info and lines behind under mutex_. Harvest gathers
 * those lines, the link's traffic and the runner's samples into one ordered list, and opens or
 * ends sessions as the streams' start times change. A stream that ends by itself is seen by the
 * loop but stopped and opened again by the command thread. On a virtual clock the loop waits for
 * the jobs and times the attempts itself.
 */
#include "daemon/owned_sensor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "daemon/tapped_source.h"
#include "sensor/failure.h"
#include "timing/sample_clock.h"

namespace gyrovane::daemon {

namespace {

// The most samples one take moves: a few seconds at the fastest rate, so a loop that fell
// behind catches up in a few takes without holding the runner's lock for long.
constexpr std::size_t kTakeAtMost = 4096;
// How long a virtual run waits for the runner to reach the time asked for: it only computes.
constexpr std::chrono::milliseconds kVirtualWait{10'000};

}  // namespace

// The serial number, description and simulated flag are read before the source is moved into
// Tapped. The members Tapped touches (raw_mutex_, raw_ and tapped_) are declared ahead of runner_,
// so they exist when it runs and the pointer it stores is not overwritten by a later initializer.
OwnedSensor::OwnedSensor(std::unique_ptr<sensor::Source> source, Settings settings, Options options,
                         std::shared_ptr<const profile::Profile> profile)
    : serial_(source->serial()),
      description_(source->description()),
      simulated_(source->simulated()),
      options_(options),
      settings_(settings),
      profile_(std::move(profile)),
      runner_(Tapped(std::move(source)), options.queue_capacity, {}, {}, options.ticks) {
  // Started in the body, when every member exists. With no job queued the thread only waits, so
  // the sensor stays unopened until Begin.
  worker_ = std::thread([this] { Work(); });
}

// The callback captures this, so the runner that holds the tap must not outlive raw_ and its
// mutex; the order of the members sees to that.
std::unique_ptr<sensor::Source> OwnedSensor::Tapped(std::unique_ptr<sensor::Source> source) {
  auto tapped =
      std::make_unique<TappedSource>(std::move(source), [this](capture::CaptureEvent&& e) {
        std::lock_guard lock(raw_mutex_);
        raw_.push_back(std::move(e));
      });
  // Off until WantRaw(true), so traffic does not pile up in raw_ for nobody.
  tapped->tap().set_enabled(false);
  tapped_ = tapped.get();
  return tapped;
}

// The tap is switched off before raw_ is cleared; the other way round, events recorded between the
// two steps would stay behind for a later harvest.
void OwnedSensor::WantRaw(bool wanted) {
  tapped_->tap().set_enabled(wanted);
  if (!wanted) {
    std::lock_guard lock(raw_mutex_);
    raw_.clear();
  }
}

void OwnedSensor::Restart(std::uint64_t requester, std::string id) {
  Post([this, requester, id = std::move(id)] {
    try {
      runner_.Stop();
      runner_.Start();
      ReadInfo();
      // The state is set before the lines are queued. Info() has a value here because ReadInfo has
      // just filled it.
      SetState("streaming");
      const sensor::SensorInfo info = *Info();
      Emit(Piece(SettingsLine(info, "restart", {}, {}), requester,
                 SettingsLine(info, "restart", {}, id)));
    } catch (const std::exception& e) {
      SetState("lost", e.what());
      Emit(Piece(SensorLine(serial_, "lost", e.what()), requester,
                 ErrorLine(e.what(), "RESTART", id, "open")));
    }
  });
}

OwnedSensor::~OwnedSensor() {
  Close();
}

void OwnedSensor::EndStream(std::string_view reason, std::string_view message,
                            std::vector<Piece>& out) {
  EndSession(reason, message, out);
}

// Jobs still queued are dropped, the one under way is finished, and only then is the runner
// closed, so no job uses a closed runner. The lock is let go before the join because the worker
// needs mutex_ to see quit_. The joinable test lets the destructor call this again after an
// explicit Close.
void OwnedSensor::Close() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    jobs_.clear();
  }
  wake_worker_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The destructor comes through here, and an exception leaving it would end the process.
  try {
    runner_.Close();  // through the delayed close of a running stream
  } catch (const std::exception&) {
    // The sensor is gone either way.
  }
}

void OwnedSensor::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Once Close has begun a new job is dropped, and its requester gets no answer.
    if (quit_) return;
    jobs_.push_back(Job{std::move(job)});
  }
  wake_worker_.notify_all();
}

// Takes one job at a time, in the order posted; a retry that is due runs only when the queue is
// empty. Each wake goes round the inner loop and reads the queue and retry_at_ afresh, which is
// how RetryNow can bring an attempt forward.
void OwnedSensor::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (quit_) return;
        if (!jobs_.empty()) {
          job = std::move(jobs_.front().run);
          jobs_.pop_front();
          break;
        }
        if (retry_at_ && std::chrono::steady_clock::now() >= *retry_at_) {
          retry_at_.reset();
          job = [this] { OpenAndStart(); };
          break;
        }
        // Idle is declared only here, under the lock and with nothing left to run, so
        // WaitForCommands cannot return between two queued jobs.
        busy_ = false;
        idle_.notify_all();
        if (retry_at_) {
          wake_worker_.wait_until(lock, *retry_at_);
        } else {
          wake_worker_.wait(lock);
        }
      }
      // Set under the same lock that took the job off the queue; otherwise a waiter could find the
      // queue empty and the worker idle before the job had run.
      busy_ = true;
    }
    // Run without the lock, since jobs take mutex_ themselves in Emit and SetState.
    job();
  }
}

void OwnedSensor::Emit(Piece piece) {
  std::lock_guard lock(mutex_);
  pieces_.push_back(std::move(piece));
}

void OwnedSensor::SetState(std::string state, std::string message) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
  message_ = std::move(message);
}

void OwnedSensor::ReadInfo() {
  // The runner is asked before the lock is taken, so the loop's State and Info do not wait for the
  // answer.
  sensor::SensorInfo info = runner_.Info();
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

void OwnedSensor::Begin() {
  Post([this] { OpenAndStart(); });
}

// Opens the sensor, gives it its settings and starts the stream; after a failure, tries again
// later when the daemon retries. Every state says what it is in DEVICES.
void OwnedSensor::OpenAndStart() {
  std::string was;
  {
    std::lock_guard lock(mutex_);
    // The state before the attempt decides what is said after it: "opening" marks the first try,
    // "lost" and "failed" a later one.
    was = state_;
  }
  try {
    runner_.Open();
    if (settings_.gain || settings_.filter || settings_.rate) {
      runner_.Set(settings_.gain, settings_.filter, settings_.rate);
    }
    runner_.Start();
    ReadInfo();
    SetState("streaming");
    if (was == "lost" || was == "failed") Emit(Piece{SensorLine(serial_, "back", {})});
  } catch (const std::exception& e) {
    const std::string why = e.what();
    const std::string state = was == "lost" ? "lost" : "failed";
    std::string before;
    {
      std::lock_guard lock(mutex_);
      before = message_;
    }
    // Said once, not at every attempt.
    if (was == "opening") Emit(Piece{SensorLine(serial_, "failed", why)});
    // A sensor that was lost keeps the words of its loss through failed attempts. Lost with "A"
    // and refused with "B", it still shows "lost" and "A"; one that never opened shows the newest
    // reason.
    SetState(state, was == "lost" && !before.empty() ? before : why);
    ScheduleRetry();
  }
}

void OwnedSensor::ScheduleRetry() {
  if (options_.retry.count() <= 0) return;
  std::lock_guard lock(mutex_);
  // The daemon's virtual time belongs to the loop, so the command thread only leaves a request,
  // which RetryInVirtualTime turns into a due time.
  if (virtual_time()) {
    retry_wanted_ = true;
  } else {
    retry_at_ = std::chrono::steady_clock::now() + options_.retry;
  }
}

void OwnedSensor::Lost() {
  try {
    runner_.Stop();  // the stream that ended on its own waits for its stop
  } catch (const std::exception&) {
    // Opening again says what is wrong.
  }
  ScheduleRetry();
}

void OwnedSensor::RetryNow() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != "lost" && state_ != "failed") return;
    if (virtual_time()) {
      // The loop's own: it is on the loop's thread that this is called.
      retry_wanted_ = false;
      // Due at the time of the last harvest, so the next harvest makes the attempt.
      retry_at_s_ = last_until_s_;
      return;
    }
    if (!retry_at_) return;  // an attempt is under way, or none is to come
    retry_at_ = std::chrono::steady_clock::now();
  }
  wake_worker_.notify_all();
}

void OwnedSensor::RetryInVirtualTime(double until_s) {
  {
    std::lock_guard lock(mutex_);
    if (retry_wanted_) {
      retry_wanted_ = false;
      // last_until_s_ is still the previous harvest's time here. After a loss in the harvest to
      // 2.0 s and a retry of 1000 ms, the attempt falls due at 3.0 s.
      retry_at_s_ = last_until_s_ + std::chrono::duration<double>(options_.retry).count();
    }
  }
  // The small tolerance absorbs rounding in times added up step by step: ten steps of 0.1 give
  // slightly less than 1.0 and must still count as due.
  if (!retry_at_s_ || until_s < *retry_at_s_ - 1e-9) return;
  retry_at_s_.reset();
  // The sensor's clock stood still while nothing read it: it catches up with the daemon's time
  // first, so that what came due meanwhile (a cable put back) has happened.
  const std::int64_t now_us = std::llround(until_s * 1e6) + clock_ahead_us_;
  Post([this, now_us] {
    try {
      runner_.RunOnThread(
          [this, now_us](Gyrovane&) { runner_.source().clock().WaitUntilUs(now_us); });
    } catch (const std::exception&) {
      // The open says what is wrong.
    }
    OpenAndStart();
  });
  // Waits for the attempt, so its lines and its new stream belong to this same harvest whatever
  // the threads' timing.
  WaitForCommands();
}

void OwnedSensor::Set(const Settings& settings, std::uint64_t requester, std::string id) {
  Post([this, settings, requester, id = std::move(id)] {
    try {
      runner_.Set(settings.gain, settings.filter, settings.rate);
      // Merged only after the runner took them, and only the ones given: a refused request leaves
      // settings_ alone, and OpenAndStart applies the merged set again after a loss.
      if (settings.gain) settings_.gain = settings.gain;
      if (settings.filter) settings_.filter = settings.filter;
      if (settings.rate) settings_.rate = settings.rate;
      ReadInfo();
      const sensor::SensorInfo info = *Info();
      Emit(Piece(SettingsLine(info, "settings", {}, {}), requester,
                 SettingsLine(info, "settings", {}, id)));
    } catch (const sensor::Failure& e) {
      Emit(Piece(std::string(), requester,
                 ErrorLine(e.what(), "SET", id, std::string(sensor::FailureKindName(e.kind())))));
    } catch (const std::exception& e) {
      Emit(Piece(std::string(), requester, ErrorLine(e.what(), "SET", id, "bad_request")));
    }
  });
}

void OwnedSensor::SendParameters(const std::string& text, std::uint64_t requester, std::string id) {
  Post([this, text, requester, id = std::move(id)] {
    std::string error, kind;
    try {
      // The control takes parameters only from a sensor that is not streaming.
      runner_.Stop();
      runner_.SendParameters(text);
    } catch (const sensor::Failure& e) {
      error = e.what();
      kind = sensor::FailureKindName(e.kind());
    } catch (const std::exception& e) {
      error = e.what();
      kind = "bad_request";
    }
    // The stream is started again whether or not the upload worked, and an upload error is kept
    // for the answer after it.
    try {
      runner_.Start();
      ReadInfo();
      SetState("streaming");
    } catch (const std::exception& e) {
      SetState("lost", e.what());
      Emit(Piece{SensorLine(serial_, "lost", e.what())});
    }
    if (!error.empty()) {
      Emit(Piece(std::string(), requester, ErrorLine(error, "PARAMS", id, kind)));
      return;
    }
    const std::optional<sensor::SensorInfo> info = Info();
    if (!info) return;
    Emit(Piece(SettingsLine(*info, "parameters", text, {}), requester,
               SettingsLine(*info, "parameters", text, id)));
  });
}

void OwnedSensor::Reconfigure(const Settings& settings) {
  Post([this, settings] {
    // Compared inside the job because settings_ belongs to the command thread and earlier jobs may
    // still change it.
    if (settings == settings_) return;
    try {
      runner_.Set(settings.gain, settings.filter, settings.rate);
      // Replaced whole, unlike the merge in Set. After a failure the old value stays, so reading
      // the same configuration again tries once more.
      settings_ = settings;
      ReadInfo();
      Emit(Piece{SettingsLine(*Info(), "settings", {}, {})});
    } catch (const std::exception& e) {
      Emit(Piece{SensorLine(serial_, "notice", std::string("settings not applied: ") + e.what())});
    }
  });
}

void OwnedSensor::WaitForCommands() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return quit_ || (jobs_.empty() && !busy_); });
}

void OwnedSensor::BeginSession(std::int64_t start_us, const sensor::StampedSample& first,
                               std::vector<Piece>& out) {
  // The runner has moved to a new stream without a reported loss, as after Restart or
  // SendParameters.
  if (session_open_) EndSession("restarted", {}, out);
  ++session_;
  session_start_us_ = start_us;
  session_open_ = true;
  lost_ = false;
  if (session_ == 1) {
    // The first stream starts the daemon's time on this sensor: its clock runs that far ahead.
    session_origin_s_ = last_until_s_;
    // With last_until_s_ at 0.2 and a start at 5,200,000 us the sensor's clock is 5,000,000 us
    // ahead; a later stream starting at 9,000,000 us then has its origin at 4.0 s of the daemon's
    // time.
    clock_ahead_us_ = start_us - std::llround(session_origin_s_ * 1e6);
  }
  sensor::Source& source = runner_.source();
  start_line_ = StreamStartLine(serial_, session_, start_us, source.UtcOfUs(start_us));
  out.push_back(Piece{start_line_});
  out.back().stream_start = true;
  // Numbers start again from 1 with every stream; the seam says so, and how long it was.
  if (last_sample_) {
    const std::optional<sensor::SensorInfo> info = Info();
    const double period_us =
        static_cast<double>(timing::SampleClock::NominalPeriodUs(info ? info->rate : -1));
    const double periods = static_cast<double>(first.time_us - last_sample_->time_us) / period_us;
    // With a period of 10,000 us and 50,000 us between the two samples, five periods passed and
    // four samples are missing. The clamp comes before the cast: a step back in time gives 0, and
    // a value too large for 32 bits would be undefined to convert.
    const auto missing = static_cast<std::uint32_t>(
        std::clamp<double>(std::round(periods) - 1, 0, std::numeric_limits<std::uint32_t>::max()));
    out.push_back(Piece{RestartGapLine(
        serial_, session_, sensor::Gap{first.number, missing, first.time_us}, *last_sample_)});
  }
}

void OwnedSensor::EndSession(std::string_view reason, std::string_view message,
                             std::vector<Piece>& out) {
  // After a loss the session is already closed, so a later EndStream adds no second end line.
  if (!session_open_) return;
  session_open_ = false;
  start_line_.clear();
  out.push_back(Piece{StreamEndLine(serial_, session_, reason, message)});
}

void OwnedSensor::TakeFromRunner(std::vector<Piece>& out, double until_s) {
  const bool virtual_clock = virtual_time();
  if (virtual_clock && session_ > 0) {
    // A later stream is read up to the daemon's time as its sensor's clock puts it, not as far
    // ahead as the streams before it lasted.
    const std::int64_t start_us = runner_.StreamStartUs();
    // A new stream's origin is needed for the very first Take from it, before BeginSession has
    // seen a batch.
    if (start_us != session_start_us_) {
      session_origin_s_ = static_cast<double>(start_us - clock_ahead_us_) / 1e6;
    }
  }
  for (;;) {
    sensor::Taken t =
        virtual_clock
            ? runner_.Take(kTakeAtMost, kTakeAtMost, until_s - session_origin_s_, kVirtualWait)
            : runner_.Take(kTakeAtMost, 1, std::numeric_limits<double>::infinity(),
                           std::chrono::milliseconds(0));
    // Measured now, because the samples are moved into the batch below.
    const bool full = t.samples.size() == kTakeAtMost;
    if (!t.samples.empty()) {
      // The start time tells streams apart. The session opens before gaps and samples are pushed,
      // so watchers get the start line, the seam, the gaps and then the rows.
      if (!session_open_ || t.start_us != session_start_us_) {
        BeginSession(t.start_us, t.samples.front(), out);
      }
      for (const sensor::Gap& g : t.gaps) out.push_back(Piece{GapLine(serial_, session_, g)});
      // Updated after BeginSession, which needs the previous stream's last sample, and before the
      // samples are moved away.
      last_sample_ = LastSample{session_, t.samples.back().number, t.samples.back().time_us};
      Piece batch;
      batch.session = session_;
      batch.samples = std::move(t.samples);
      out.push_back(std::move(batch));
    }
    // Samples that came with the ending went out above, so the end line follows them. lost_ keeps
    // repeated takes from reporting the same ending again.
    if (t.ending && !lost_ && session_open_) {
      lost_ = true;
      const std::string reason(sensor::FailureKindName(t.ending->kind));
      EndSession(reason, t.ending->words, out);
      out.push_back(Piece{SensorLine(serial_, "lost", t.ending->words)});
      // Set before the job is posted, since the next OpenAndStart reads "lost" to choose its
      // words.
      SetState("lost", t.ending->words);
      Post([this] { Lost(); });
    }
    // On the steady clock a short take means the queue is drained: 10,000 waiting samples leave in
    // takes of 4096, 4096 and 1808.
    if (virtual_clock ? (t.until_reached || t.ending || t.idle) : !full) break;
  }
}

void OwnedSensor::Harvest(std::vector<Piece>& out, double until_s) {
  if (virtual_time()) {
    // Finished commands first, so that what they emitted is in this harvest and a retry they asked
    // for can be timed.
    WaitForCommands();
    RetryInVirtualTime(until_s);
  }
  std::vector<Piece> from_commands;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the lock is held only for a moment. These lines go ahead of the traffic and
    // samples collected below.
    from_commands.swap(pieces_);
  }
  for (Piece& p : from_commands) out.push_back(std::move(p));
  {
    Piece raw;
    std::lock_guard lock(raw_mutex_);
    raw.raw.swap(raw_);
    if (!raw.raw.empty()) out.push_back(std::move(raw));
  }
  TakeFromRunner(out, until_s);
  for (const std::string& n : runner_.TakeNotices()) {
    out.push_back(Piece{SensorLine(serial_, "notice", n)});
  }
  // Last, because RetryInVirtualTime and BeginSession work from the previous harvest's time.
  last_until_s_ = until_s;
}

// For the loop's thread: the session and profile are the loop's own and read without the lock,
// while state, message and info are shared with the command thread.
DeviceState OwnedSensor::State() {
  DeviceState d;
  d.serial = serial_;
  d.description = description_;
  d.simulated = simulated_;
  d.session = session_;
  d.profile = profile_;
  std::lock_guard lock(mutex_);
  d.state = state_;
  d.message = message_;
  d.info = info_;
  return d;
}

// Returns a copy, for either thread. It is empty until the first successful ReadInfo, and a loss
// does not clear it.
std::optional<sensor::SensorInfo> OwnedSensor::Info() {
  std::lock_guard lock(mutex_);
  return info_;
}

}  // namespace gyrovane::daemon
