#include "cli/sensor_source.h"

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/sim_faults.h"
#include "link/simulated_link.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::cli {

namespace {

class SimulatedSource final : public SensorSource {
 public:
  SimulatedSource(std::string serial, bool virtual_time, std::vector<SimFault> faults)
      : open_serial_(serial.empty() ? std::string(kSimulatedSerial) : std::move(serial)),
        clock_(virtual_time
                   ? static_cast<std::unique_ptr<HostClock>>(std::make_unique<VirtualHostClock>())
                   : std::make_unique<RealClock>()),
        sensor_(*clock_, kSimulatedSerial),
        link_({&sensor_}),
        faults_(std::move(faults)) {
    // Faults without a time act before anything is sent.
    for (auto it = faults_.begin(); it != faults_.end();) {
      if (it->kind == SimFaultKind::NoAnswer) {
        ApplySimFault(*it, sensor_);
        it = faults_.erase(it);
      } else {
        ++it;
      }
    }
  }

  link::Link& link() override { return link_; }
  HostClock& clock() override { return *clock_; }
  std::string serial() const override { return open_serial_; }
  std::string description() const override { return "simulated sensor, not real data"; }
  bool simulated() const override { return true; }
  void MarkStart() override {
    if (start_us_ < 0) start_us_ = clock_->NowUs();
  }
  void BeforeTick() override {
    if (start_us_ < 0) return;
    const std::int64_t elapsed = clock_->NowUs() - start_us_;
    for (auto it = faults_.begin(); it != faults_.end();) {
      if (it->at_us <= elapsed) {
        ApplySimFault(*it, sensor_);
        it = faults_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::string WhyOpenFailed() override {
    if (open_serial_ == kSimulatedSerial) return {};
    return fmt::format("the simulated sensor is {}", kSimulatedSerial);
  }

 private:
  std::string open_serial_;
  std::unique_ptr<HostClock> clock_;
  sim::SimulatedSensor sensor_;
  link::SimulatedLink link_;
  std::vector<SimFault> faults_;
  std::int64_t start_us_ = -1;
};

constexpr char kNoSensorHint[] =
    "no sensor found: plug one in (gyrovane list shows what can be opened), or add --simulate "
    "to use the built-in simulated sensor";

}  // namespace

std::vector<ListedSensor> ListRealSensors(std::vector<std::string>* notes) {
  notes->push_back("this build has no hardware backend yet");
  return {};
}

std::unique_ptr<SensorSource> OpenSource(const SourceOptions& options) {
  if (options.simulate) {
    std::vector<SimFault> faults;
    for (const std::string& text : options.faults) {
      std::string why;
      auto f = ParseSimFault(text, &why);
      if (!f) throw CommandError(kExitUsage, "--sim-fault " + why);
      faults.push_back(*f);
    }
    auto source =
        std::make_unique<SimulatedSource>(options.serial, options.virtual_time, std::move(faults));
    return source;
  }
  if (!options.faults.empty()) {
    throw CommandError(kExitUsage, "--sim-fault needs --simulate");
  }
  if (options.virtual_time) {
    throw CommandError(kExitUsage, "--virtual-time needs --simulate");
  }
  std::vector<std::string> notes;
  const auto sensors = ListRealSensors(&notes);
  if (sensors.empty()) throw CommandError(kExitFailed, kNoSensorHint);
  throw CommandError(kExitFailed, kNoSensorHint);
}

}  // namespace gyrovane::cli
