#include "python/src/sensor_thread.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>

#include "cli/words.h"
#include "control/gyrovane.h"
#include "control/protocol.h"
#include "control/records.h"
#include "link/text.h"
#include "python/src/failure.h"
#include "python/src/thread_host.h"

namespace gyrovane::python {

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

}  // namespace

SensorThread::SensorThread(const OpenRequest& request, LinkWrapper wrap, Published published)
    : link_(MakeSensorLink(request)),
      wrap_(std::move(wrap)),
      published_(std::move(published)),
      queue_(request.queue_capacity) {
  thread_ = std::thread([this] { Loop(); });
}

SensorThread::~SensorThread() {
  try {
    Close();
  } catch (...) {
    // Closing is all that is left to do; a failure of it has no one to go to.
  }
  if (thread_.joinable()) thread_.join();
}

template <typename Job>
auto SensorThread::Run(Job job) -> decltype(job()) {
  std::packaged_task<decltype(job())()> task(std::move(job));
  auto done = task.get_future();
  {
    std::lock_guard lock(mutex_);
    if (quit_ || finished_) throw Failure(errors::kClosed, "the sensor is closed");
    jobs_.push_back([&task] { task(); });
  }
  wake_thread_.notify_all();
  return done.get();
}

bool SensorThread::virtual_time() {
  return link_->clock().IsVirtual();
}

bool SensorThread::WantTicks() const {
  if (host_ == nullptr || !host_->timer_enabled()) return false;
  if (!host_->clock().IsVirtual()) return true;
  return streaming_ && !ending_ && queue_.size() < demand_ && stream_now_s_ < demand_until_s_ &&
         queue_.free() >= kRoomForOneTick;
}

void SensorThread::Loop() {
  ThreadHost host(link_->clock());
  Gyrovane control(host, wrap_ ? wrap_(link_->link(), link_->clock()) : link_->link());
  host.Attach(control);
  host.before_tick = [this] { link_->BeforeTick(); };
  host.after_tick = [this] {
    EstimateTimes();
    Publish();
  };
  host.on_message = [this](std::u16string_view text) { Report(link::ToUtf8(text)); };
  host.on_error = [this](std::int32_t number) { OnError(number); };
  host.on_data = [this] {
    if (!stream_on_) return;  // what arrives during the delayed close is not asked for
    ++count_;
    const double t_s = static_cast<double>(host_->clock().NowUs() - start_us_) / 1e6;
    pending_rows_.push_back(RowOf(count_, t_s, control_->LatestSample()));
  };
  control.Initialize();
  control.InitProperties();
  host_ = &host;
  control_ = &control;

  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      bool tick = false;
      while (jobs_.empty() && !quit_ && !tick) {
        if (!WantTicks()) {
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
      job();
      Publish();
    } else {
      host.ProcessPendingMessages();
    }
  }

  try {
    StopHere();
    if (control.phase() == Phase::Open) control.INSClose();
  } catch (...) {
    // The thread ends either way; the sensor's port closes with the control.
  }
  host_ = nullptr;
  control_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    streaming_ = false;
  }
  wake_reader_.notify_all();
}

// The samples this tick decoded, reported as one read to the sample-time estimator, get its
// estimates; without a hold it gives one for each of them at once.
void SensorThread::EstimateTimes() {
  const std::size_t count = pending_rows_.size() - untimed_;
  if (count == 0) return;
  const std::uint32_t partial = records::PartialDataBytes(control_->PendingReceive());
  sample_clock_.Arrived(host_->clock().NowUs(), static_cast<std::uint32_t>(count), partial, times_);
  for (const timing::SampleTime& t : times_) {
    if (untimed_ == pending_rows_.size()) break;
    SampleRow& row = pending_rows_[untimed_++];
    // The estimator's number counts the records lost too: after a gap the numbers jump.
    row.sample = t.number + 1;
    row.time_s = static_cast<double>(t.time_us - start_us_) / 1e6;
    if (t.missing > 0) pending_gaps_.push_back(Gap{row.sample, t.missing});
  }
  times_.clear();
}

