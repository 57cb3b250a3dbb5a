// Options that several commands of `gyrovane` share, whichever folder defines the command: what
// sensor to open and how (--simulate, --backend, ...), the settings applied before a stream
// (--gain, --filter, --rate), a port, and the exit codes' lines of the help's footers. Values are
// checked after the parse, so that a bad one is one line naming the option and what it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/protocol.h"
#include "toolkit/source_options.h"

namespace CLI {
class App;
}  // namespace CLI

namespace gyrovane::toolkit {

// The lines of the exit codes in the help's footers.
inline constexpr char kCodesOk[] = "  0  success\n";
inline constexpr char kCodesFailed[] =
    "  1  the command failed: no sensor, the open failed, the sensor refused, a file error\n";
inline constexpr char kCodesUsage[] = "  2  bad command line\n";
inline constexpr char kCodesInterrupted[] = "  130  Ctrl-C while the sensor was being opened\n";

// The help's groups of options.
inline constexpr char kHardware[] = "Hardware";
inline constexpr char kSimulated[] = "Simulated sensor";

// -v and -vv, counted into `verbosity`.
void AddVerbose(CLI::App* app, int& verbosity);

// --backend, --d2xx-library and --serial-dir: how to reach a real sensor.
void AddHardwareOptions(CLI::App* app, SourceOptions& options);

// --direct: open the sensor's link here even when a gyrovane daemon owns it.
void AddDirectOption(CLI::App* app, SourceOptions& o);

// --simulate, -v, --backend, --d2xx-library, --serial-dir; with `faults` also --sim-fault and
// --virtual-time.
void AddSourceOptions(CLI::App* app, SourceOptions& options, int& verbosity, bool faults);

// --gain, --filter and --rate as typed, checked by SettingsOf.
struct SettingTexts {
  std::string gain, filter, rate;
};
void AddSettingOptions(CLI::App* app, SettingTexts& texts);

// The setting `text` names, nullopt for none. Throws CommandError (exit 2) naming `option` and
// the values it takes.
std::optional<std::int32_t> Setting(const std::string& text, const char* option,
                                    const protocol::Setting& setting);
SettingsOptions SettingsOf(const SettingTexts& texts);

// A TCP port from 0 to 65535, as --port gives it. Throws CommandError (exit 2).
int Port(const std::string& text);

}  // namespace gyrovane::toolkit
