/*
 * Turns an open request into one object that holds a link, the clock that goes with it and the
 * sensor's serial and backend names. A simulated request gets a simulated link with a schedule of
 * faults; other requests get the link the backend choice makes, with the serial looked up when
 * none was named. Options that belong to the other kind of sensor are refused before a link is
 * made. Listing goes through the same backend choice, one backend at a time, and collects errors
 * as notes.
 */
#include "python/src/sensor_link.h"

#include <filesystem>
#include <stdexcept>

#include "cli/sim_faults.h"
#include "link/backend_choice.h"
#include "link/simulated_link.h"
#include "python/src/failure.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::python {

namespace {

class SimulatedSensorLink final : public SensorLink {
 public:
  // An empty serial falls back to sim::kSerialNumber. The cast gives both arms of the conditional
  // one type: unique_ptrs to two different clock classes have no common type of their own.
  SimulatedSensorLink(std::string serial, bool virtual_time, std::vector<cli::SimFault> faults)
      : serial_(serial.empty() ? std::string(sim::kSerialNumber) : std::move(serial)),
        clock_(virtual_time ? static_cast<std::unique_ptr<Clock>>(std::make_unique<VirtualClock>())
                            : std::make_unique<SteadyClock>()),
        link_(std::vector<std::string>{sim::kSerialNumber}, clock_.get()),
        faults_(std::move(faults), link_.sensor(0)) {}

  link::Link& link() override { return link_; }
  Clock& clock() override { return *clock_; }
  std::string serial() const override { return serial_; }
  std::string backend() const override { return "simulated"; }
  bool simulated() const override { return true; }
  // Start and ticks are read from the same clock the link runs on, so under virtual time the
  // faults follow virtual time too.
  void MarkStart() override { faults_.MarkStart(clock_->NowUs()); }
  void BeforeTick() override { faults_.BeforeTick(clock_->NowUs()); }

 private:
  std::string serial_;
  // link_ is built from clock_.get() and faults_ from link_.sensor(0), so the order of these
  // declarations matters: members are constructed in it and destroyed in reverse.
  std::unique_ptr<Clock> clock_;
  link::SimulatedLink link_;
  cli::SimFaultSchedule faults_;
};

class RealSensorLink final : public SensorLink {
 public:
  RealSensorLink(link::ChosenLink chosen, std::string serial)
      : chosen_(std::move(chosen)), serial_(std::move(serial)) {}
  link::Link& link() override { return *chosen_.link; }
  Clock& clock() override { return clock_; }
  std::string serial() const override { return serial_; }
  // Names the backend recorded in the choice, not the one in the request.
  std::string backend() const override { return std::string(link::BackendName(chosen_.backend)); }

 private:
  link::ChosenLink chosen_;
  std::string serial_;
  SteadyClock clock_;
};

link::BackendOptions OptionsOf(const std::string& d2xx_library,
                               const std::string& serial_directory) {
  // An empty path passes and means none was given; a relative one such as lib/d2xx.so is refused.
  if (!d2xx_library.empty() && !std::filesystem::path(d2xx_library).is_absolute()) {
    throw std::invalid_argument("d2xx_library must be an absolute path");
  }
  link::BackendOptions options;
  options.d2xx_library = d2xx_library;
  // Set only when given, so that an empty argument leaves the default of BackendOptions in place.
  if (!serial_directory.empty()) options.serial_directory = serial_directory;
  return options;
}

}  // namespace

std::unique_ptr<SensorLink> MakeSensorLink(const OpenRequest& request) {
  if (request.backend == link::Backend::Simulated) {
    if (!request.d2xx_library.empty() || !request.serial_directory.empty()) {
      throw std::invalid_argument("the simulated sensor takes no d2xx_library or serial_directory");
    }
    std::vector<cli::SimFault> faults;
    for (const std::string& text : request.faults) {
      std::string why;
      // The first fault that does not parse ends the open, with the parser's reason in the
      // message.
      auto fault = cli::ParseSimFault(text, &why);
      if (!fault) throw std::invalid_argument("faults: " + why);
      faults.push_back(*fault);
    }
    return std::make_unique<SimulatedSensorLink>(request.serial, request.virtual_time,
                                                 std::move(faults));
  }
  // Refused rather than ignored, so a caller who forgot to name the simulated backend finds out.
  if (!request.faults.empty()) {
    throw std::invalid_argument("faults are for the simulated sensor (backend=\"simulated\")");
  }
  if (request.virtual_time) {
    throw std::invalid_argument("virtual_time is for the simulated sensor (backend=\"simulated\")");
  }
  link::ChosenLink chosen =
      link::MakeLink(request.backend, OptionsOf(request.d2xx_library, request.serial_directory));
  std::string serial = request.serial;
  // A serial that was named is taken as it is, without listing devices; whether it is plugged in
  // is not checked here. Without one, exactly one device must be listed.
  if (serial.empty()) {
    const auto devices = chosen.link->ListDevices();
    if (devices.empty()) {
      std::string line =
          "no sensor found: plug one in (gyrovane.list_sensors() shows what can be opened), or "
          "open backend=\"simulated\" for the built-in simulated sensor";
      // An empty list can also come from a backend that failed, so its last error, if it has one,
      // is added in brackets.
      if (!chosen.link->LastError().empty()) {
        line += " (" + std::string(link::BackendName(chosen.backend)) + ": " +
                chosen.link->LastError() + ")";
      }
      throw Failure(errors::kNotFound, line);
    }
    if (devices.size() > 1) {
      std::string names;
      // Serials A1 and B2 give "A1, B2": the separator is left out only while names is still
      // empty.
      for (const auto& d : devices) names += (names.empty() ? "" : ", ") + d.serial;
      throw Failure(errors::kOpen, "several sensors are plugged in (" + names + "): name one");
    }
    serial = devices.front().serial;
  }
  return std::make_unique<RealSensorLink>(std::move(chosen), std::move(serial));
}

std::vector<ListedSensor> ListSensors(link::Backend backend, const std::string& d2xx_library,
                                      const std::string& serial_directory,
                                      std::vector<std::string>* notes) {
  std::vector<link::Backend> backends;
  // Auto is spread out into the backends themselves, so that each is listed and can leave its own
  // note, with D2xx first in the result.
  if (backend == link::Backend::Auto) {
    backends.push_back(link::Backend::D2xx);
    if (link::HasSerialBackend()) backends.push_back(link::Backend::Serial);
  } else {
    backends.push_back(backend);
  }
  const link::BackendOptions options = OptionsOf(d2xx_library, serial_directory);
  std::vector<ListedSensor> out;
  for (const link::Backend b : backends) {
    link::ChosenLink chosen = link::MakeLink(b, options);
    const auto devices = chosen.link->ListDevices();
    // An error becomes a note only when the backend listed nothing; beside found devices it is
    // dropped. One backend's error does not stop the next from being listed. notes must not be
    // null here.
    if (devices.empty() && !chosen.link->LastError().empty()) {
      notes->push_back(std::string(link::BackendName(b)) + ": " + chosen.link->LastError());
    }
    for (const link::DeviceInfo& d : devices) {
      out.push_back({d.serial, std::string(link::BackendName(d.backend)), d.description, d.in_use});
    }
  }
  return out;
}

}  // namespace gyrovane::python
