/*
 * Turns a SourceSpec into the link, clock and serial number that a session runs on. OpenSource
 * refuses options that do not go together, then builds either a simulated source or one that owns
 * a real backend's link. A simulated source passes its open, stream start and ticks on to a fault
 * schedule; a real one mainly explains failed opens. ListSensors shares the option check but asks
 * several backends and collects their troubles as notes instead of throwing them.
 */
#include "sensor/source.h"

#include <filesystem>

#include "sensor/backends.h"
#include "sensor/failure.h"
#include "sim/sim_faults.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::sensor {

namespace {

class SimulatedSource final : public Source {
 public:
  // The link simulates one sensor, numbered simulated_serial or else the built-in number, while
  // the serial to open prefers spec.serial. The two can therefore differ when a spec names a
  // serial of its own.
  SimulatedSource(const SourceSpec& spec, std::vector<sim::SimFault> faults)
      : faults_wait_for_stream_(spec.faults_wait_for_stream),
        open_serial_(!spec.serial.empty()             ? spec.serial
                     : !spec.simulated_serial.empty() ? spec.simulated_serial
                                                      : std::string(sim::kSerialNumber)),
        clock_(spec.virtual_time
                   ? static_cast<std::unique_ptr<Clock>>(std::make_unique<VirtualClock>())
                   : std::make_unique<SteadyClock>()),
        link_(std::vector<std::string>{spec.simulated_serial.empty() ? sim::kSerialNumber
                                                                     : spec.simulated_serial},
              clock_.get()),
        faults_(std::move(faults), link_.sensor(0), spec.shared_fault_origin_us) {
    link_.sensor(0).SetClockSkewPpm(spec.simulated_skew_ppm);
  }

  link::Link& link() override { return link_; }
  Clock& clock() override { return *clock_; }
  std::string serial() const override { return open_serial_; }
  link::Backend backend() const override { return link::Backend::Simulated; }
  std::string description() const override {
    return std::string(InfoOf(link::Backend::Simulated).what);
  }
  bool simulated() const override { return true; }
  // Session calls this only after a successful open. With faults_wait_for_stream_ set it does
  // nothing, so time spent open and idle does not count towards a fault.
  void MarkOpen() override {
    if (!faults_wait_for_stream_) faults_.MarkStart(clock_->NowUs());
  }
  void MarkStart() override { faults_.MarkStream(clock_->NowUs()); }
  void BeforeTick() override { faults_.BeforeTick(clock_->NowUs()); }

 private:
  bool faults_wait_for_stream_;
  std::string open_serial_;
  // Declaration order is initialization order: link_ is built with a pointer to this clock, and
  // faults_ with the sensor inside link_. Moving one above what it uses would hand it an object
  // not yet constructed.
  std::unique_ptr<Clock> clock_;
  sim::SimulatedLink link_;
  sim::SimFaultSchedule faults_;
};

class RealSource final : public Source {
 public:
  RealSource(ChosenLink chosen, std::string serial, std::string simulated_hint)
      : chosen_(std::move(chosen)),
        serial_(std::move(serial)),
        simulated_hint_(std::move(simulated_hint)) {}
  link::Link& link() override { return *chosen_.link; }
  Clock& clock() override { return clock_; }
  std::string serial() const override { return serial_; }
  link::Backend backend() const override { return chosen_.backend; }
  std::string description() const override { return std::string(InfoOf(chosen_.backend).what); }
  // Session::Open puts this text in parentheses at the end of its failure line, so an empty result
  // adds nothing.
  std::string WhyOpenFailed() override {
    std::string why = chosen_.link->LastError();
    // The serial driver names its devices after their serial numbers, which have no spaces;
    // the check behind LastError only sees a character it refuses.
    if (chosen_.backend == link::Backend::Serial && serial_.find(' ') != std::string::npos) {
      // Replaces the link's own error rather than adding to it.
      why = "spaces are not part of serial numbers on the serial driver's devices";
    }
    // Someone asked a real backend for the simulated sensor's number. With no other reason and the
    // hint "add --simulate", the text is "SIM00001 is the built-in simulated sensor: add
    // --simulate"; with one, "; " joins the two.
    if (serial_ == sim::kSerialNumber && !simulated_hint_.empty()) {
      why += (why.empty() ? "" : "; ") + std::string(sim::kSerialNumber) +
             " is the built-in simulated sensor: " + simulated_hint_;
    }
    return why;
  }

 private:
  ChosenLink chosen_;
  std::string serial_;
  std::string simulated_hint_;
  SteadyClock clock_;
};

// Both OpenSource and ListSensors come through here, so a relative library path, whose meaning
// would shift with the working directory, is refused before a link is made.
BackendOptions BackendOptionsOf(const SourceSpec& spec) {
  if (!spec.d2xx_library.empty() && !std::filesystem::path(spec.d2xx_library).is_absolute()) {
    throw Failure(FailureKind::BadRequest, "the D2XX library needs an absolute path");
  }
  BackendOptions b;
  b.d2xx_library = spec.d2xx_library;
  // Copied only when set, so that an empty spec keeps the default in BackendOptions.
  if (!spec.serial_directory.empty()) b.serial_directory = spec.serial_directory;
  return b;
}

std::string Note(link::Backend backend, const std::string& why) {
  return std::string(link::BackendName(backend)) + ": " + why;
}

}  // namespace

