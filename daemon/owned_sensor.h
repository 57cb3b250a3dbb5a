// One sensor the daemon owns: the sensor layer's runner (the control on a thread of its own), a
// second thread that carries out the commands that wait for the sensor (open, settings,
// parameters, opening again after a loss) so that the daemon's loop never waits, and what the
// loop harvests from both: batches of stamped samples and the events around them, in the order
// they happened. Samples are numbered and timed once, here, so every client that receives one
// receives the same number and times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_file.h"
#include "daemon/protocol.h"
#include "sensor/runner.h"
#include "sensor/source.h"
#include "sensor/tick_group.h"

namespace gyrovane::daemon {

class TappedSource;

struct Settings {
  std::optional<std::int32_t> gain, filter, rate;
  bool operator==(const Settings&) const = default;
};

// One thing the loop hands on, in order: a line for the sensor's watchers, a batch of samples,
// or an answer to the client that asked for a command (in place of the watchers' line, for that
// client).
struct Piece {
  Piece() = default;
  explicit Piece(std::string event) : line(std::move(event)) {}
  Piece(std::string event, std::uint64_t to, std::string answer)
      : line(std::move(event)), requester(to), reply(std::move(answer)) {}

  std::string line;
  std::uint64_t session = 0;
  std::vector<sensor::StampedSample> samples;  // a batch, when not empty
  std::vector<capture::CaptureEvent> raw;      // the link's traffic, when not empty
  std::uint64_t requester = 0;                 // a client's number; 0: none
  std::string reply;
  bool stream_start = false;  // `line` is a stream's start
};

class OwnedSensor {
 public:
  struct Options {
    std::size_t queue_capacity = 65536;
    // Open the sensor again this long after it was lost, and again after each failure. Zero: do
    // not. On a virtual clock the wait is counted in the daemon's time as Harvest is given it,
    // and each attempt is made within a harvest, so a run gives the same output every time.
    std::chrono::milliseconds retry{1000};
    // The thread that ticks the sensor with the host's others on the steady clock; none: its
    // runner's own. It outlives the sensor.
    sensor::TickGroup* ticks = nullptr;
  };

  // Runs `source`'s sensor with `settings` once the loop calls Begin; its samples carry the
  // physical values of `profile` beside the counts, when one is given.
  OwnedSensor(std::unique_ptr<sensor::Source> source, Settings settings, Options options,
              std::shared_ptr<const profile::Profile> profile = nullptr);
  // Closes the sensor, a stream through the delayed close.
  ~OwnedSensor();
  OwnedSensor(const OwnedSensor&) = delete;
  OwnedSensor& operator=(const OwnedSensor&) = delete;

  const std::string& serial() const { return serial_; }
  bool virtual_time() const { return runner_.virtual_time(); }

  // Opens the sensor, applies its settings and starts its stream, on the command thread.
  void Begin();
  // Changes settings; every watcher hears the new ones, and `requester` gets `id` back.
  void Set(const Settings& settings, std::uint64_t requester, std::string id);
  // Uploads a parameter string: the stream stops for it and starts again.
  void SendParameters(const std::string& text, std::uint64_t requester, std::string id);
  // Ends the stream and starts it again as a new session: the link's traffic then begins with
  // the open, for the clients that record it.
  void Restart(std::uint64_t requester, std::string id);
  // Whether the link's traffic is wanted: kept for the harvest only while some client watches it.
  void WantRaw(bool wanted);
  // Applies the settings of a configuration read again, where they differ.
  void Reconfigure(const Settings& settings);
  // A sensor lost or never opened is tried again at once, not at its next attempt: an adapter
  // was plugged in.
  void RetryNow();

  // The sensor profile its samples are sent with (null: counts alone), and a new one from a
  // configuration read again; the loop's, as the batches are made there.
  const profile::Profile* profile() const { return profile_.get(); }
  void SetProfile(std::shared_ptr<const profile::Profile> profile) {
    profile_ = std::move(profile);
  }

  // --- The loop's, from one thread. ---
  // What happened since the last harvest, appended to `out` in order. On the steady clock it
  // takes what the runner holds and never waits; on a virtual clock it first runs the stream to
  // `until_s` seconds from the daemon's start and waits for the commands under way.
  void Harvest(std::vector<Piece>& out, double until_s = 0);
  // The sensor as DEVICES lists it.
  DeviceState State();
  std::optional<sensor::SensorInfo> Info();
  // The running stream's STREAM start line, for a client that begins watching during it;
  // empty between streams.
  const std::string& start_line() const { return start_line_; }
  // The running stream's start on the daemon's clock.
  std::int64_t session_start_us() const { return session_start_us_; }
  std::uint64_t session() const { return session_; }
  // The running stream's end as the daemon stops or lets the sensor go (`reason`: "shutdown",
  // "removed"), for its watchers.
  void EndStream(std::string_view reason, std::string_view message, std::vector<Piece>& out);
  // Closes the sensor, a running stream through the delayed close; from any thread, once the
  // loop no longer harvests.
  void Close();

 private:
  struct Job {
    std::function<void()> run;
  };

  void Post(std::function<void()> job);
  void Work();
  // The command thread's jobs.
  void OpenAndStart();
  void ReadInfo();
  void Lost();
  // After a loss or a failed open: the next attempt, when the daemon retries.
  void ScheduleRetry();
  void Emit(Piece piece);
  void SetState(std::string state, std::string message = {});

  // `source` behind the tap whose traffic goes to raw_.
  std::unique_ptr<sensor::Source> Tapped(std::unique_ptr<sensor::Source> source);

  // The loop's own.
  void BeginSession(std::int64_t start_us, const sensor::StampedSample& first,
                    std::vector<Piece>& out);
  void EndSession(std::string_view reason, std::string_view message, std::vector<Piece>& out);
  void TakeFromRunner(std::vector<Piece>& out, double until_s);
  void WaitForCommands();
  // On a virtual clock: the attempt to open the sensor again, when the daemon's time is due.
  void RetryInVirtualTime(double until_s);

  std::string serial_;
  std::string description_;
  bool simulated_ = false;
  Options options_;
  Settings settings_;  // the command thread's

  // --- Between the command thread and the loop, under mutex_. ---
  std::mutex mutex_;
  std::condition_variable wake_worker_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool quit_ = false;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  bool retry_wanted_ = false;  // on a virtual clock, for the loop to time
  std::vector<Piece> pieces_;  // from the command thread, for the next harvest
  std::string state_ = "opening";
  std::string message_;
  std::optional<sensor::SensorInfo> info_;

  // --- The loop's. ---
  std::shared_ptr<const profile::Profile> profile_;
  std::uint64_t session_ = 0;
  std::int64_t session_start_us_ = 0;
  bool session_open_ = false;
  std::string start_line_;
  bool lost_ = false;
  // The last sample handed on, for the seam in front of the next stream.
  std::optional<LastSample> last_sample_;
  // On a virtual clock: where the daemon's time stood when the running stream started, how far
  // the sensor's clock is ahead of the daemon's time, and when to open the sensor again.
  double session_origin_s_ = 0;
  double last_until_s_ = 0;
  std::int64_t clock_ahead_us_ = 0;
  std::optional<double> retry_at_s_;

  // The link's traffic since the last harvest, from the sensor's thread.
  std::mutex raw_mutex_;
  std::vector<capture::CaptureEvent> raw_;
  TappedSource* tapped_ = nullptr;  // owned by the runner

  sensor::Runner runner_;
  std::thread worker_;  // last: starts after, and ends before, what it touches
};

}  // namespace gyrovane::daemon
