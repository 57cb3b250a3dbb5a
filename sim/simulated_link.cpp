/*
 * Opens simulated sensors by serial number and passes port calls on to them. Open searches the
 * devices in the shared Bus, marks the match as open and hands out a SimulatedPort that knows its
 * device by index. Except for Close, port calls first go through Check, which refuses a closed
 * port and then lets the sensor's Fault decide, so armed faults strike before any byte moves. The
 * link and its ports hold the Bus through a shared_ptr, so open flags and the stale call count
 * agree on both sides.
 */
#include "sim/simulated_link.h"

#include <algorithm>

#include "link/serial_number.h"

namespace gyrovane::sim {

using link::DeviceInfo;
using link::Operation;
using link::Port;
using link::Status;
namespace status = link::status;
using link::Backend;
using link::CheckSerialNumber;
using link::FlowControl;
using link::Framing;
using link::StatusName;
using link::UpToZero;

struct SimulatedLink::Bus {
  struct Device {
    sim::SimulatedSensor* sensor;
    bool open = false;
  };
  std::vector<Device> devices;
  int stale_handle_calls = 0;
};

namespace {

using Bus = SimulatedLink::Bus;

class SimulatedPort final : public Port {
 public:
  SimulatedPort(std::shared_ptr<Bus> bus, std::size_t index)
      : bus_(std::move(bus)), index_(index) {}
  // Clears only the flag in the Bus and leaves the sensor alone, since the port may outlive the
  // link that owned it.
  ~SimulatedPort() override {
    if (open_) bus_->devices[index_].open = false;
  }

  Status Purge() override {
    const Status st = Check(Operation::Purge);
    if (st == status::kOk) sensor().PurgeBuffers();
    return st;
  }
  // A closed port or an armed fault wins over the rate check. A rate other than 0 is accepted but
  // does not change the pace of the bytes.
  Status SetBaudRate(std::uint32_t baud) override {
    const Status st = Check(Operation::SetBaudRate);
    return st == status::kOk && baud == 0 ? status::kInvalidBaudRate : st;
  }
  Status SetFraming(Framing) override { return Check(Operation::SetFraming); }
  Status SetFlowControl(FlowControl) override { return Check(Operation::SetFlowControl); }
  Status SetTimeouts(std::chrono::milliseconds, std::chrono::milliseconds) override {
    return Check(Operation::SetTimeouts);
  }
  Status SetRts() override { return Check(Operation::SetRts); }
  Status Write(std::string_view bytes, std::uint32_t* written) override {
    *written = 0;
    const Status st = Check(Operation::Write);
    if (st == status::kOk) *written = sensor().Receive(bytes);
    return st;
  }
  Status BytesQueued(std::uint32_t* queued) override {
    const Status st = Check(Operation::BytesQueued);
    if (st == status::kOk) *queued = sensor().Available();
    return st;
  }
  Status Read(std::span<char> into, std::uint32_t* read) override {
    *read = 0;
    const Status st = Check(Operation::Read);
    if (st != status::kOk) return st;
    const auto count = static_cast<std::uint32_t>(into.size());
    // A real device would block here for the read time-out: note it, deliver what there is.
    if (count > sensor().Available()) sensor().NoteOverRead();
    *read = sensor().Take(into.data(), count);
    return status::kOk;
  }
  Status Close() override {
    if (!open_) {
      ++bus_->stale_handle_calls;
      return status::kInvalidHandle;
    }
    // Both flags drop before the fault is consulted, so a Close that reports an error still frees
    // the device to be opened again.
    open_ = false;
    bus_->devices[index_].open = false;
    return sensor().Fault(Operation::Close);
  }

 private:
  sim::SimulatedSensor& sensor() { return *bus_->devices[index_].sensor; }
  // A closed port returns before Fault, so a stale call does not use up a fault armed for a later
  // port.
  Status Check(Operation op) {
    if (!open_) {
      ++bus_->stale_handle_calls;
      return status::kInvalidHandle;
    }
    return sensor().Fault(op);
  }

  std::shared_ptr<Bus> bus_;
  std::size_t index_;
  bool open_ = true;
};

}  // namespace

// Seeds run 1, 2, 3 in the order of the serial numbers, so the sensors differ in their noise and a
// run can still be repeated. The Bus holds plain pointers, which stay valid as `owned_` grows
// because each sensor sits behind its own unique_ptr.
SimulatedLink::SimulatedLink(std::vector<std::string> serials, const Clock* clock)
    : bus_(std::make_shared<Bus>()), check_serials_(true) {
  std::uint64_t seed = 1;
  for (std::string& serial : serials) {
    owned_.push_back(std::make_unique<sim::SimulatedSensor>(clock != nullptr ? *clock : steady_,
                                                            std::move(serial), seed++));
    bus_->devices.push_back({owned_.back().get()});
  }
}

SimulatedLink::SimulatedLink(std::vector<sim::SimulatedSensor*> sensors)
    : bus_(std::make_shared<Bus>()) {
  for (auto* s : sensors) bus_->devices.push_back({s});
}

SimulatedLink::~SimulatedLink() = default;

sim::SimulatedSensor& SimulatedLink::sensor(std::size_t i) {
  return *bus_->devices.at(i).sensor;
}

std::size_t SimulatedLink::sensor_count() const {
  return bus_->devices.size();
}

int SimulatedLink::stale_handle_calls() const {
  return bus_->stale_handle_calls;
}

bool SimulatedLink::IsOpen(const sim::SimulatedSensor& s) const {
  return std::any_of(bus_->devices.begin(), bus_->devices.end(),
                     [&](const Bus::Device& d) { return d.sensor == &s && d.open; });
}

Status SimulatedLink::Open(std::string_view serial, std::unique_ptr<Port>* port) {
  const std::string text(UpToZero(serial));
  if (check_serials_) {
    if (std::string why = CheckSerialNumber(text); !why.empty()) {
      last_error_ = std::move(why);
      return status::kInvalidParameter;
    }
  }
  for (std::size_t i = 0; i < bus_->devices.size(); ++i) {
    Bus::Device& d = bus_->devices[i];
    // The first device with this serial number decides the result: if it is busy or faulty, a
    // second with the same number is not tried.
    if (d.sensor->serial() != text) continue;
    if (d.open) {
      last_error_ = "the simulated sensor " + text + " is open already";
      return status::kDeviceNotOpened;
    }
    if (const Status st = d.sensor->Fault(Operation::Open); st != status::kOk) {
      last_error_ =
          "the simulated sensor " + text + " could not be opened: " + std::string(StatusName(st));
      return st;
    }
    d.open = true;
    *port = std::make_unique<SimulatedPort>(bus_, i);
    last_error_.clear();
    return status::kOk;
  }
  last_error_ = "no simulated sensor with serial number " + text;
  return status::kDeviceNotFound;
}

std::vector<DeviceInfo> SimulatedLink::ListDevices() {
  std::vector<DeviceInfo> out;
  for (const Bus::Device& d : bus_->devices) {
    out.push_back(
        {d.sensor->serial(), "Gyrovane simulated sensor", Backend::Simulated, d.open, "", ""});
  }
  return out;
}

}  // namespace gyrovane::sim
