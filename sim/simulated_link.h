// The link to the built-in simulated sensor: one or more simulated devices, found by their
// serial numbers like real ones. A host gets it only by asking for it by name, never in place
// of real hardware.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/link.h"
#include "sim/simulated_sensor.h"
#include "timing/clock.h"

namespace gyrovane::sim {

class SimulatedLink final : public link::Link {
 public:
  // Sensors of its own, one per serial number, on the steady clock or on `clock` (which must
  // outlive the link). Serial numbers are checked like a real backend's.
  SimulatedLink(std::vector<std::string> serials, const Clock* clock);
  // The caller's sensors, which must outlive the link. Like the vendor library, it matches the
  // open's text as given, spaces and all: tests and the test D2XX library stand on it.
  explicit SimulatedLink(std::vector<sim::SimulatedSensor*> sensors);
  ~SimulatedLink() override;

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override;
  std::vector<link::DeviceInfo> ListDevices() override;
  std::string LastError() const override { return last_error_; }

  sim::SimulatedSensor& sensor(std::size_t i);
  std::size_t sensor_count() const;
  bool IsOpen(const sim::SimulatedSensor& s) const;
  // Calls made on a port after its close (each is a fault in the caller).
  int stale_handle_calls() const;

  struct Bus;  // the devices, shared with the ports so a port may outlive the link

 private:
  SteadyClock steady_;
  std::vector<std::unique_ptr<sim::SimulatedSensor>> owned_;
  std::shared_ptr<Bus> bus_;
  bool check_serials_ = false;
  std::string last_error_;
};

}  // namespace gyrovane::sim
