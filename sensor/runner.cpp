#include "sensor/runner.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>

#include "control/gyrovane.h"
#include "control/protocol.h"
#include "control/records.h"
#include "link/text.h"
#include "sensor/session.h"

namespace gyrovane::sensor {

namespace {

// How long the sensor has to refuse a parameter string with an error record.
constexpr std::int64_t kParamsAnswerUs = 200'000;
// The most samples one tick can decode: a read of at most 4096 bytes, plus what the buffer
// kept from the tick before. A virtual stream ticks only while the queue has this much room,
// so it never overflows.
constexpr std::size_t kRoomForOneTick = 256;

std::string SamplesWord(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " sample" : " samples");
}

std::string Said(const HeldReports& held) {
  std::string out;
  for (const std::string& h : held.lines) out += "; " + h;
  return out;
}

}  // namespace

Runner::Runner(std::unique_ptr<Source> source, std::size_t queue_capacity, LinkWrapper wrap,
               Published published, TickGroup* group)
    : source_(std::move(source)),
      wrap_(std::move(wrap)),
      published_(std::move(published)),
      group_(source_->clock().IsVirtual() ? nullptr : group),
      queue_(queue_capacity) {
  thread_ = std::thread([this] { Loop(); });
}

Runner::~Runner() {
  try {
    Close();
  } catch (...) {
    // Closing is all that is left to do; a failure of it has no one to go to.
  }
  if (thread_.joinable()) thread_.join();
}

template <typename Job>
auto Runner::Run(Job job) -> decltype(job()) {
  std::packaged_task<decltype(job())()> task(std::move(job));
  auto done = task.get_future();
  {
    std::lock_guard lock(mutex_);
    if (quit_ || finished_) throw Failure(FailureKind::Closed, "the sensor is closed");
    jobs_.push_back([&task] { task(); });
  }
  wake_thread_.notify_all();
  return done.get();
}

bool Runner::HeldBy(std::int64_t until_us) const {
  return held_from_us_ >= 0 && held_from_us_ <= until_us;
}

bool Runner::WantTicks() const {
  if (session_ == nullptr || !session_->host().timer_enabled()) return false;
  if (!source_->clock().IsVirtual()) return true;
  if (!streaming_ || ending_ || queue_.free() < kRoomForOneTick) return false;
  // Samples held back for their numbers are released by later reads.
  return (queue_.size() < demand_ && stream_now_us_ < demand_until_us_) ||
         (demand_ > 0 && HeldBy(demand_until_us_));
}

void Runner::Loop() {
  link::Link* control_link = wrap_ ? &wrap_(source_->link(), source_->clock()) : &source_->link();
  Session session(*source_, control_link);
  TickHost& host = session.host();
  host.after_tick = [this] {
    StampTick();
    Publish();
  };
  host.on_data = [this] {
    if (!stream_on_) return;  // what arrives during the delayed close is not asked for
    ++count_;
    stamper_.Add(session_->control().LatestSample());
  };
  session.on_report = [this](const std::string& line) { pending_notices_.push_back(line); };
  session.on_lost = [this](std::int32_t number, const std::string& line) {
    pending_ending_ = Ending{FailureKind::Lost, number, line};
  };
  session.lost_suffix = [this] { return " after " + SamplesWord(count_); };
  session_ = &session;
  if (group_ != nullptr) group_->Join(this);

  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      bool tick = false;
      while (jobs_.empty() && !quit_ && !tick) {
        if (group_ != nullptr || !WantTicks()) {
          wake_thread_.wait(lock);
        } else if (host.clock().IsVirtual()) {
          tick = true;
        } else {
          const auto due = std::chrono::steady_clock::time_point(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::microseconds(host.next_tick_us())));
          tick = wake_thread_.wait_until(lock, due) == std::cv_status::timeout;
        }
      }
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (quit_) {
        break;
      }
    }
    if (job) {
      {
        std::lock_guard control(control_mutex_);
        job();
        Publish();
      }
      // The job may have started the control's timer.
      if (group_ != nullptr) group_->Wake();
    } else {
      std::lock_guard control(control_mutex_);
      host.ProcessPendingMessages();
    }
  }

  // No tick of the group's comes after this.
  if (group_ != nullptr) group_->Leave(this);
  std::lock_guard control(control_mutex_);
  try {
    StopHere();
    session.Close();
  } catch (...) {
    // The thread ends either way; the sensor's port closes with the control.
  }
  session_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    streaming_ = false;
  }
  wake_reader_.notify_all();
}

