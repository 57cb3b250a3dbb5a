// Where a host's sensor comes from: a real backend, the simulated sensor (only when it is named),
// or a capture being recorded or replayed (capture_source.h). Each gives the control a link, the
// host the clock it ticks on, and the samples the time line they are stamped on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/device_list.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::sensor {

// What to open, as every host describes it.
struct SourceSpec {
  std::string serial;                           // empty: the one sensor there is
  link::Backend backend = link::Backend::Auto;  // Simulated: the built-in simulated sensor
  std::vector<std::string> faults;              // the simulated sensor's, as "unplug@2s"
  bool virtual_time = false;                    // the simulated sensor's
  // The simulated sensor's faults wait for a stream rather than count from the open: for a host
  // that opens the sensor long before its user starts a stream (the live view).
  bool faults_wait_for_stream = false;
  // A simulated sensor of this serial number in place of the built-in SIM00001, its crystal off
  // by this many ppm: a host that simulates several sensors gives each its own clock.
  std::string simulated_serial;
  double simulated_skew_ppm = 0;
  // Where the simulated sensor's steps count from, on its clock: a moment every sensor of a
  // host shares (the daemon's start), so that a step reaches them all at the same instant.
  // Without it they count from the stream's start, as the other faults do.
  std::optional<std::int64_t> shared_fault_origin_us;
  std::string d2xx_library;      // empty: the platform's, from the safe places
  std::string serial_directory;  // empty: /dev/serial/by-id
  // What a host tells its user to do to use the simulated sensor ("add --simulate"), added to
  // the reason a real backend could not open its serial number.
  std::string simulated_hint;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual link::Link& link() = 0;
  virtual Clock& clock() = 0;
  // The serial number to open.
  virtual std::string serial() const = 0;
  virtual link::Backend backend() const = 0;
  // What the sensor is, for reports and files: "simulated sensor, not real data", "through the
  // D2XX library", "replay of run.capture, ...".
  virtual std::string description() const = 0;
  virtual bool simulated() const { return false; }
  // The moments from which scheduled faults count: the open's end, for a run without a stream,
  // and the first stream's start, which replaces it.
  virtual void MarkOpen() {}
  virtual void MarkStart() {}
  // Called at every tick, before the control's, and before every open: a sensor may come back
  // while nothing ticks.
  virtual void BeforeTick() {}
  // Why an open of serial() failed, when the source can tell; empty otherwise.
  virtual std::string WhyOpenFailed() { return link().LastError(); }

  // The time line samples are stamped on, in microseconds. Live it is the clock's; recording and
  // replaying, the capture's, so that a replay gives its samples the times the recording did.
  // True where that time line is not the clock's: a replay's, whose times are the recording's.
  virtual bool OwnTimeLine() const { return false; }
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

// The source `spec` asks for. Throws Failure: BadRequest (a fault that is not one, options that
// do not go together, a relative library path), NotFound (with the backends' notes) or
// Ambiguous (several sensors and no serial number given). `passed_over`, when given, hears why
// the automatic choice passed over the vendor library.
std::unique_ptr<Source> OpenSource(const SourceSpec& spec, std::string* passed_over = nullptr);

// A sensor that a backend can open.
struct ListedSensor {
  std::string serial;
  link::Backend backend = link::Backend::Auto;
  std::string description;
  bool in_use = false;
  std::string port;    // "/dev/ttyUSB0", where known
  std::string usb_id;  // "0403:6001", where known
};

struct Listing {
  std::vector<ListedSensor> sensors;
  // Why a backend could not look ("serial: /dev/serial/by-id does not exist: ...").
  std::vector<std::string> notes;
};

// The real sensors the backends `spec` allows can open. The automatic choice lists the vendor
// library's where it loads and the serial driver's; it passes over a library that does not load
// with a note only when `note_passed_over` is set.
Listing ListSensors(const SourceSpec& spec, bool note_passed_over);

}  // namespace gyrovane::sensor
