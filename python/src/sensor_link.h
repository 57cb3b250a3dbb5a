// What an open request leads to: the link the control runs on, the clock of the host's ticks
// and the serial number to open. A real backend runs on the steady clock; the simulated sensor
// (only when asked for by name) on the steady or a virtual clock, with faults timed from the
// open's end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "link/device_list.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::python {

struct OpenRequest {
  std::string serial;  // empty: the one sensor there is
  link::Backend backend = link::Backend::Auto;
  std::string d2xx_library;         // empty: the platform's library from the safe places
  std::string serial_directory;     // empty: /dev/serial/by-id
  std::vector<std::string> faults;  // the simulated sensor's, as "unplug@2s"
  bool virtual_time = false;        // the simulated sensor's
  std::size_t queue_capacity = 65536;
};

class SensorLink {
 public:
  virtual ~SensorLink() = default;
  virtual link::Link& link() = 0;
  virtual Clock& clock() = 0;
  virtual std::string serial() const = 0;
  // "simulated", "d2xx", "serial".
  virtual std::string backend() const = 0;
  virtual bool simulated() const { return false; }
  // The moment from which scheduled faults count.
  virtual void MarkStart() {}
  // At every tick, before the control's.
  virtual void BeforeTick() {}
  // Why an open failed, when the link can tell; empty otherwise.
  virtual std::string WhyOpenFailed() { return link().LastError(); }
};

// Throws Failure (no sensor, several and none named) or std::invalid_argument (a fault that is
// not one, options that do not go together).
std::unique_ptr<SensorLink> MakeSensorLink(const OpenRequest& request);

struct ListedSensor {
  std::string serial;
  std::string backend;
  std::string description;
  bool in_use = false;
};
// The real sensors the backends allowed by `backend` (auto: every one) can open, and in `notes`
// why a backend could not look.
std::vector<ListedSensor> ListSensors(link::Backend backend, const std::string& d2xx_library,
                                      const std::string& serial_directory,
                                      std::vector<std::string>* notes);

}  // namespace gyrovane::python
