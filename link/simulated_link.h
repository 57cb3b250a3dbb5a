// The link backend for the built-in simulated sensor: one or more simulated devices, found by
// their serial numbers like real ones. Only chosen explicitly, never in place of real hardware.
#pragma once

#include <vector>

#include "link/link.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::link {

class SimulatedLink final : public Link {
 public:
  // The sensors are the caller's and must outlive the link.
  explicit SimulatedLink(std::vector<sim::SimulatedSensor*> sensors);

  Status OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) override;
  Status Purge(Handle h, std::uint32_t mask) override;
  Status SetDivisor(Handle h, std::uint16_t divisor) override;
  Status SetDataCharacteristics(Handle h, std::uint8_t word_length, std::uint8_t stop_bits,
                                std::uint8_t parity) override;
  Status SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  Status SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) override;
  Status SetRts(Handle h) override;
  Status Write(Handle h, const void* bytes, std::uint32_t count, std::uint32_t* written) override;
  Status GetQueueStatus(Handle h, std::uint32_t* queued) override;
  Status Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  Status Close(Handle h) override;

  // Calls made on a handle that was closed or never opened (each is a fault in the caller).
  int stale_handle_calls() const { return stale_handle_calls_; }
  bool IsOpen(const sim::SimulatedSensor& s) const;

 private:
  struct Device {
    sim::SimulatedSensor* sensor;
    bool open = false;
  };
  Device* Find(Handle h);
  Status Check(Handle h, sim::Op op, Device** out);

  std::vector<Device> devices_;
  int stale_handle_calls_ = 0;
};

}  // namespace gyrovane::link
