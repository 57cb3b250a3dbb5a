/*
 * Turns the plain arguments of an open call into the sensor layer's request, and that layer's
 * failures back into an exception class name and a message. SpecOf gets the backend from BackendOf
 * first, because the choice decides which of the other arguments are allowed; a combination that
 * does not fit throws before any request is returned. The functions share no state and need no
 * order of calls.
 */
#include "python/src/sensor_words.h"

#include <filesystem>
#include <stdexcept>

#include "sensor/backends.h"
#include "sim/sim_faults.h"

namespace gyrovane::python {

link::Backend BackendOf(const std::string& name) {
  const auto b = sensor::ParseBackend(name);
  if (!b) throw std::invalid_argument("backend must be " + sensor::BackendChoices(true));
  return *b;
}

sensor::SourceSpec SpecOf(const std::string& serial, const std::string& backend,
                          const std::string& d2xx_library, const std::string& serial_directory,
                          const std::vector<std::string>& faults, bool virtual_time) {
  sensor::SourceSpec spec;
  spec.serial = serial;
  spec.backend = BackendOf(backend);
  spec.simulated_hint = "open backend=\"simulated\"";
  // Auto counts as a real backend here: faults or virtual_time given with it are refused further
  // down, not taken as a wish for the simulated sensor.
  if (spec.backend == link::Backend::Simulated) {
    if (!d2xx_library.empty() || !serial_directory.empty()) {
      throw std::invalid_argument("the simulated sensor takes no d2xx_library or serial_directory");
    }
    for (const std::string& text : faults) {
      std::string why;
      // Parsed only to refuse a bad text early, with its reason; the request carries the texts
      // themselves.
      if (!sim::ParseSimFault(text, &why)) throw std::invalid_argument("faults: " + why);
    }
    spec.faults = faults;
    spec.virtual_time = virtual_time;
    return spec;
  }
  if (!faults.empty()) {
    throw std::invalid_argument("faults are for the simulated sensor (backend=\"simulated\")");
  }
  if (virtual_time) {
    throw std::invalid_argument("virtual_time is for the simulated sensor (backend=\"simulated\")");
  }
  // An empty path passes, since it names no library; "lib/x.so" throws.
  if (!d2xx_library.empty() && !std::filesystem::path(d2xx_library).is_absolute()) {
    throw std::invalid_argument("d2xx_library must be an absolute path");
  }
  spec.d2xx_library = d2xx_library;
  spec.serial_directory = serial_directory;
  return spec;
}

const char* ErrorClassOf(sensor::FailureKind kind) {
  switch (kind) {
    case sensor::FailureKind::NotFound:
      return "SensorNotFoundError";
    case sensor::FailureKind::Timeout:
      return "SensorTimeoutError";
    case sensor::FailureKind::Lost:
      return "SensorLostError";
    case sensor::FailureKind::Overflow:
      return "SensorOverflowError";
    case sensor::FailureKind::Command:
      return "SensorCommandError";
    case sensor::FailureKind::Closed:
      return "SensorClosedError";
    case sensor::FailureKind::Ambiguous:
    case sensor::FailureKind::BadRequest:
    case sensor::FailureKind::Open:
      return "SensorOpenError";
  }
  // Reached only by a value outside the listed kinds; without a default label, compilers can warn
  // when a new kind has no case.
  return "SensorError";
}

std::string WordsOf(const sensor::Failure& failure) {
  // Other kinds keep their own text. For NotFound the advice replaces it, and notes "a" and "b"
  // end the line as " (a) (b)".
  if (failure.kind() != sensor::FailureKind::NotFound) return failure.what();
  std::string line =
      "no sensor found: plug one in (gyrovane.list_sensors() shows what can be opened), or open "
      "backend=\"simulated\" for the built-in simulated sensor";
  for (const std::string& note : failure.notes()) line += " (" + note + ")";
  return line;
}

}  // namespace gyrovane::python