bool Runner::TickInGroup() {
  std::unique_lock control(control_mutex_, std::try_to_lock);
  if (!control.owns_lock()) return true;  // a job has it: looked at again next round
  {
    std::lock_guard lock(mutex_);
    if (quit_ || finished_) return false;
    if (!jobs_.empty()) return true;  // the job goes first, on the runner's thread
  }
  return session_->host().TickNow();
}

// The samples this tick decoded, reported as one read to the stamper, get their numbers and
// times once they are certain; a stream that ended on its own hands out everything.
void Runner::StampTick() {
  if (stamper_.unreported() > 0) {
    const std::uint32_t partial = records::PartialDataBytes(session_->control().PendingReceive());
    // On the source's time line: the clock's when live, the capture's when replayed, so a
    // replay's samples get the times the recording gave them.
    stamper_.Arrived(source_->ReadTimeUs(), partial, pending_samples_, pending_gaps_);
  }
  if (pending_ending_) stamper_.Flush(pending_samples_, pending_gaps_);
}

// Hands what the last tick or job produced to the readers.
void Runner::Publish() {
  {
    std::lock_guard lock(mutex_);
    for (const StampedSample& s : pending_samples_) {
      if (ending_) break;  // nothing after the end is kept
      if (!queue_.Push(s)) {
        ending_ = Ending{
            FailureKind::Overflow, std::nullopt,
            "the samples were not read in time: the queue of " + std::to_string(queue_.capacity()) +
                " samples was full when sample " + std::to_string(s.number) +
                " arrived; read more often or open the sensor with a larger queue_size"};
      }
    }
    for (const Gap& g : pending_gaps_) gaps_.push_back(g);
    if (pending_ending_ && !ending_) ending_ = std::move(pending_ending_);
    if (stream_on_) {
      stream_now_us_ = session_->host().clock().NowUs() - start_us_;
      const std::int64_t held = stamper_.oldest_held_arrival_us();
      held_from_us_ = held < 0 ? -1 : held - start_us_;
    }
    for (std::string& n : pending_notices_) notices_.push_back(std::move(n));
    health_ = Health{session_->host().face(), session_->control().phase(),
                     session_->control().lngMaxQueue, session_->errors()};
  }
  pending_samples_.clear();
  pending_gaps_.clear();
  pending_ending_.reset();
  pending_notices_.clear();
  wake_reader_.notify_all();
  if (published_) published_();
}

void Runner::NoticesFrom(HeldReports&& held) {
  for (std::string& h : held.lines) pending_notices_.push_back(std::move(h));
}

void Runner::OpenHere() {
  session_->Open();  // what the control said on the way goes to the notices
}

void Runner::Open() {
  Run([this] { OpenHere(); });
}

bool Runner::IsOpen() {
  return Run([this] { return session_->IsOpen(); });
}

SensorInfo Runner::Info() {
  return Run([this] {
    OpenHere();
    const Gyrovane& c = session_->control();
    SensorInfo info;
    info.serial = link::ToUtf8(c.INSSerialNumber());
    info.backend = source_->backend();
    info.simulated = source_->simulated();
    info.gain = c.INSGain();
    info.filter = c.INSFilter();
    info.rate = c.INSInterleave();
    for (const Gyrovane::PublicField& f : Gyrovane::CalibrationFields()) {
      info.calibration.emplace_back(link::ToUtf8(f.name), c.*f.field);
    }
    return info;
  });
}

