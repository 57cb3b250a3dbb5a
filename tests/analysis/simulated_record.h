// Records of the simulated sensor for the analysis tests: a model set, the stream started at a
// chosen output rate, the records due after so many seconds of virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/allan.h"
#include "control/records.h"
#include "sim/simulated_sensor.h"
#include "timing/clock.h"

namespace gyrovane::analysis::testing {

// `seconds` of records at `rate_command` ("I0": 500 a second) from a sensor with `model`.
inline std::vector<records::Sample> Record(const sim::SensorModel& model, double seconds,
                                           std::uint64_t seed = 1,
                                           const std::string& rate_command = "I0") {
  VirtualClock clock;
  sim::SimulatedSensor sensor(clock, sim::kSerialNumber, seed);
  sensor.SetModel(model);
  sensor.Receive(rate_command);
  sensor.Receive("S");
  clock.Advance(static_cast<std::int64_t>(seconds * 1e6));
  sensor.Available();  // the records due by now are made
  return sensor.sent();
}

// One field of every sample, read in place.
inline Column Field(const std::vector<records::Sample>& s,
                    const std::int32_t records::Sample::*field) {
  return {&(s[0].*field), s.size(), sizeof(records::Sample), ValueType::kInt32};
}

inline std::array<Column, 3> Gyro(const std::vector<records::Sample>& s) {
  return {Field(s, &records::Sample::gyro_x), Field(s, &records::Sample::gyro_y),
          Field(s, &records::Sample::gyro_z)};
}

inline std::array<Column, 3> Accel(const std::vector<records::Sample>& s) {
  return {Field(s, &records::Sample::accel_x), Field(s, &records::Sample::accel_y),
          Field(s, &records::Sample::accel_z)};
}

}  // namespace gyrovane::analysis::testing
