/*
 * Turns a command's source options into the link, clock and serial number that the control and
 * host run on, either simulated or real, and lists the sensors the real backends offer. OpenSource
 * settles option conflicts first, so a refused combination ends in a CommandError before a link is
 * made. For hardware it then makes the link, and looks through the devices only when no serial
 * number was given. Nothing here opens the sensor itself: the caller does that through link() and
 * serial(), and asks WhyOpenFailed() if it did not work. Listing and opening share the same
 * backend checks and the same words for finding nothing.
 */
#include "cli/sensor_source.h"

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/sim_faults.h"
#include "cli/terminal.h"
#include "link/backend_choice.h"
#include "link/simulated_link.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::cli {

namespace {

// The link, its sensor and the fault schedule all run on the one clock held here, so with a
// virtual clock the faults follow virtual time too.
class SimulatedSource final : public SensorSource {
 public:
  // An empty serial becomes the built-in one. Another serial is kept as given, although the link
  // is made with the built-in one alone, so the open is asked for exactly what the user typed. The
  // cast gives both arms of the conditional one type, without which it would not compile.
  SimulatedSource(std::string serial, bool virtual_time, std::vector<SimFault> faults)
      : open_serial_(serial.empty() ? std::string(sim::kSerialNumber) : std::move(serial)),
        clock_(virtual_time ? static_cast<std::unique_ptr<Clock>>(std::make_unique<VirtualClock>())
                            : std::make_unique<SteadyClock>()),
        backend_(std::vector<std::string>{sim::kSerialNumber}, clock_.get()),
        faults_(std::move(faults), backend_.sensor(0)) {}

  link::Link& link() override { return backend_; }
  Clock& clock() override { return *clock_; }
  std::string serial() const override { return open_serial_; }
  std::string description() const override { return "simulated sensor, not real data"; }
  bool simulated() const override { return true; }
  void MarkStart() override { faults_.MarkStart(clock_->NowUs()); }
  void BeforeTick() override { faults_.BeforeTick(clock_->NowUs()); }

 private:
  std::string open_serial_;
  // Keep clock_, backend_ and faults_ in this order: members are built as declared and destroyed
  // in reverse. The link is given the clock's address and the schedule is given the link's sensor,
  // so each must exist before the next one.
  std::unique_ptr<Clock> clock_;
  link::SimulatedLink backend_;
  SimFaultSchedule faults_;
};

class RealSource final : public SensorSource {
 public:
  RealSource(link::ChosenLink chosen, std::string serial)
      : chosen_(std::move(chosen)), serial_(std::move(serial)) {}
  link::Link& link() override { return *chosen_.link; }
  Clock& clock() override { return clock_; }
  std::string serial() const override { return serial_; }
  std::string description() const override {
    switch (chosen_.backend) {
      case link::Backend::D2xx:
        return "through the D2XX library";
      case link::Backend::Serial:
        return "through the serial driver";
      default:
        return std::string(link::BackendName(chosen_.backend));
    }
  }
  // Starts from the link's own error and makes it more helpful in two cases. A space in the serial
  // replaces the text, on the serial backend only; the simulated sensor's serial adds a hint,
  // after "; " when there is already something to say.
  std::string WhyOpenFailed() override {
    std::string why = chosen_.link->LastError();
    // The serial driver names its devices after their serial numbers, which have no spaces;
    // the check behind LastError only sees a character it refuses.
    if (chosen_.backend == link::Backend::Serial && serial_.find(' ') != std::string::npos) {
      why = "spaces are not part of serial numbers on the serial driver's devices";
    }
    if (serial_ == sim::kSerialNumber) {
      why += fmt::format("{}{} is the built-in simulated sensor: add --simulate",
                         why.empty() ? "" : "; ", sim::kSerialNumber);
    }
    return why;
  }

 private:
  link::ChosenLink chosen_;
  std::string serial_;
  SteadyClock clock_;
};

link::BackendOptions BackendOptionsOf(const SourceOptions& o) {
  link::BackendOptions b;
  b.d2xx_library = o.d2xx_library;
  // Copied only when given, so that an unset option leaves the default directory of BackendOptions
  // in place.
  if (!o.serial_directory.empty()) b.serial_directory = o.serial_directory;
  return b;
}

// Checks the backend options before a link is made. The simulated backend is refused here even
// though its name may parse, because --simulate is the one way to ask for it. The library path is
// checked whichever backend was named: "lib/x.so" is refused even with --backend serial.
link::Backend RequestedBackend(const SourceOptions& o) {
  const auto b = link::ParseBackend(o.backend);
  if (!b || *b == link::Backend::Simulated) {
    throw CommandError(kExitUsage,
                       fmt::format("--backend {}: use auto, d2xx or serial (and --simulate for "
                                   "the simulated sensor)",
                                   o.backend));
  }
  if (!o.d2xx_library.empty() && !std::filesystem::path(o.d2xx_library).is_absolute()) {
    throw CommandError(kExitUsage, "--d2xx-library needs an absolute path");
  }
  return *b;
}

}  // namespace

