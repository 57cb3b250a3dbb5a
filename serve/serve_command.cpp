// `gyrovane serve`: the sensors' live view in a browser, until Ctrl-C. The command lives here,
// beside the server it runs, and joins the program's command line through the command table.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "profile/sensor_profile.h"
#include "sensor/failure.h"
#include "serve/listen_address.h"
#include "serve/live_sensor.h"
#include "serve/request_checks.h"
#include "serve/web_server.h"
#include "toolkit/command_table.h"
#include "toolkit/errors.h"
#include "toolkit/option_groups.h"
#include "toolkit/signals.h"
#include "toolkit/source_options.h"
#include "toolkit/terminal.h"

namespace gyrovane::serve {

namespace {

using toolkit::CommandError;
using toolkit::PrintLine;

struct ServeOptions {
  toolkit::SourceOptions source;      // its `serial` unused: see serials
  std::vector<std::string> serials;   // empty: the one sensor there is
  toolkit::SettingsOptions settings;  // applied to every sensor after its open
  std::string bind = "127.0.0.1";
  int port = 8080;      // 0: any free port
  std::string profile;  // a sensor profile's file; empty: counts
};

bool Loopback(const std::string& address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

sensor::SourceSpec SpecFor(const ServeOptions& options, const std::string& serial) {
  toolkit::SourceOptions source = options.source;
  source.serial = serial;
  return toolkit::SpecOf(source);
}

int RunServe(const ServeOptions& options) {
  // Read before any sensor is opened: a profile at fault is the command line's.
  std::shared_ptr<const profile::Profile> units;
  if (!options.profile.empty()) {
    try {
      units = std::make_shared<const profile::Profile>(profile::ReadProfile(options.profile));
    } catch (const profile::ProfileError& e) {
      throw CommandError(toolkit::kExitUsage, e.what());
    }
  }
  std::vector<std::string> serials = options.serials;
  if (serials.empty()) serials.emplace_back();
  std::vector<std::unique_ptr<LiveSensor>> sensors;
  try {
    for (const std::string& serial : serials) {
      sensors.push_back(std::make_unique<LiveSensor>(SpecFor(options, serial)));
      LiveSensor& s = *sensors.back();
      s.Open();
      const auto& set = options.settings;
      if (set.gain || set.filter || set.rate) s.Set(set.gain, set.filter, set.rate);
      const sensor::SensorInfo info = s.status().info;
      if (info.simulated) {
        PrintLine(fmt::format("{}: simulated sensor, its data is not real", info.serial));
      }
    }
  } catch (const sensor::Failure& e) {
    toolkit::ThrowAsCommandError(e);
  } catch (const std::invalid_argument& e) {
    throw CommandError(toolkit::kExitUsage, e.what());
  }

  // Ctrl-C while a sensor was being opened.
  if (toolkit::Interrupted()) return toolkit::kExitInterrupted;

  std::vector<LiveSensor*> watched;
  for (const auto& s : sensors) watched.push_back(s.get());
  ServerOptions server_options;
  server_options.bind = options.bind;
  server_options.port = options.port;
  server_options.token = NewToken();
  server_options.profile = units;
  WebServer server(watched, server_options);
  if (!server.Bind()) {
    throw CommandError(toolkit::kExitFailed,
                       RefusalWords(server.refusal(), options.bind, options.port));
  }
  if (!Loopback(options.bind)) {
    PrintLine(
        fmt::format("warning: listening on {}: other machines can reach the page; the "
                    "token in its address is all that keeps them from the sensor",
                    options.bind));
  }
  // On all of this machine's addresses, the page's address as other machines reach it: each
  // of the machine's addresses, one a line.
  for (const std::string& host : ReachableHosts(options.bind)) {
    std::fputs(
        fmt::format("http://{}:{}/?token={}\n", host, server.port(), server_options.token).c_str(),
        stdout);
  }
  std::fflush(stdout);
  PrintLine("serving the live view; Ctrl-C ends it");

  std::thread serving([&server] { server.Run(); });
  while (!toolkit::Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  serving.join();
  sensors.clear();  // each closes its sensor, a stream through the delayed close
  return toolkit::kExitOk;
}

// The options as typed, kept as long as the parser that fills them.
struct ServeCommand {
  ServeOptions options;
  toolkit::SettingTexts settings;
  std::string port;
};

void AddServeCommand(toolkit::CommandBuilder& builder) {
  auto command = std::make_shared<ServeCommand>();
  CLI::App* serve = builder.Add(
      "serve",
      "show the sensors live in a browser: plot, state, settings, start, stop; until Ctrl-C",
      {"gyrovane serve --simulate", "gyrovane serve A1B2C3D4 E5F6A7B8 --port 8081",
       "gyrovane serve --profile sensor.toml"},
      std::string(toolkit::kCodesOk) + toolkit::kCodesFailed + toolkit::kCodesUsage +
          toolkit::kCodesInterrupted,
      [command] {
        command->options.settings = toolkit::SettingsOf(command->settings);
        if (!command->port.empty()) command->options.port = toolkit::Port(command->port);
        return RunServe(command->options);
      });
  serve
      ->add_option("SERIAL", command->options.serials,
                   "USB serial numbers of the sensors (default: the only one plugged in)")
      ->type_name("");
  toolkit::AddSettingOptions(serve, command->settings);
  serve
      ->add_option("--bind", command->options.bind,
                   "the address to listen on (default: 127.0.0.1, this machine only; any other "
                   "lets other machines reach the page, and 0.0.0.0 prints the page's address "
                   "for each of this machine's)")
      ->type_name("ADDRESS");
  // Checked after the parse, as every value is, so that the help names the value and no parser
  // type or range: PORT, not PORT:INT in [0 - 65535].
  serve
      ->add_option("--port", command->port,
                   "the port to listen on (default: 8080; 0: any free one); one that another "
                   "program holds is refused")
      ->type_name("PORT");
  serve
      ->add_option("--profile", command->options.profile,
                   "a sensor profile (profile/PROFILE_FORMAT.md): the page plots the values in "
                   "its units (rad/s, m/s^2, degC... as it says) and names it; without one, in "
                   "counts")
      ->type_name("FILE");
  toolkit::AddSourceOptions(serve, command->options.source, builder.verbosity(), true);
}

const toolkit::CommandRegistration kServe("serve", AddServeCommand);

}  // namespace

}  // namespace gyrovane::serve
