/*
 * Turns the parsed options into a request to the sensor layer, and that layer's failures into one
 * error line with an exit code. SpecOf checks the options against each other and builds the spec;
 * OpenSource and ListRealSensors hand it on and pass a sensor::Failure to ThrowAsCommandError.
 * Both also read Verbosity, so the level must be set before they are called.
 */
#include "toolkit/source_options.h"

#include <fmt/format.h>

#include "link/device_list.h"
#include "sensor/backends.h"
#include "toolkit/errors.h"
#include "toolkit/terminal.h"

namespace gyrovane::toolkit {

namespace {

link::Backend RequestedBackend(const SourceOptions& o) {
  const auto b = sensor::ParseBackend(o.backend);
  // The simulated backend is refused here even when its name parses, which keeps --simulate the
  // only way to it.
  if (!b || *b == link::Backend::Simulated) {
    throw CommandError(kExitUsage, fmt::format("--backend {}: use {} (and --simulate for the "
                                               "simulated sensor)",
                                               o.backend, sensor::BackendChoices(false)));
  }
  if (!o.d2xx_library.empty() && !std::filesystem::path(o.d2xx_library).is_absolute()) {
    throw CommandError(kExitUsage, "--d2xx-library needs an absolute path");
  }
  return *b;
}

}  // namespace

bool DaemonMayServe(const SourceOptions& options) {
  return !options.virtual_time && options.faults.empty();
}

void ThrowHeldByDaemon(const std::string& serial, const std::string& socket) {
  throw CommandError(kExitFailed, fmt::format("{} is held by the gyrovane daemon (socket {}); "
                                              "leave out --direct to go through it",
                                              serial, socket));
}

int ExitCodeOf(sensor::FailureKind kind) {
  switch (kind) {
    case sensor::FailureKind::Ambiguous:
    case sensor::FailureKind::BadRequest:
      return kExitUsage;
    case sensor::FailureKind::Lost:
      return kExitSensorLost;
    // NotFound ends here too, as does any kind added later without a case of its own.
    default:
      return kExitFailed;
  }
}

std::string NoSensorFound(const std::vector<std::string>& notes) {
  std::string why;
  // Notes "a" and "b" become " (a; b)": the first opens the bracket, which is closed below only if
  // there was a note.
  for (const std::string& n : notes) why += (why.empty() ? " (" : "; ") + n;
  return fmt::format(
      "no sensor found{}; plug one in, or add --simulate to use the built-in "
      "simulated sensor",
      why.empty() ? "" : why + ")");
}

void ThrowAsCommandError(const sensor::Failure& failure) {
  // NotFound and BadRequest are reworded to name the command line's options; the other kinds keep
  // the layer's own text.
  if (failure.kind() == sensor::FailureKind::NotFound) {
    throw CommandError(kExitFailed, NoSensorFound(failure.notes()));
  }
  if (failure.kind() == sensor::FailureKind::BadRequest) {
    // The only refusal left to the layer is a fault's, whose words name the fault itself.
    throw CommandError(kExitUsage, "--sim-fault " + std::string(failure.what()));
  }
  throw CommandError(ExitCodeOf(failure.kind()), failure.what());
}

sensor::SourceSpec SpecOf(const SourceOptions& options) {
  sensor::SourceSpec spec;
  spec.serial = options.serial;
  spec.simulated_hint = "add --simulate";
  if (options.simulate) {
    // An explicit `--backend auto` equals the default, so it passes with --simulate.
    if (options.backend != "auto" || !options.d2xx_library.empty() ||
        !options.serial_directory.empty()) {
      throw CommandError(kExitUsage, "--simulate does not go with a hardware backend's options");
    }
    spec.backend = link::Backend::Simulated;
    spec.faults = options.faults;
    spec.virtual_time = options.virtual_time;
    return spec;
  }
  // Only a real sensor gets this far, so simulation options are refused rather than silently
  // ignored.
  if (!options.faults.empty()) throw CommandError(kExitUsage, "--sim-fault needs --simulate");
  if (options.virtual_time) throw CommandError(kExitUsage, "--virtual-time needs --simulate");
  spec.backend = RequestedBackend(options);
  spec.d2xx_library = options.d2xx_library;
  spec.serial_directory = options.serial_directory;
  return spec;
}

std::unique_ptr<sensor::Source> OpenSource(const SourceOptions& options) {
  const sensor::SourceSpec spec = SpecOf(options);
  try {
    std::string passed_over;
    auto source = sensor::OpenSource(spec, &passed_over);
    // Falling back to another backend is not an error, so it is mentioned only with -v.
    if (!passed_over.empty() && Verbosity() >= 1) {
      PrintLine(fmt::format("{}: {}; using the {} backend", link::BackendName(link::Backend::D2xx),
                            passed_over, link::BackendName(source->backend())));
    }
    return source;
  } catch (const sensor::Failure& failure) {
    ThrowAsCommandError(failure);
  }
}

sensor::Listing ListRealSensors(const SourceOptions& options) {
  // The simulation fields are reset in a copy, so SpecOf takes its hardware branch and does not
  // refuse a leftover --sim-fault or --virtual-time.
  SourceOptions real = options;
  real.simulate = false;
  real.faults.clear();
  real.virtual_time = false;
  try {
    return sensor::ListSensors(SpecOf(real), Verbosity() >= 1);
  } catch (const sensor::Failure& failure) {
    ThrowAsCommandError(failure);
  }
}

}  // namespace gyrovane::toolkit
