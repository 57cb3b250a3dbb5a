// The package's own words around the sensor layer: its argument names in refusals, its advice
// (gyrovane.list_sensors(), backend="simulated"), and the exception class of each kind of
// failure, in gyrovane/_errors.py.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sensor/failure.h"
#include "sensor/source.h"

namespace gyrovane::python {

// What Python's open() arguments ask for. Throws std::invalid_argument for a backend that is not
// one, arguments that do not go together, a fault that is not one or a relative library path.
sensor::SourceSpec SpecOf(const std::string& serial, const std::string& backend,
                          const std::string& d2xx_library, const std::string& serial_directory,
                          const std::vector<std::string>& faults, bool virtual_time);

// The backend a Python call names. Throws std::invalid_argument for a name that is not one.
link::Backend BackendOf(const std::string& name);

// The name of the gyrovane.SensorError class a failure is raised as.
const char* ErrorClassOf(sensor::FailureKind kind);

// A failure in the package's words: NotFound with its advice.
std::string WordsOf(const sensor::Failure& failure);

}  // namespace gyrovane::python