std::unique_ptr<Source> OpenSource(const SourceSpec& spec, std::string* passed_over) {
  if (spec.backend == link::Backend::Simulated) {
    if (!spec.d2xx_library.empty() || !spec.serial_directory.empty()) {
      throw Failure(FailureKind::BadRequest,
                    "the simulated sensor takes no D2XX library or serial folder");
    }
    std::vector<sim::SimFault> faults;
    // The first fault that does not parse ends the open, with the parser's reason as the message.
    for (const std::string& text : spec.faults) {
      std::string why;
      auto f = sim::ParseSimFault(text, &why);
      if (!f) throw Failure(FailureKind::BadRequest, why);
      faults.push_back(*f);
    }
    return std::make_unique<SimulatedSource>(spec, std::move(faults));
  }
  // From here on the backend is real or Auto, so options that only a simulated sensor can honour
  // are refused, not silently ignored.
  if (!spec.faults.empty()) {
    throw Failure(FailureKind::BadRequest, "faults are for the simulated sensor");
  }
  if (spec.virtual_time) {
    throw Failure(FailureKind::BadRequest, "virtual time is for the simulated sensor");
  }
  ChosenLink chosen = MakeLink(spec.backend, BackendOptionsOf(spec));
  // Written before the search for a sensor, so the caller has the reason even when that search
  // throws.
  if (passed_over != nullptr) *passed_over = chosen.passed_over;
  std::string serial = spec.serial;
  // Only an empty serial number causes a listing. A given one is taken as it stands, and a sensor
  // that is absent shows up when the session opens it.
  if (serial.empty()) {
    const auto devices = chosen.link->ListDevices();
    if (devices.empty()) {
      std::vector<std::string> notes;
      if (!chosen.link->LastError().empty()) {
        notes.push_back(Note(chosen.backend, chosen.link->LastError()));
      }
      throw Failure(FailureKind::NotFound, "no sensor found", std::nullopt, std::move(notes));
    }
    // Sensors in use count as well: one free and one busy still make the choice ambiguous.
    if (devices.size() > 1) {
      std::string names;
      for (const auto& d : devices) names += (names.empty() ? "" : ", ") + d.serial;
      throw Failure(FailureKind::Ambiguous,
                    "several sensors are plugged in (" + names + "): name one");
    }
    serial = devices.front().serial;
  }
  return std::make_unique<RealSource>(std::move(chosen), std::move(serial), spec.simulated_hint);
}

Listing ListSensors(const SourceSpec& spec, bool note_passed_over) {
  const BackendOptions options = BackendOptionsOf(spec);
  Listing out;
  std::vector<ChosenLink> links;
  if (spec.backend == link::Backend::Auto) {
    // The automatic choice and every real backend after it that can serve here: both where the
    // vendor library loads (a sensor may be bound to either), the serial driver alone where it
    // does not, which is the usual case on Linux and no reason for a warning.
    ChosenLink chosen = MakeLink(link::Backend::Auto, options);
    if (!chosen.passed_over.empty() && note_passed_over) {
      out.notes.push_back(Note(link::Backend::D2xx, chosen.passed_over));
    }
    // Copied out before chosen is moved into links.
    const link::Backend first = chosen.backend;
    links.push_back(std::move(chosen));
    // Turns true at the chosen backend's own entry, which is skipped because its link is already
    // in the list. Entries ahead of it are not tried.
    bool after = false;
    for (const BackendInfo& b : Backends()) {
      if (!b.real) continue;
      if (b.backend == first) {
        after = true;
        continue;
      }
      if (!after) continue;
      ChosenLink next = MakeLink(b.backend, options);
      std::string why;
      // A backend without a ready check is taken as able to serve. One that is not ready is left
      // out and its reason dropped.
      if (b.ready == nullptr || b.ready(*next.link, &why)) links.push_back(std::move(next));
    }
  } else {
    links.push_back(MakeLink(spec.backend, options));
  }
  for (const ChosenLink& c : links) {
    const auto devices = c.link->ListDevices();
    // A backend that cannot look becomes a note, and the remaining links are still asked. An error
    // beside a non-empty list is not reported.
    if (devices.empty() && !c.link->LastError().empty()) {
      out.notes.push_back(Note(c.backend, c.link->LastError()));
    }
    for (const link::DeviceInfo& d : devices) {
      // Filled by position, so this must follow the field order of ListedSensor; swapping two of
      // the strings would still compile.
      out.sensors.push_back({d.serial, d.backend, d.description, d.in_use, d.port, d.usb_id});
    }
  }
  return out;
}

}  // namespace gyrovane::sensor
