// A sensor as a host holds it, wherever it runs: on a thread of this process (the runner), or
// owned by a gyrovane daemon and reached through its socket (remote/). A host written against
// this interface reads either alike: settings and commands, then stamped samples taken in
// batches, with the gaps in front of them, the stream's end and what the control said.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/phase.h"
#include "link/device_list.h"
#include "sensor/failure.h"
#include "sensor/stamper.h"

namespace gyrovane::sensor {

struct SensorInfo {
  std::string serial;
  link::Backend backend = link::Backend::Auto;
  bool simulated = false;
  std::int32_t gain = 0, filter = 0, rate = 0;
  std::vector<std::pair<std::string, std::int32_t>> calibration;  // in the sensor's order
};

// How the connection stands, as of the last tick or word from the sensor's owner: what a live
// view shows.
struct Health {
  std::int32_t face = 255;  // the control's face colour, BGR
  Phase phase = Phase::Closed;
  std::int32_t max_queue = 0;  // the receive queue's high-water mark, bytes
  std::uint64_t errors = 0;    // errors the control raised since the host began
};

// Why a stream ended without being asked to.
struct Ending {
  FailureKind kind;
  std::optional<int> number;
  std::string words;
};

struct Taken {
  std::vector<StampedSample> samples;
  std::vector<Gap> gaps;  // in front of the samples taken
  // The running stream's start on the host's clock: samples' times are on the same clock.
  std::int64_t start_us = 0;
  // The stream's time has passed `until_s`, and every sample that arrived by then is taken.
  bool until_reached = false;
  // The stream has ended on its own, and every sample before the end is taken.
  std::optional<Ending> ending;
  // The stream is not running (never started, or stopped).
  bool idle = false;
  // Samples its owner did not hand to this reader since the last take because it read too
  // slowly, the stream going on without them (a daemon's sensor; a sensor of this process
  // ends its stream instead, with an overflow).
  std::uint64_t missed = 0;
};

class HostedSensor {
 public:
  virtual ~HostedSensor() = default;

  // Each throws Failure when the sensor or its owner refuses; a value the control does not take
  // throws std::invalid_argument here, Failure (BadRequest) through a daemon.
  // Opens the sensor unless it is open, and waits for its settings.
  virtual void Open() = 0;
  virtual SensorInfo Info() = 0;
  virtual void Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
                   std::optional<std::int32_t> rate) = 0;
  // Uploads a parameter string and gives the sensor time to refuse it.
  virtual void SendParameters(const std::string& text) = 0;
  // Starts taking the sensor's stream; nothing when it is taken already.
  virtual void Start() = 0;
  // Stops taking it, dropping what was not taken.
  virtual void Stop() = 0;
  // Lets go of the sensor: a sensor of this process is closed through the delayed close.
  virtual void Close() = 0;

  // Waits up to `wait` for `min` samples (or the stream's end, or the time `until_s` from the
  // stream's start), then takes up to `max` samples, those taken before `until_s`.
  virtual Taken Take(std::size_t max, std::size_t min, double until_s,
                     std::chrono::milliseconds wait) = 0;
  // Seconds since the running stream started.
  virtual double StreamTimeS() = 0;
  // The running or last stream's start on the samples' clock.
  virtual std::int64_t StreamStartUs() = 0;
  // The UTC time of the running or last stream's second 0, in microseconds since 1970; nullopt
  // before the first stream.
  virtual std::optional<std::int64_t> StreamUtcStartUs() = 0;
  // What was said besides the samples (message boxes, errors that did not end the stream, other
  // clients' changes), in words, oldest first.
  virtual std::vector<std::string> TakeNotices() = 0;
  virtual Health health() = 0;
  // "simulated sensor, not real data", or where a real one is reached.
  virtual std::string description() = 0;
};

}  // namespace gyrovane::sensor