// Hands what the last tick or job produced to the readers.
void SensorThread::Publish() {
  {
    std::lock_guard lock(mutex_);
    for (const SampleRow& row : pending_rows_) {
      if (ending_) break;  // nothing after the end is kept
      if (!queue_.Push(row)) {
        ending_ = Ending{
            errors::kOverflow, std::nullopt,
            "the samples were not read in time: the queue of " + std::to_string(queue_.capacity()) +
                " samples was full when sample " + std::to_string(row.sample) +
                " arrived; read more often or open the sensor with a larger queue_size"};
      }
    }
    for (const Gap& g : pending_gaps_) gaps_.push_back(g);
    if (pending_ending_ && !ending_) ending_ = std::move(pending_ending_);
    if (stream_on_) {
      stream_now_s_ = static_cast<double>(host_->clock().NowUs() - start_us_) / 1e6;
    }
    for (std::string& n : pending_notices_) notices_.push_back(std::move(n));
    health_ = Health{host_->face(), control_->phase(), control_->lngMaxQueue, errors_};
  }
  pending_rows_.clear();
  untimed_ = 0;
  pending_gaps_.clear();
  pending_ending_.reset();
  pending_notices_.clear();
  wake_reader_.notify_all();
  if (published_) published_();
}

void SensorThread::Report(const std::string& line) {
  if (holding_) {
    held_.push_back(line);
  } else {
    pending_notices_.push_back(line);
  }
}

void SensorThread::OnError(std::int32_t number) {
  if (number == 0) return;  // the open's "all is well"
  ++errors_;
  if (holding_) held_errors_.push_back(number);
  // The pump closes the link before it reports why, so a report that finds a stream waiting
  // for the pump's reset is the one that ended it.
  if (stream_on_ && control_->phase() == Phase::AwaitingReset && lost_error_ == 0) {
    lost_error_ = number;
    ReportRepeats();
    pending_ending_ = Ending{errors::kLost, number,
                             "error " + cli::ErrorInWords(number) +
                                 "; the stream has ended after " + SamplesWord(count_)};
    return;
  }
  const std::int64_t now = host_->clock().NowUs();
  if (repeats_.Repeats(number, now)) return;
  ReportRepeats();
  repeats_.Reported(number, now);
  Report("error " + cli::ErrorInWords(number));
}

void SensorThread::ReportRepeats() {
  if (std::string line = repeats_.TakeSummary(); !line.empty()) Report(line);
}

// What the control said during the job, as "; " and a line each.
std::string SensorThread::Held() {
  std::string out;
  for (const std::string& h : held_) out += "; " + h;
  return out;
}

namespace {
// Holds what the control says for the length of a job, for that job's failure; a job that does
// not fail passes it on as notices.
class Holding {
 public:
  Holding(bool& flag, std::vector<std::string>& held, std::vector<std::int32_t>& errors)
      : flag_(flag) {
    flag_ = true;
    held.clear();
    errors.clear();
  }
  ~Holding() { flag_ = false; }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  bool& flag_;
};
}  // namespace

void SensorThread::OpenHere() {
  Gyrovane& c = *control_;
  if (c.phase() == Phase::Open || c.phase() == Phase::Streaming) return;
  const std::string serial = link_->serial();
  std::int32_t result = 1;
  {
    Holding holding(holding_, held_, held_errors_);
    lost_error_ = 0;
    result = c.INSOpen(link::FromUtf8(serial));
  }
  if (result == 0) {
    for (std::string& h : held_) pending_notices_.push_back(std::move(h));
    held_.clear();
    link_->MarkStart();
    return;
  }
  bool timed_out = false;
  std::optional<int> number;
  for (const std::int32_t e : held_errors_) {
    if (e == pump::kOpenTimeoutError) timed_out = true;
    if (!number) number = e;
  }
  std::string line = "could not open sensor " + serial;
  for (const std::string& h : held_) {
    if (h.rfind("Open error of:", 0) == 0) continue;  // says nothing the line does not
    line += "; " + h;
  }
  if (const std::string why = link_->WhyOpenFailed(); !why.empty()) line += " (" + why + ")";
  held_.clear();
  throw Failure(timed_out ? errors::kTimeout : errors::kOpen, line,
                timed_out ? std::optional<int>(pump::kOpenTimeoutError) : number);
}

void SensorThread::Open() {
  Run([this] { OpenHere(); });
}

bool SensorThread::IsOpen() {
  return Run([this] {
    const Phase phase = control_->phase();
    return phase == Phase::Open || phase == Phase::Streaming;
  });
}