void Runner::Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
                 std::optional<std::int32_t> rate) {
  Run([&] {
    OpenHere();
    Gyrovane& c = session_->control();
    const auto apply = [&](const char* what, auto setter, std::int32_t value) {
      VariantResult result;
      session_->HoldReports();
      try {
        result = (c.*setter)(value);
      } catch (const AutomationError& e) {
        session_->ReleaseReports();
        throw std::invalid_argument(e.what());
      }
      HeldReports held = session_->ReleaseReports();
      if (result != VariantResult(0)) {
        throw Failure(FailureKind::Command, std::string(what) + " not set" + Said(held));
      }
      NoticesFrom(std::move(held));
    };
    if (gain) apply("gain", &Gyrovane::setINSGain, *gain);
    if (filter) apply("filter", &Gyrovane::setINSFilter, *filter);
    if (rate) {
      apply("output rate", &Gyrovane::setINSInterleave, *rate);
      if (stream_on_) stamper_.RateChanged(*rate, pending_samples_, pending_gaps_);
    }
  });
}

void Runner::SendParameters(const std::string& text) {
  Run([&] {
    OpenHere();
    Gyrovane& c = session_->control();
    const std::u16string wide = link::FromUtf8(text);
    std::int32_t result = 1;
    std::string failure;
    session_->HoldReports();
    try {
      result = c.SetParameters(wide);
    } catch (const AutomationError& e) {
      failure = e.what();
    }
    if (result == 0) {
      // An error record is the sensor's only answer; give it the time to arrive.
      TickHost& host = session_->host();
      const std::int64_t until = host.clock().NowUs() + kParamsAnswerUs;
      host.RunUntil([&] { return host.clock().NowUs() >= until; });
    }
    HeldReports held = session_->ReleaseReports();
    if (!failure.empty()) throw std::invalid_argument("parameters not sent: " + failure);
    if (result != 0) {
      throw Failure(FailureKind::Command,
                    "parameters not sent, the control's result is 1" + Said(held));
    }
    if (!held.errors.empty()) {
      throw Failure(FailureKind::Command,
                    "parameters sent, result 0, but the sensor answered" + Said(held),
                    held.errors.front());
    }
    NoticesFrom(std::move(held));
  });
}

void Runner::Start() {
  Run([this] {
    if (stream_on_) return;
    OpenHere();
    Gyrovane& c = session_->control();
    count_ = 0;
    start_us_ = session_->host().clock().NowUs();
    // Read once: a later step of the real-time clock (an NTP correction) moves no sample.
    const std::optional<std::int64_t> utc_start_us = source_->UtcOfUs(start_us_);
    {
      std::lock_guard lock(mutex_);
      utc_start_us_ = utc_start_us;
      queue_.Clear();
      gaps_.clear();
      ending_.reset();
      streaming_ = true;
      stream_now_us_ = 0;
      held_from_us_ = -1;
      start_us_shared_ = start_us_;
      end_tick_ = {kNoEnd, 0};
    }
    stamper_.Start(c.INSInterleave());
    stream_on_ = true;
    session_->HoldReports();
    const bool started = session_->Start();
    HeldReports held = session_->ReleaseReports();
    if (!started) {
      stream_on_ = false;
      {
        std::lock_guard lock(mutex_);
        streaming_ = false;
      }
      throw Failure(FailureKind::Command, "the stream did not start" + Said(held));
    }
    // When the start command went out, on the time line the samples are stamped on.
    start_us_ = source_->StartTimeUs();
    {
      std::lock_guard lock(mutex_);
      start_us_shared_ = start_us_;
    }
    NoticesFrom(std::move(held));
  });
}

void Runner::StopHere() {
  stream_on_ = false;
  {
    std::lock_guard lock(mutex_);
    streaming_ = false;
    queue_.Clear();
    gaps_.clear();
    ending_.reset();
    held_from_us_ = -1;
  }
  pending_samples_.clear();
  pending_gaps_.clear();
  pending_ending_.reset();
  stamper_.Start(session_->control().INSInterleave());
  session_->StopStream();
}

void Runner::RunOnThread(const std::function<void(Gyrovane&)>& job) {
  Run([&] { job(session_->control()); });
}

