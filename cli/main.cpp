// gyrovane: the command-line host. Parses the command line with CLI11 and runs one command;
// every failure ends as one line on stderr and a non-zero exit code (errors.h).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "about/about.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "cli/errors.h"
#include "cli/sim_faults.h"
#include "cli/terminal.h"
#include "cli/words.h"

namespace gyrovane::cli {
namespace {

constexpr char kExitCodes[] =
    "Exit codes: 0 success; 1 the command failed (no sensor, open failed, parameters refused, "
    "file error); 2 bad command line; 3 the stream ended early because the sensor was lost or "
    "fell silent (the samples received until then are written).";

void AddSourceOptions(CLI::App* app, SourceOptions& o, bool serial, bool faults = true) {
  if (serial) {
    app->add_option("SERIAL", o.serial,
                    "USB serial number of the sensor (default: the only one plugged in)");
  }
  app->add_option("--backend", o.backend,
                  "how to reach the sensor: auto (the D2XX library where it loads, else the "
                  "serial driver), d2xx or serial")
      ->group("Hardware");
  app->add_option("--d2xx-library", o.d2xx_library,
                  "absolute path of the D2XX library, when it is not installed where the system "
                  "looks")
      ->group("Hardware");
  app->add_option("--serial-dir", o.serial_directory,
                  "where the serial driver's devices are listed by serial number (default "
                  "/dev/serial/by-id)")
      ->group("Hardware");
  app->add_flag("--simulate", o.simulate,
                "use the built-in simulated sensor " + std::string(sim::kSerialNumber) +
                    " (its data is not real)");
  if (!faults) return;
  app->add_option("--sim-fault", o.faults,
                  "give the simulated sensor a fault, KIND[@T][:N], T from the start of the stream "
                  "(repeatable):\n" +
                      SimFaultHelp())
      ->group("Simulated sensor");
  app->add_flag("--virtual-time", o.virtual_time,
                "run the simulated sensor on a virtual clock: as fast as the machine goes, and the "
                "same output on every run")
      ->group("Simulated sensor");
}

struct SettingTexts {
  std::string gain, filter, rate;
};

std::string SettingHelp(const protocol::Setting& setting, const std::string& example) {
  return fmt::format("{} before the stream starts: {}{}, or {}", setting.what,
                     SettingChoices(setting), example, SettingRange(setting));
}

void AddSettingOptions(CLI::App* app, SettingTexts& t) {
  app->add_option("--gain", t.gain, SettingHelp(protocol::kGain, ""));
  app->add_option("--filter", t.filter, SettingHelp(protocol::kFilter, ""));
  app->add_option(
      "--rate", t.rate,
      SettingHelp(protocol::kRate, fmt::format(" ({} = {} records/s)", protocol::kRate.Name(I100),
                                               protocol::RecordsPerSecond(I100))));
}

struct LimitTexts {
  std::string duration;
  std::string format = "csv";
};

void AddOutputOptions(CLI::App* app, StreamOptions& o, LimitTexts& t, bool output_help_record) {
  app->add_option("--duration", t.duration, "stop after this time: 10s, 500ms, 2m (default: none)");
  app->add_option("--count", o.count, "stop after this many samples (default: none)")
      ->check(CLI::PositiveNumber);
  app->add_option("-o,--output", o.output,
                  output_help_record ? "also write the samples to FILE"
                                     : "write the samples to FILE (default: standard output)");
  app->add_option("--format", t.format, "csv (a header line, then one line a sample) or jsonl")
      ->check(CLI::IsMember({"csv", "jsonl"}));
  app->add_flag("-q,--quiet", o.quiet, "no status line and no summary on stderr");
}

std::optional<std::int32_t> Setting(const std::string& text, const char* option,
                                    const protocol::Setting& setting) {
  if (text.empty()) return std::nullopt;
  if (auto v = ParseSetting(setting, text)) return v;
  throw CommandError(kExitUsage, fmt::format("{} {}: not a setting; use one of {} or {}", option,
                                             text, SettingChoices(setting), SettingRange(setting)));
}

void Finish(StreamOptions& o, const SettingTexts& s, const LimitTexts& l) {
  o.settings.gain = Setting(s.gain, "--gain", protocol::kGain);
  o.settings.filter = Setting(s.filter, "--filter", protocol::kFilter);
  o.settings.rate = Setting(s.rate, "--rate", protocol::kRate);
  if (!l.duration.empty()) {
    const auto us = ParseDurationUs(l.duration);
    if (!us || *us <= 0) {
      throw CommandError(kExitUsage, fmt::format("--duration {}: not a duration such as 10s, "
                                                 "500ms or 2m",
                                                 l.duration));
    }
    o.duration_us = *us;
  }
  o.format = l.format == "jsonl" ? SampleFormat::Jsonl : SampleFormat::Csv;
}

int Main(int argc, char** argv) {
  CLI::App app{
      "gyrovane: read the six-axis inertial sensor from the command line.\n"
      "Start with `gyrovane info --simulate` and `gyrovane stream --simulate "
      "--duration 3`."};
  app.name("gyrovane");
  app.footer(kExitCodes);
  app.require_subcommand(1);
  app.set_version_flag("--version", [] {
    const about::LibraryInfo info = about::ThisLibrary();
    return fmt::format("gyrovane {}.{}.{}", info.major, info.minor, info.revision);
  });

  SourceOptions list_source;
  auto* list = app.add_subcommand("list", "list the sensors that can be opened");
  AddSourceOptions(list, list_source, false, false);

  SourceOptions info_source;
  auto* info = app.add_subcommand(
      "info", "open a sensor, print its settings and calibration table, close it");
  AddSourceOptions(info, info_source, true);

  StreamOptions stream_opts;
  SettingTexts stream_settings;
  LimitTexts stream_limits;
  auto* stream = app.add_subcommand(
      "stream", "stream samples as CSV or JSON lines until --duration, --count or Ctrl-C");
  AddSourceOptions(stream, stream_opts.source, true);
  AddSettingOptions(stream, stream_settings);
  AddOutputOptions(stream, stream_opts, stream_limits, false);

  SourceOptions params_source;
  std::string params_text;
  auto* params = app.add_subcommand(
      "params", "upload a parameter string (P... or N... with 27 '*', or Z) to a sensor");
  params->add_option("TEXT", params_text, "the parameter string, or @FILE for a file's first line")
      ->required();
  AddSourceOptions(params, params_source, true);

  StreamOptions record_opts;
  SettingTexts record_settings;
  LimitTexts record_limits;
  std::string record_file;
  auto* record = app.add_subcommand(
      "record", "capture the raw bytes a sensor sends, with their times, for replay");
  record->add_option("FILE", record_file, "the capture file to write (format: CAPTURE_FORMAT.md)")
      ->required();
  AddSourceOptions(record, record_opts.source, true);
  AddSettingOptions(record, record_settings);
  AddOutputOptions(record, record_opts, record_limits, true);

  StreamOptions replay_opts;
  LimitTexts replay_limits;
  std::string replay_file;
  auto* replay = app.add_subcommand(
      "replay", "play a capture back through the control, printing its samples as stream does");
  replay->add_option("FILE", replay_file, "a capture written by gyrovane record")->required();
  AddOutputOptions(replay, replay_opts, replay_limits, false);

  std::string plot_csv, plot_image;
  auto* plot =
      app.add_subcommand("plot",
                         "draw a CSV written by stream as an SVG image: gyroscope, accelerometer, "
                         "temperature against time");
  plot->add_option("CSV", plot_csv, "the samples, as written by gyrovane stream --format csv")
      ->required();
  plot->add_option("-o,--output", plot_image, "the image to write (.svg)")->required();

  auto* about = app.add_subcommand("about", "print the About texts");

  // CLI11 would take an unknown command for a stray argument; say what the commands are.
  std::string commands;
  bool known = false;
  for (CLI::App* sub : app.get_subcommands({})) {
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
    if (argc >= 2 && sub->check_name(argv[1])) known = true;
  }
  if (argc < 2) {
    PrintLine(fmt::format("a command is needed: {}; see gyrovane --help", commands));
    return kExitUsage;
  }
  if (argv[1][0] != '-' && !known) {
    PrintLine(fmt::format("{} is not a command; the commands are {}", argv[1], commands));
    return kExitUsage;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    if (const auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
    PrintLine(fmt::format("{}; see gyrovane --help", what));
    return kExitUsage;
  }

  ConsoleHost::InstallInterruptHandler();
#ifdef SIGPIPE
  // A closed pipe is reported by the write that meets it, so the stream can close the sensor.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    if (*list) return RunList(list_source);
    if (*info) return RunInfo(info_source);
    if (*stream) {
      Finish(stream_opts, stream_settings, stream_limits);
      return RunStream(stream_opts);
    }
    if (*params) return RunParams(params_source, params_text);
    if (*record) {
      Finish(record_opts, record_settings, record_limits);
      return RunRecord(record_file, record_opts);
    }
    if (*replay) {
      Finish(replay_opts, {}, replay_limits);
      return RunReplay(replay_file, replay_opts);
    }
    if (*plot) return RunPlot(plot_csv, plot_image);
    if (*about) return RunAbout();
  } catch (const CommandError& e) {
    PrintLine(e.what());
    return e.exit_code();
  } catch (const std::exception& e) {
    PrintLine(fmt::format("internal error: {}", e.what()));
    return kExitFailed;
  }
  return kExitUsage;
}

}  // namespace
}  // namespace gyrovane::cli

int main(int argc, char** argv) {
  return gyrovane::cli::Main(argc, argv);
}
