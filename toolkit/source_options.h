// The command line's options for a sensor, and its own words around what the sensor layer says:
// the options' names in its refusals, `--simulate` and `gyrovane list` in its advice, and an exit
// code for each kind of failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/failure.h"
#include "sensor/source.h"

namespace gyrovane::toolkit {

struct SourceOptions {
  std::string serial;  // empty: the one sensor there is
  bool simulate = false;
  bool virtual_time = false;
  std::vector<std::string> faults;
  std::string backend = "auto";  // auto, d2xx, serial
  std::string d2xx_library;      // empty: the platform's library from the safe places
  std::string serial_directory;  // empty: /dev/serial/by-id
  // Open the link itself even when a gyrovane daemon owns the sensor (which then holds it).
  bool direct = false;
};

// The settings a command applies to a sensor after its open; nullopt leaves one as it is.
struct SettingsOptions {
  std::optional<std::int32_t> gain, filter, rate;
};

// What the options ask to open. Throws CommandError (exit 2) for options that do not go
// together, naming them.
sensor::SourceSpec SpecOf(const SourceOptions& options);

// The source the options ask for. Throws CommandError when there is none: no sensor found
// without --simulate, a bad fault, or several sensors and no serial number given.
std::unique_ptr<sensor::Source> OpenSource(const SourceOptions& options);

// The real sensors that the backends the options allow can open, and why a backend could not
// look. The automatic choice passes over a D2XX library that does not load without a note,
// unless -v is given.
sensor::Listing ListRealSensors(const SourceOptions& options);

// The one line for finding no sensor, with the backends' `notes`; list and the commands that
// open a sensor say it in the same words.
std::string NoSensorFound(const std::vector<std::string>& notes);

// Whether a gyrovane daemon may be asked for the sensor the options name: not for a simulation
// with a clock or faults of its own, which is this process's alone, --direct or not.
bool DaemonMayServe(const SourceOptions& options);

// --direct refused for a sensor a daemon holds, as CommandError (exit 1): "SIM00001 is held by
// the gyrovane daemon (socket S); leave out --direct to go through it".
[[noreturn]] void ThrowHeldByDaemon(const std::string& serial, const std::string& socket);

// The exit code of a failure of the sensor layer.
int ExitCodeOf(sensor::FailureKind kind);

// A failure of the sensor layer as the command line says it.
[[noreturn]] void ThrowAsCommandError(const sensor::Failure& failure);

}  // namespace gyrovane::toolkit
