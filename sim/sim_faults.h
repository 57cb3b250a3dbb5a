// Faults for the simulated sensor, given on the command line for demonstrations and tests:
// "unplug@2s" pulls the cable two seconds into the stream, "replug@5s" puts it back three
// seconds later, "error@1s:5" makes the sensor send its error record with code 5, and so on
// (SimFaultHelp lists them). A step ("step@5s:1000") is the one fault that all the simulated
// sensors of a run may share: given a shared origin, it counts from there, so that every sensor
// feels it at the same instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/simulated_sensor.h"

namespace gyrovane::sim {

enum class SimFaultKind { Unplug, Replug, Silence, Error, Stray, Burst, Drop, NoAnswer, Step };

struct SimFault {
  SimFaultKind kind;
  std::int64_t at_us = 0;  // from the start of the stream (or of the open, without one)
  std::int32_t arg = 0;    // the error code, the stray byte count, the records of a burst or a
                           // drop, a step's counts
};

// "KIND[@TIME][:N]"; nullopt with the reason in `why` when the text is not one.
std::optional<SimFault> ParseSimFault(std::string_view text, std::string* why);

// One line per kind, for --help.
std::string SimFaultHelp();

// Does to the sensor what the fault says, now (a step: from now on).
void ApplySimFault(const SimFault& fault, sim::SimulatedSensor& sensor);

// A run's faults for one sensor: those without a time act at once, before anything is sent;
// the others at the first tick (or open) at or after their time, counted from the run's start.
// Steps are placed on the sensor's time line ahead of their time, so each falls exactly where
// it is due, between ticks: counted from `shared_origin_us` when one is given (the moment, on
// the host's clock, that every sensor of the run counts from), else from the run's start.
class SimFaultSchedule {
 public:
  SimFaultSchedule(std::vector<SimFault> faults, sim::SimulatedSensor& sensor,
                   std::optional<std::int64_t> shared_origin_us = std::nullopt);

  // The run starts now, on the host's clock; a second call changes nothing.
  void MarkStart(std::int64_t now_us);
  // A stream starts now: the first one's start replaces the open's mark, as faults count from
  // the start of the stream; later ones change nothing.
  void MarkStream(std::int64_t now_us);
  // At every tick, and before every open, as the control's: does what has come due.
  void BeforeTick(std::int64_t now_us);

 private:
  void PlaceSteps(std::int64_t origin_us);

  std::vector<SimFault> faults_;
  sim::SimulatedSensor& sensor_;
  std::vector<SimFault> steps_;
  bool shared_ = false;
  std::int64_t start_us_ = -1;
  bool streamed_ = false;
};

}  // namespace gyrovane::sim
