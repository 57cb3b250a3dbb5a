// Where a command's sensor comes from: a real backend, the simulated sensor (only when asked
// for with --simulate), or a capture being replayed. Each gives the control a link, and the host
// the clock it runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/device_list.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::cli {

struct SourceOptions {
  std::string serial;  // empty: the one sensor there is
  bool simulate = false;
  bool virtual_time = false;
  std::vector<std::string> faults;
  std::string backend = "auto";  // auto, d2xx, serial
  std::string d2xx_library;      // empty: the platform's library from the safe places
  std::string serial_directory;  // empty: /dev/serial/by-id
};

class SensorSource {
 public:
  virtual ~SensorSource() = default;
  virtual link::Link& link() = 0;
  virtual Clock& clock() = 0;
  // The serial number to open.
  virtual std::string serial() const = 0;
  // What the sensor is, for the reports on stderr: "simulated sensor", "D2XX", ...
  virtual std::string description() const = 0;
  virtual bool simulated() const { return false; }
  // The moment from which scheduled faults count (the stream's start, or the open's end).
  virtual void MarkStart() {}
  // Called at every tick, before the control's.
  virtual void BeforeTick() {}
  // Why an open of `serial` failed, when the source can tell; empty otherwise.
  virtual std::string WhyOpenFailed() { return link().LastError(); }

  // The time line samples are stamped on, in microseconds. Live it is the clock's; recording and
  // replaying, the capture's, so that a replay gives its samples the times the recording did.
  // When the latest read took its bytes:
  virtual std::int64_t ReadTimeUs() { return clock().NowUs(); }
  // When the stream started; asked just after the start command went out:
  virtual std::int64_t StartTimeUs() { return clock().NowUs(); }
  // The UTC time of `t_us` on this line, in microseconds since 1970, or nullopt where it is not
  // known. The real-time clock is read at the first call only.
  virtual std::optional<std::int64_t> UtcOfUs(std::int64_t t_us) {
    if (!utc_offset_us_) utc_offset_us_ = clock().UtcNowUs() - clock().NowUs();
    return t_us + *utc_offset_us_;
  }

 protected:
  std::optional<std::int64_t> utc_offset_us_;
};

// The source the options ask for. Throws CommandError when there is none: no sensor found
// without --simulate, a bad fault, or several sensors and no serial number given.
std::unique_ptr<SensorSource> OpenSource(const SourceOptions& options);

// A sensor that a backend can open.
struct ListedSensor {
  std::string serial;
  std::string backend;
  std::string description;
  bool in_use = false;
  std::string port;    // "/dev/ttyUSB0", where known
  std::string usb_id;  // "0403:6001", where known
};
// The real sensors that the backends the options allow can open, and, in `notes`, why a
// backend could not look ("serial: /dev/serial/by-id does not exist: ..."). The automatic
// choice passes over a D2XX library that does not load without a note, unless -v is given.
std::vector<ListedSensor> ListRealSensors(const SourceOptions& options,
                                          std::vector<std::string>* notes);

// The one line for finding no sensor, with the backends' `notes`; list and the commands that
// open a sensor say it in the same words.
std::string NoSensorFound(const std::vector<std::string>& notes);

}  // namespace gyrovane::cli
