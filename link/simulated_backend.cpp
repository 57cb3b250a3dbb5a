/*
 * Owns a set of simulated sensors and opens them through a link that holds plain pointers to them.
 * OpenEx turns a bad request away before the link sees it, and leaves the reason of the latest
 * attempt in last_error_.
 */
#include "link/simulated_backend.h"

namespace gyrovane::link {

namespace {
std::vector<std::unique_ptr<sim::SimulatedSensor>> MakeSensors(
    const std::vector<std::string>& serials, const sim::Clock& clock) {
  std::vector<std::unique_ptr<sim::SimulatedSensor>> out;
  // Seeds count from 1 in list order, so the same list gives each sensor the same seed on every
  // run.
  std::uint64_t seed = 1;
  for (const std::string& s : serials) {
    out.push_back(std::make_unique<sim::SimulatedSensor>(clock, s, seed++));
  }
  return out;
}

std::vector<sim::SimulatedSensor*> Pointers(
    const std::vector<std::unique_ptr<sim::SimulatedSensor>>& sensors) {
  std::vector<sim::SimulatedSensor*> out;
  for (const auto& s : sensors) out.push_back(s.get());
  return out;
}
}  // namespace

// A null clock selects steady_. The sensors must be built before link_, which takes their
// addresses.
SimulatedBackend::SimulatedBackend(std::vector<std::string> serials, const sim::Clock* clock)
    : sensors_(MakeSensors(serials, clock != nullptr ? *clock : steady_)),
      link_(Pointers(sensors_)) {}

Status SimulatedBackend::OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) {
  const OpenRequest request = CheckOpenRequest(serial, flags);
  if (!request.refusal.empty()) {
    last_error_ = request.refusal;
    return status::kInvalidParameter;
  }
  const std::string& text = request.serial;
  const Status st = link_.OpenEx(text, flags, handle);
  if (st == status::kDeviceNotFound) {
    last_error_ = "no simulated sensor with serial number " + text;
  } else if (st != status::kOk) {
    last_error_ =
        "the simulated sensor " + text + " could not be opened: " + std::string(StatusName(st));
  } else {
    // Cleared so that an earlier failure is not reported after a good open.
    last_error_.clear();
  }
  return st;
}

std::vector<DeviceInfo> SimulatedBackend::ListDevices() {
  std::vector<DeviceInfo> out;
  for (const auto& s : sensors_) {
    out.push_back({s->serial(), "Gyrovane simulated sensor", Backend::Simulated, link_.IsOpen(*s)});
  }
  return out;
}

}  // namespace gyrovane::link
