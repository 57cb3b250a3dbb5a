/*
 * Declares options on a CLI11 command and turns typed text into checked values. The Add functions
 * bind each option to a field or counter the caller owns, so those objects must outlive the parse.
 * The choices shown in the help come from the sensor layer's and the protocol's own tables, so the
 * help follows those tables. Settings stay text through the parse; SettingsOf converts them
 * afterwards, as Port does a port, and both throw CommandError with the usage exit code.
 */
#include "toolkit/option_groups.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <vector>

#include "sensor/backends.h"
#include "sensor/words.h"
#include "sim/sim_faults.h"
#include "sim/simulated_sensor.h"
#include "toolkit/errors.h"

namespace gyrovane::toolkit {

void AddVerbose(CLI::App* app, int& verbosity) {
  // CLI11 counts a flag bound to an int, so -vv stores 2.
  app->add_flag("-v,--verbose", verbosity,
                "show every call to the link and its status on stderr as it happens (-vv: also "
                "each poll of the receive queue)");
}

namespace {

// --backend's help and its choices, from the sensor layer's table of backends: "auto (the first
// of these that loads, in this order; the default), d2xx (through the D2XX library) or serial
// (through the serial driver)".
std::string BackendHelp() {
  std::string help =
      "how to reach the sensor: auto (the first of these that loads, in this order; "
      "the default)";
  // The real backends are gathered first because the loop below must know which is last: two give
  // ", first (...) or second (...)", a single one just " or first (...)".
  std::vector<const sensor::BackendInfo*> real;
  for (const sensor::BackendInfo& b : sensor::Backends()) {
    if (b.real) real.push_back(&b);
  }
  for (std::size_t i = 0; i < real.size(); ++i) {
    help += fmt::format("{}{} ({})", i + 1 == real.size() ? " or " : ", ",
                        link::BackendName(real[i]->backend), real[i]->what);
  }
  return help;
}

std::string BackendTypeName() {
  std::string names(link::BackendName(link::Backend::Auto));
  for (const sensor::BackendInfo& b : sensor::Backends()) {
    if (b.real) names += fmt::format("|{}", link::BackendName(b.backend));
  }
  return names;
}

}  // namespace

void AddHardwareOptions(CLI::App* app, SourceOptions& o) {
  // No check is attached to these options: a bad backend name or a relative library path is
  // refused after the parse, by SpecOf.
  app->add_option("--backend", o.backend, BackendHelp())
      ->type_name(BackendTypeName())
      ->group(kHardware);
  app->add_option("--d2xx-library", o.d2xx_library,
                  "absolute path of the D2XX library, when it is not installed where the system "
                  "looks")
      ->type_name("FILE")
      ->group(kHardware);
  app->add_option("--serial-dir", o.serial_directory,
                  "where the serial driver lists its devices by serial number (default: "
                  "/dev/serial/by-id)")
      ->type_name("DIR")
      ->group(kHardware);
}

void AddDirectOption(CLI::App* app, SourceOptions& o) {
  app->add_flag("--direct", o.direct,
                "open the sensor's link here even when a gyrovane daemon owns it (by default the "
                "command goes through the daemon, whose socket GYROVANE_SOCKET names)");
}

void AddSourceOptions(CLI::App* app, SourceOptions& o, int& verbosity, bool faults) {
  app->add_flag("--simulate", o.simulate,
                "use the built-in simulated sensor " + std::string(sim::kSerialNumber) +
                    " (its data is not real)");
  AddVerbose(app, verbosity);
  AddHardwareOptions(app, o);
  // A command without the next two options leaves faults and virtual_time at their defaults, which
  // is what DaemonMayServe requires.
  if (!faults) return;
  // A vector option in CLI11 would otherwise take the words that follow as further faults.
  // allow_extra_args(false) limits each --sim-fault to one value, so a positional argument after
  // it is not swallowed.
  app->add_option("--sim-fault", o.faults,
                  "give the simulated sensor a fault, KIND[@T][:N], T counted from the start of "
                  "the stream; once per fault:\n" +
                      sim::SimFaultHelp())
      ->type_name("FAULT")
      ->allow_extra_args(false)
      ->group(kSimulated);
  app->add_flag("--virtual-time", o.virtual_time,
                "run the simulated sensor on a virtual clock: as fast as the machine goes, and the "
                "same output on every run")
      ->group(kSimulated);
}

namespace {

// `meaning` is placed directly after "starts", so it must bring its own leading space, or be
// empty.
std::string SettingHelp(const protocol::Setting& setting, const std::string& meaning) {
  return fmt::format("{} before the stream starts{}: {}", setting.what, meaning,
                     sensor::SettingAccepted(setting));
}

}  // namespace

void AddSettingOptions(CLI::App* app, SettingTexts& t) {
  app->add_option("--gain", t.gain, SettingHelp(protocol::kGain, " (G8 amplifies eight times)"))
      ->type_name("GAIN");
  app->add_option("--filter", t.filter, SettingHelp(protocol::kFilter, ""))->type_name("FILTER");
  app->add_option("--rate", t.rate,
                  SettingHelp(protocol::kRate,
                              fmt::format(" ({} = {} records/s)", protocol::kRate.Name(I100),
                                          protocol::RecordsPerSecond(I100))))
      ->type_name("RATE");
}

std::optional<std::int32_t> Setting(const std::string& text, const char* option,
                                    const protocol::Setting& setting) {
  // Empty text means the option was not given, so the sensor's setting is left as it is.
  if (text.empty()) return std::nullopt;
  if (auto v = sensor::ParseSetting(setting, text)) return v;
  throw CommandError(kExitUsage, fmt::format("{} {}: not a setting; use {}", option, text,
                                             sensor::SettingAccepted(setting)));
}

// The first bad setting throws, in the order gain, filter, rate, so one error line names one
// option.
SettingsOptions SettingsOf(const SettingTexts& texts) {
  SettingsOptions settings;
  settings.gain = Setting(texts.gain, "--gain", protocol::kGain);
  settings.filter = Setting(texts.filter, "--filter", protocol::kFilter);
  settings.rate = Setting(texts.rate, "--rate", protocol::kRate);
  return settings;
}

int Port(const std::string& text) {
  int port = -1;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, port);
  // from_chars skips no spaces and takes no plus sign. Empty text and a number too big for an int
  // set `ec`; "80x" stops before the end; "-1" and "70000" parse, and the range check refuses
  // them.
  if (ec != std::errc() || stop != end || port < 0 || port > 65535) {
    throw CommandError(kExitUsage,
                       fmt::format("--port {}: not a port; use a number from 0 to 65535", text));
  }
  return port;
}
}  // namespace gyrovane::toolkit