SensorInfo SensorThread::Info() {
  return Run([this] {
    OpenHere();
    const Gyrovane& c = *control_;
    SensorInfo info;
    info.serial = link::ToUtf8(c.INSSerialNumber());
    info.backend = link_->backend();
    info.simulated = link_->simulated();
    info.gain = c.INSGain();
    info.filter = c.INSFilter();
    info.rate = c.INSInterleave();
    for (const Gyrovane::PublicField& f : Gyrovane::CalibrationFields()) {
      info.calibration.emplace_back(link::ToUtf8(f.name), c.*f.field);
    }
    return info;
  });
}

void SensorThread::Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
                       std::optional<std::int32_t> rate) {
  Run([&] {
    OpenHere();
    Gyrovane& c = *control_;
    const auto apply = [&](const char* what, auto setter, std::int32_t value) {
      VariantResult result;
      {
        Holding holding(holding_, held_, held_errors_);
        try {
          result = (c.*setter)(value);
        } catch (const AutomationError& e) {
          throw std::invalid_argument(e.what());
        }
      }
      if (result != VariantResult(0)) {
        const std::string said = Held();
        held_.clear();
        throw Failure(errors::kCommand, std::string(what) + " not set" + said);
      }
      for (std::string& h : held_) pending_notices_.push_back(std::move(h));
      held_.clear();
    };
    if (gain) apply("gain", &Gyrovane::setINSGain, *gain);
    if (filter) apply("filter", &Gyrovane::setINSFilter, *filter);
    if (rate) {
      apply("output rate", &Gyrovane::setINSInterleave, *rate);
      if (stream_on_) sample_clock_.Start(timing::SampleClock::NominalPeriodUs(*rate), times_);
    }
  });
}

void SensorThread::SendParameters(const std::string& text) {
  Run([&] {
    OpenHere();
    Gyrovane& c = *control_;
    const std::u16string wide = link::FromUtf8(text);
    std::int32_t result = 1;
    std::string failure;
    bool refused = false;
    {
      Holding holding(holding_, held_, held_errors_);
      try {
        result = c.SetParameters(wide);
      } catch (const AutomationError& e) {
        failure = e.what();
      }
      if (result == 0) {
        // An error record is the sensor's only answer; give it the time to arrive.
        const std::int64_t until = host_->clock().NowUs() + kParamsAnswerUs;
        while (host_->clock().NowUs() < until) host_->ProcessPendingMessages();
        refused = !held_errors_.empty();
      }
    }
    const std::string said = Held();
    if (!failure.empty()) {
      held_.clear();
      throw std::invalid_argument("parameters not sent: " + failure);
    }
    if (result != 0) {
      held_.clear();
      throw Failure(errors::kCommand, "parameters not sent, the control's result is 1" + said);
    }
    if (refused) {
      held_.clear();
      throw Failure(errors::kCommand, "parameters sent, result 0, but the sensor answered" + said,
                    held_errors_.front());
    }
    for (std::string& h : held_) pending_notices_.push_back(std::move(h));
    held_.clear();
  });
}

void SensorThread::Start() {
  Run([this] {
    if (stream_on_) return;
    OpenHere();
    Gyrovane& c = *control_;
    {
      std::lock_guard lock(mutex_);
      queue_.Clear();
      gaps_.clear();
      ending_.reset();
      streaming_ = true;
      stream_now_s_ = 0;
      end_tick_ = kNoEndTick;
    }
    count_ = 0;
    lost_error_ = 0;
    start_us_ = host_->clock().NowUs();
    // A stream of its own numbers and its own line: the estimates of an earlier stream, maybe
    // at another rate, say nothing of this one's.
    sample_clock_ = timing::SampleClock();
    times_.clear();
    sample_clock_.Start(timing::SampleClock::NominalPeriodUs(c.INSInterleave()), times_);
    stream_on_ = true;
    VariantResult result;
    {
      Holding holding(holding_, held_, held_errors_);
      result = c.INSStart();
    }
    if (result != VariantResult(0)) {
      stream_on_ = false;
      {
        std::lock_guard lock(mutex_);
        streaming_ = false;
      }
      const std::string said = Held();
      held_.clear();
      throw Failure(errors::kCommand, "the stream did not start" + said);
    }
    for (std::string& h : held_) pending_notices_.push_back(std::move(h));
    held_.clear();
  });
}