void Runner::Stop() {
  Run([this] { StopHere(); });
}

void Runner::Close() {
  {
    std::lock_guard lock(mutex_);
    if (quit_ || finished_) return;
  }
  Run([this] {
    StopHere();
    session_->Close();
    std::lock_guard lock(mutex_);
    quit_ = true;
  });
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Taken Runner::Take(std::size_t max, std::size_t min, double until_s,
                   std::chrono::milliseconds wait) {
  Taken out;
  bool took = false;
  const bool virtual_clock = source_->clock().IsVirtual();
  // A stream of a given length keeps what the command-line host's does: the samples up to the
  // first tick at or after the moment by which the one taken at the end can have arrived (it is
  // still on the line at the end itself). Ticks fall anywhere within half a period of their
  // grid, so that tick is known by the samples it brought.
  std::int64_t until_us = std::numeric_limits<std::int64_t>::max();
  if (std::isfinite(until_s)) until_us = std::llround(until_s * 1e6) + records::kDataRecordLineUs;
  {
    std::unique_lock lock(mutex_);
    // A virtual stream stops short of a full queue; never ask it for more than it will hold.
    const std::size_t most =
        queue_.capacity() > kRoomForOneTick ? queue_.capacity() - kRoomForOneTick : 1;
    min = std::clamp<std::size_t>(min, 1, most);
    const auto ready = [&] {
      return queue_.size() >= min || ending_ || !streaming_ || finished_ ||
             (stream_now_us_ >= until_us && !HeldBy(until_us));
    };
    if (!ready()) {
      demand_ = min;
      demand_until_us_ = until_us;
      // Only a virtual clock waits for a reader's demand; on the steady clock the thread ticks
      // on its own, and a wake would cost it a needless round of its loop.
      if (virtual_clock) wake_thread_.notify_all();
      wake_reader_.wait_for(lock, wait, ready);
      demand_ = 0;
    }
    out.start_us = start_us_shared_;
    // Nothing that arrived later than the tick that ends the stream, once that tick has come.
    std::int64_t take_until_us = until_us;
    if (std::isfinite(until_s)) {
      if (end_tick_.first != until_us) {
        if (const auto t = queue_.FirstArrivalFrom(start_us_shared_ + until_us)) {
          end_tick_ = {until_us, *t - start_us_shared_};
        }
      }
      if (end_tick_.first == until_us) take_until_us = end_tick_.second;
    }
    const std::int64_t take_until_abs = take_until_us == std::numeric_limits<std::int64_t>::max()
                                            ? take_until_us
                                            : start_us_shared_ + take_until_us;
    took = queue_.PopInto(out.samples, max, take_until_abs) > 0;
    if (!out.samples.empty()) {
      const std::uint64_t last = out.samples.back().number;
      while (!gaps_.empty() && gaps_.front().before <= last) {
        out.gaps.push_back(gaps_.front());
        gaps_.pop_front();
      }
    }
    const bool drained = queue_.empty() || queue_.front().arrival_us > take_until_abs;
    if (drained && stream_now_us_ >= until_us && !HeldBy(take_until_us)) {
      out.until_reached = true;
    }
    if (queue_.empty() && ending_) out.ending = ending_;
    out.idle = !streaming_;
  }
  // Room in the queue lets a virtual stream tick again; a steady one never waits for it.
  if (took && virtual_clock) wake_thread_.notify_all();
  return out;
}

Health Runner::health() {
  std::lock_guard lock(mutex_);
  return health_;
}

double Runner::StreamTimeS() {
  std::lock_guard lock(mutex_);
  return static_cast<double>(stream_now_us_) / 1e6;
}

std::int64_t Runner::StreamStartUs() {
  std::lock_guard lock(mutex_);
  return start_us_shared_;
}

std::optional<std::int64_t> Runner::StreamUtcStartUs() {
  std::lock_guard lock(mutex_);
  return utc_start_us_;
}

std::vector<std::string> Runner::TakeNotices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

}  // namespace gyrovane::sensor
