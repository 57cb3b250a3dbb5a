// One sensor on a thread of its own: the session (control, tick host, link) lives on that
// thread, which runs the control's 10 ms ticks and, between them, the jobs that other threads
// post (open, settings, start, the delayed close). A host of many sensors may have one thread
// tick them all (tick_group.h), each runner's thread then running only its jobs. Stamped samples
// cross to readers through a bounded queue. The Python package, the live view and the daemon each
// run their sensors here.
//
// On a virtual clock the thread ticks only while a reader waits for samples the queue does not
// hold yet, so virtual time moves only as far as the reader asks and every run gives the same
// samples, whatever the reader does between its reads. On the steady clock time does not wait:
// a reader that falls behind finds the queue full, the samples after that are dropped, and the
// reader is told so once it has taken those before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/phase.h"
#include "sensor/failure.h"
#include "sensor/hosted_sensor.h"
#include "sensor/sample_queue.h"
#include "sensor/session.h"
#include "sensor/source.h"
#include "sensor/stamper.h"
#include "sensor/tick_group.h"

namespace gyrovane {
class Gyrovane;
}

namespace gyrovane::sensor {

class Runner final : public HostedSensor {
 public:
  // What the control is given in place of the sensor's link, made on the sensor's thread from
  // that link and the clock: a link that passes its calls on and records them, say.
  using LinkWrapper = std::function<link::Link&(link::Link& inner, Clock& clock)>;
  // Run on the sensor's thread each time a tick or a job has handed its samples to the readers,
  // outside every lock of this class: a reader that lives on this thread (it may Take with no
  // wait, never run jobs) and so costs no wake of its own.
  using Published = std::function<void()>;

  // Runs `source`'s sensor; nothing is opened yet. With a `group`, on the steady clock, the
  // group's thread runs the control's ticks (and `published` after them) and this runner's
  // thread only its jobs; the group outlives the runner.
  Runner(std::unique_ptr<Source> source, std::size_t queue_capacity, LinkWrapper wrap = {},
         Published published = {}, TickGroup* group = nullptr);
  // Closes what is still open, through the delayed close of a running stream.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // --- Jobs: each runs on the sensor's thread and throws Failure there and here. ---
  // Opens the sensor unless it is open, and waits for its settings.
  void Open() override;
  bool IsOpen();
  SensorInfo Info() override;
  // A value the control does not take throws std::invalid_argument.
  void Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
           std::optional<std::int32_t> rate) override;
  // Uploads a parameter string and gives the sensor time to refuse it.
  void SendParameters(const std::string& text) override;
  // Starts a stream (opening the sensor first if a stream's close has closed it); nothing when
  // one runs.
  void Start() override;
  // Ends the stream through the delayed close, dropping what it had not handed over. The
  // control closes the sensor with it, as a stream's end always does.
  void Stop() override;
  // Ends the stream, closes the sensor and ends the thread.
  void Close() override;
  // Runs `job` on the sensor's thread with the control, between ticks.
  void RunOnThread(const std::function<void(Gyrovane&)>& job);

  // --- Reading the stream, from any thread. ---
  // Waits up to `wait` for `min` samples (or the end, or the time `until_s` from the stream's
  // start), then takes up to `max` samples up to the first tick by which the one taken at
  // `until_s` can have arrived.
  Taken Take(std::size_t max, std::size_t min, double until_s,
             std::chrono::milliseconds wait) override;
  // Seconds since the running stream started, on the host's clock, as far as the thread has
  // ticked.
  double StreamTimeS() override;
  // The running or last stream's start on the source's time line, as Take gives it; 0 before
  // the first.
  std::int64_t StreamStartUs() override;
  // The UTC time of the running or last stream's second 0, in microseconds since 1970, as the
  // host's real-time clock put it when the stream started (a virtual clock's day starts at
  // 2000-01-01); nullopt before the first stream.
  std::optional<std::int64_t> StreamUtcStartUs() override;
  // What the control said outside a failing call (message boxes, errors that did not end a
  // stream), in words, oldest first.
  std::vector<std::string> TakeNotices() override;
  bool virtual_time() const { return source_->clock().IsVirtual(); }
  Health health() override;
  std::string description() override { return source_->description(); }
  std::size_t queue_capacity() const { return queue_.capacity(); }
  Source& source() { return *source_; }

  // For the group's thread: runs the control's tick unless a job has the control. True while
  // the control's timer runs, or a job may start it.
  bool TickInGroup();

 private:
  template <typename Job>
  auto Run(Job job) -> decltype(job());
  void Loop();
  bool WantTicks() const;                    // under mutex_
  bool HeldBy(std::int64_t until_us) const;  // under mutex_
  void StampTick();
  void Publish();
  void OpenHere();
  void StopHere();
  void NoticesFrom(HeldReports&& held);

  std::unique_ptr<Source> source_;
  LinkWrapper wrap_;
  Published published_;
  TickGroup* group_;
  // Held by whichever thread works the control: this runner's for a job, the group's for a
  // tick. Everything the control's callbacks touch is kept under it.
  std::mutex control_mutex_;
  std::thread thread_;

  // --- Shared with readers and callers, under mutex_. ---
  std::mutex mutex_;
  std::condition_variable wake_thread_;  // a job, or room in the queue
  std::condition_variable wake_reader_;  // samples, the end, time
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  bool finished_ = false;
  bool streaming_ = false;
  SampleQueue queue_;
  std::deque<Gap> gaps_;
  std::optional<Ending> ending_;
  std::int64_t start_us_shared_ = 0;
  std::int64_t stream_now_us_ = 0;  // from the stream's start
  // The arrival (from the stream's start) of the oldest sample the stamper holds back, or -1.
  std::int64_t held_from_us_ = -1;
  std::optional<std::int64_t> utc_start_us_;
  // What a waiting reader asks for: this many samples in the queue, or the stream's time at
  // `demand_until_us_`. Virtual time moves only for it.
  std::size_t demand_ = 0;
  std::int64_t demand_until_us_ = 0;
  // A stream's end, as Take() was asked for it, and the arrival of the samples of the first tick
  // at or after it: the tick that ends the stream.
  static constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::min();
  std::pair<std::int64_t, std::int64_t> end_tick_{kNoEnd, 0};
  std::vector<std::string> notices_;
  Health health_;

  // --- The thread's own. ---
  Session* session_ = nullptr;
  bool stream_on_ = false;
  std::uint64_t count_ = 0;
  std::int64_t start_us_ = 0;
  SampleStamper stamper_;
  std::vector<StampedSample> pending_samples_;
  std::vector<Gap> pending_gaps_;
  std::optional<Ending> pending_ending_;
  std::vector<std::string> pending_notices_;
};

}  // namespace gyrovane::sensor