// `notes` must not be null; lines are appended to what it already holds. Throws CommandError for
// options that RequestedBackend refuses.
std::vector<ListedSensor> ListRealSensors(const SourceOptions& options,
                                          std::vector<std::string>* notes) {
  const link::Backend requested = RequestedBackend(options);
  std::vector<link::ChosenLink> links;
  if (requested == link::Backend::Auto) {
    // Both where the library loads (a sensor may be bound to either); the serial driver alone
    // where it does not, which is the usual case on Linux and no reason for a warning.
    link::ChosenLink chosen = link::MakeLink(link::Backend::Auto, BackendOptionsOf(options));
    if (!chosen.passed_over.empty() && Verbosity() >= 1) {
      notes->push_back(
          fmt::format("{}: {}", link::BackendName(link::Backend::D2xx), chosen.passed_over));
    }
    // Read before the move on the next line, after which `chosen` is no longer to be used.
    const bool d2xx = chosen.backend == link::Backend::D2xx;
    links.push_back(std::move(chosen));
    if (d2xx && link::HasSerialBackend()) {
      links.push_back(link::MakeLink(link::Backend::Serial, BackendOptionsOf(options)));
    }
  } else {
    links.push_back(link::MakeLink(requested, BackendOptionsOf(options)));
  }
  std::vector<ListedSensor> out;
  for (const link::ChosenLink& chosen : links) {
    const auto devices = chosen.link->ListDevices();
    // The error is looked at only when the list is empty, so a backend that found devices adds no
    // note here, and neither does one that looked without trouble and found none.
    if (devices.empty() && !chosen.link->LastError().empty()) {
      notes->push_back(
          fmt::format("{}: {}", link::BackendName(chosen.backend), chosen.link->LastError()));
    }
    for (const link::DeviceInfo& d : devices) {
      out.push_back({d.serial, std::string(link::BackendName(d.backend)), d.description, d.in_use,
                     d.port, d.usb_id});
    }
  }
  return out;
}

// Two notes "a" and "b" give "no sensor found (a; b); plug one in...". Without notes the
// parentheses are left out altogether.
std::string NoSensorFound(const std::vector<std::string>& notes) {
  std::string why;
  for (const std::string& n : notes) why += (why.empty() ? " (" : "; ") + n;
  return fmt::format(
      "no sensor found{}; plug one in, or add --simulate to use the built-in "
      "simulated sensor",
      why.empty() ? "" : why + ")");
}

std::unique_ptr<SensorSource> OpenSource(const SourceOptions& options) {
  if (options.simulate) {
    // Tested against the defaults, so --backend auto written out in full passes just like no
    // option at all.
    if (options.backend != "auto" || !options.d2xx_library.empty() ||
        !options.serial_directory.empty()) {
      throw CommandError(kExitUsage, "--simulate does not go with a hardware backend's options");
    }
    std::vector<SimFault> faults;
    // The first fault that does not parse ends the command with its reason; none is skipped.
    for (const std::string& text : options.faults) {
      std::string why;
      auto f = ParseSimFault(text, &why);
      if (!f) throw CommandError(kExitUsage, "--sim-fault " + why);
      faults.push_back(*f);
    }
    return std::make_unique<SimulatedSource>(options.serial, options.virtual_time,
                                             std::move(faults));
  }
  // Refused rather than ignored, so that nobody takes a run on real hardware for one with faults
  // or virtual time.
  if (!options.faults.empty()) throw CommandError(kExitUsage, "--sim-fault needs --simulate");
  if (options.virtual_time) throw CommandError(kExitUsage, "--virtual-time needs --simulate");

  const link::Backend requested = RequestedBackend(options);
  link::ChosenLink chosen = link::MakeLink(requested, BackendOptionsOf(options));
  if (!chosen.passed_over.empty() && Verbosity() >= 1) {
    PrintLine(fmt::format("{}: {}; using the {} backend", link::BackendName(link::Backend::D2xx),
                          chosen.passed_over, link::BackendName(chosen.backend)));
  }
  // A serial number that was given is not compared with the device list; a wrong one shows only
  // when the link is opened.
  std::string serial = options.serial;
  if (serial.empty()) {
    const auto devices = chosen.link->ListDevices();
    if (devices.empty()) {
      std::vector<std::string> notes;
      if (!chosen.link->LastError().empty()) {
        notes.push_back(
            fmt::format("{}: {}", link::BackendName(chosen.backend), chosen.link->LastError()));
      }
      throw CommandError(kExitFailed, NoSensorFound(notes));
    }
    // Never picks one by itself. This is a usage error, unlike finding no sensor, since naming one
    // of those printed puts it right.
    if (devices.size() > 1) {
      std::string names;
      for (const auto& d : devices) names += (names.empty() ? "" : ", ") + d.serial;
      throw CommandError(kExitUsage,
                         fmt::format("several sensors are plugged in ({}): name one", names));
    }
    serial = devices.front().serial;
  }
  return std::make_unique<RealSource>(std::move(chosen), std::move(serial));
}

}  // namespace gyrovane::cli
