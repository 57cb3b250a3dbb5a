// One sensor that a gyrovane daemon owns, used through the daemon as a host uses a sensor of its
// own: its settings and calibration, settings and parameters sent (every watcher of the sensor is
// told), and its samples with the numbers and times the daemon gave them, which every client of
// the daemon receives alike. The raw traffic of the sensor's link, from its next open, is there
// for a host that records a capture. Safe to use from several threads; one reads at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "remote/daemon_client.h"
#include "sensor/hosted_sensor.h"

namespace gyrovane::remote {

class RemoteSensor final : public sensor::HostedSensor {
 public:
  // The daemon's sensor `serial`, or with an empty serial the only one it owns. Throws
  // sensor::Failure: NotFound when the daemon does not own it, Ambiguous when it owns several
  // and none was named.
  RemoteSensor(std::unique_ptr<DaemonClient> client, const std::string& serial);
  // The sensor that a host's open names, when a daemon answers at the places a client looks and
  // owns it: `serial`, or with none the daemon's one real sensor (with `simulated`, its
  // SIM00001), as a direct open takes the one plugged in; the simulated ones only by name. Null
  // when no daemon answers or it owns no such sensor. Throws sensor::Failure (Ambiguous) when
  // the daemon owns several real sensors and none was named.
  static std::unique_ptr<RemoteSensor> HeldHere(const std::string& serial, bool simulated);
  ~RemoteSensor() override;
  RemoteSensor(const RemoteSensor&) = delete;
  RemoteSensor& operator=(const RemoteSensor&) = delete;

  const std::string& serial() const { return listed_.serial; }
  bool simulated() const { return listed_.simulated; }
  const std::filesystem::path& socket() const { return socket_; }
  // What the sensor is, and that it is reached through the daemon: "simulated sensor, not real
  // data, through the gyrovane daemon at /run/user/1000/gyrovane/daemon.sock".
  std::string description() override;
  // The sensor as the daemon listed it when this began.
  const DaemonSensor& listed() const { return listed_; }

  // Settings and calibration as the daemon last told them. Throws sensor::Failure (Open) when the
  // daemon could not open the sensor, with its words.
  sensor::SensorInfo Info() override;
  // The daemon opens its sensors itself: as Info.
  void Open() override { Info(); }
  // Every watcher of the sensor hears the change. Throws sensor::Failure: BadRequest for a value
  // the daemon does not take, Command when the sensor refused.
  void Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
           std::optional<std::int32_t> rate) override;
  // The daemon stops the stream for it and starts it again as a new session.
  void SendParameters(const std::string& text) override;
  // Watches the sensor's samples, every one from the next batch on.
  void Start() override;
  // Stops watching; what had come and was not taken is dropped.
  void Stop() override;
  // Ends the connection; the daemon's sensor goes on for its other clients.
  void Close() override;

  // Waits up to `wait` for `min` samples (or the stream's end, or the time `until_s` from the
  // stream's start), then takes up to `max`, those taken before `until_s`.
  sensor::Taken Take(std::size_t max, std::size_t min, double until_s,
                     std::chrono::milliseconds wait) override;
  // Seconds since the daemon's running stream started.
  double StreamTimeS() override;
  // When the running stream started, on the daemon's clock (the host's monotonic clock).
  std::int64_t StreamStartUs() override;
  // The UTC time of the running stream's second 0, in microseconds since 1970.
  std::optional<std::int64_t> StreamUtcStartUs() override;
  // What the daemon said about the sensor besides its samples, in words, oldest first.
  std::vector<std::string> TakeNotices() override;
  // The daemon's sensor as its last word said: streaming (green), being opened (yellow), or lost
  // or failed (red); its notices counted as the control's errors. While not watching, the
  // listing read again at most once a second.
  sensor::Health health() override;
  bool streaming() const { return watching_; }

  // --- The link's traffic, for a capture. ---
  // From the sensor's next open on, the daemon hands this client every entry of its link.
  void WatchRaw();
  // Stops handing this client the link's entries; those not taken are dropped.
  void UnwatchRaw();
  // Has the daemon start the sensor's stream again (every watcher hears it), so that the raw
  // traffic begins with the open; samples of the stream before it are no longer taken.
  void Restart();
  // The entries of the link that came since the last call, their times on the daemon's clock.
  std::vector<capture::CaptureEvent> TakeRaw();
  // The same, waiting up to `wait` until an entry at or after `until_us` has come: the link's
  // entries travel apart from the samples, and a capture must hold the read of its last sample.
  std::vector<capture::CaptureEvent> TakeRaw(std::int64_t until_us, std::chrono::milliseconds wait);

 private:
  // Reads and handles what the daemon sent, waiting up to `wait` for the first object.
  void Pump(std::chrono::milliseconds wait);
  void Handle(const Json& j);
  bool Mine(const Json& j) const;

  std::mutex mutex_;
  std::unique_ptr<DaemonClient> client_;
  std::filesystem::path socket_;
  DaemonSensor listed_;
  std::optional<sensor::SensorInfo> info_;
  bool watching_ = false;
  std::uint64_t session_ = 0;
  std::uint64_t min_session_ = 0;
  std::int64_t start_us_ = 0;
  std::optional<std::int64_t> utc_start_us_;
  std::deque<sensor::StampedSample> samples_;
  std::vector<sensor::Gap> gaps_;
  std::optional<sensor::Ending> ending_;
  std::uint64_t missed_ = 0;
  std::vector<std::string> notices_;
  std::vector<capture::CaptureEvent> raw_;
  std::string state_;  // as DEVICES names it, kept up by the daemon's words since
  std::chrono::steady_clock::time_point next_listing_{};  // not watching: when to list again
  std::uint64_t said_ = 0;                                // notices of the control's
  std::int64_t raw_latest_us_ = 0;                        // the time of the latest entry taken
};

}  // namespace gyrovane::remote
