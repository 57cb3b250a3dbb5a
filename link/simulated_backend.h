// The simulated sensor as a backend a host can choose: owns its sensors and their clock, so a
// host needs nothing but this object. Never chosen in place of real hardware.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/device_list.h"
#include "link/simulated_link.h"
#include "sim/clock.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::link {

class SimulatedBackend final : public ListingLink {
 public:
  // One simulated sensor per serial number, on the steady clock, or on `clock` (which must
  // outlive this object) when one is given.
  explicit SimulatedBackend(std::vector<std::string> serials = {"GV000001"},
                            const sim::Clock* clock = nullptr);

  sim::SimulatedSensor& sensor(std::size_t i) { return *sensors_.at(i); }
  std::size_t sensor_count() const { return sensors_.size(); }

  Status OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) override;
  Status Purge(Handle h, std::uint32_t mask) override { return link_.Purge(h, mask); }
  Status SetDivisor(Handle h, std::uint16_t divisor) override {
    return link_.SetDivisor(h, divisor);
  }
  Status SetDataCharacteristics(Handle h, std::uint8_t word_length, std::uint8_t stop_bits,
                                std::uint8_t parity) override {
    return link_.SetDataCharacteristics(h, word_length, stop_bits, parity);
  }
  Status SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon,
                        std::uint8_t xoff) override {
    return link_.SetFlowControl(h, flow, xon, xoff);
  }
  Status SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) override {
    return link_.SetTimeouts(h, read_ms, write_ms);
  }
  Status SetRts(Handle h) override { return link_.SetRts(h); }
  Status Write(Handle h, const void* bytes, std::uint32_t count, std::uint32_t* written) override {
    return link_.Write(h, bytes, count, written);
  }
  Status GetQueueStatus(Handle h, std::uint32_t* queued) override {
    return link_.GetQueueStatus(h, queued);
  }
  Status Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) override {
    return link_.Read(h, buffer, count, read);
  }
  Status Close(Handle h) override { return link_.Close(h); }

  std::vector<DeviceInfo> ListDevices() override;
  std::string LastError() const override { return last_error_; }

 private:
  sim::SteadyClock steady_;
  std::vector<std::unique_ptr<sim::SimulatedSensor>> sensors_;
  SimulatedLink link_;
  std::string last_error_;
};

}  // namespace gyrovane::link