void SensorThread::StopHere() {
  stream_on_ = false;
  {
    std::lock_guard lock(mutex_);
    streaming_ = false;
    queue_.Clear();
    gaps_.clear();
    ending_.reset();
  }
  pending_rows_.clear();
  untimed_ = 0;
  pending_gaps_.clear();
  pending_ending_.reset();
  Gyrovane& c = *control_;
  switch (c.phase()) {
    case Phase::Streaming:
      c.INSClose();
      break;
    case Phase::Closing:
    case Phase::AwaitingReset: {
      // A close is under way, the control's own or one from an earlier call; let it run out.
      const Phase now = c.phase();
      while (c.phase() == now) host_->ProcessPendingMessages();
      break;
    }
    default:
      break;
  }
  ReportRepeats();
}

void SensorThread::RunOnThread(const std::function<void(Gyrovane&)>& job) {
  Run([&] { job(*control_); });
}

void SensorThread::Stop() {
  Run([this] { StopHere(); });
}

void SensorThread::Close() {
  {
    std::lock_guard lock(mutex_);
    if (quit_ || finished_) return;
  }
  Run([this] {
    StopHere();
    if (control_->phase() == Phase::Open) control_->INSClose();
    std::lock_guard lock(mutex_);
    quit_ = true;
  });
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Taken SensorThread::Take(std::size_t max, std::size_t min, double until_s,
                         std::chrono::milliseconds wait) {
  Taken out;
  bool took = false;
  const bool virtual_clock = link_->clock().IsVirtual();
  // A stream of a given length keeps what the command-line host's does: the samples up to the
  // first tick at or after the moment by which the one taken at the end can have arrived (it is
  // still on the line at the end itself). Ticks fall anywhere within half a period of their
  // grid, so that tick is known by the samples it brought.
  if (std::isfinite(until_s)) {
    until_s = static_cast<double>(std::llround(until_s * 1e6) + records::kDataRecordLineUs) / 1e6;
  }
  {
    std::unique_lock lock(mutex_);
    // A virtual stream stops short of a full queue; never ask it for more than it will hold.
    const std::size_t most =
        queue_.capacity() > kRoomForOneTick ? queue_.capacity() - kRoomForOneTick : 1;
    min = std::clamp<std::size_t>(min, 1, most);
    const auto ready = [&] {
      return queue_.size() >= min || ending_ || !streaming_ || finished_ ||
             stream_now_s_ >= until_s;
    };
    if (!ready()) {
      demand_ = min;
      demand_until_s_ = until_s;
      // Only a virtual clock waits for a reader's demand; on the steady clock the thread ticks
      // on its own, and a wake would cost it a needless round of its loop.
      if (virtual_clock) wake_thread_.notify_all();
      wake_reader_.wait_for(lock, wait, ready);
      demand_ = 0;
    }
    // Nothing that arrived later than the tick that ends the stream, once that tick has come.
    double take_until_s = until_s;
    if (std::isfinite(until_s)) {
      if (end_tick_.first != until_s) {
        if (const std::optional<double> t = queue_.FirstArrivalFrom(until_s))
          end_tick_ = {until_s, *t};
      }
      if (end_tick_.first == until_s) take_until_s = end_tick_.second;
    }
    took = queue_.PopInto(out.rows, max, take_until_s) > 0;
    if (!out.rows.empty()) {
      const std::uint64_t last = out.rows.back().sample;
      while (!gaps_.empty() && gaps_.front().sample <= last) {
        out.gaps.push_back(gaps_.front());
        gaps_.pop_front();
      }
    }
    const bool drained = queue_.empty() || queue_.front().arrival_s > take_until_s;
    if (drained && stream_now_s_ >= until_s) out.until_reached = true;
    if (queue_.empty() && ending_) out.ending = ending_;
    out.idle = !streaming_;
  }
  // Room in the queue lets a virtual stream tick again; a steady one never waits for it.
  if (took && virtual_clock) wake_thread_.notify_all();
  return out;
}

Health SensorThread::health() {
  std::lock_guard lock(mutex_);
  return health_;
}

double SensorThread::StreamTimeS() {
  std::lock_guard lock(mutex_);
  return stream_now_s_;
}

std::vector<std::string> SensorThread::TakeNotices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

}  // namespace gyrovane::python
