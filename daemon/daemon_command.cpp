// `gyrovane daemon`: owns sensors and serves them to many programs at once over a Unix socket
// (PROTOCOL.md), until SIGTERM or Ctrl-C; SIGHUP reads its configuration file again. The
// command lives here, beside the daemon it runs, and joins the program's command line through
// the command table.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "daemon/config.h"
#include "daemon/daemon.h"
#include "daemon/socket_place.h"
#include "daemon/unix_listener.h"
#include "sensor/failure.h"
#include "sim/sim_faults.h"
#include "toolkit/command_table.h"
#include "toolkit/errors.h"
#include "toolkit/option_groups.h"
#include "toolkit/source_options.h"
#include "toolkit/terminal.h"

namespace gyrovane::daemon {

namespace {

using toolkit::CommandError;
using toolkit::kExitUsage;
using toolkit::PrintLine;

struct DaemonCommandOptions {
  std::vector<std::string> serials;
  bool all = false;
  int simulate = 0;  // SIM00001..SIM0000N
  std::string socket;
  std::string config;
  toolkit::SourceOptions source;  // the backend, library and serial folder; simulated faults
  toolkit::SettingsOptions settings;
};

std::atomic<Daemon*> running{nullptr};

extern "C" void OnStop(int signal_number) {
  if (Daemon* d = running.load()) d->RequestStop();
  // The next one is not caught: it ends the program even if a close should hang.
  std::signal(signal_number, SIG_DFL);
}

extern "C" void OnHangUp(int) {
  if (Daemon* d = running.load()) d->RequestReload();
}

int RunDaemon(const DaemonCommandOptions& options) {
  if (options.simulate < 0 || options.simulate > 99999) {
    throw CommandError(kExitUsage, "--simulate takes a number of sensors from 1 to 99999");
  }
  if (options.serials.empty() && !options.all && options.simulate == 0 && options.config.empty()) {
    throw CommandError(kExitUsage,
                       "name the sensors to own (SERIAL...), or give --all, --simulate N or "
                       "--config FILE");
  }
  if (!options.source.faults.empty() && options.simulate == 0) {
    throw CommandError(kExitUsage, "--sim-fault needs --simulate N");
  }
  DaemonOptions d;
  d.serials = options.serials;
  d.all = options.all;
  d.simulate = options.simulate;
  d.config = options.config;
  d.settings = Settings{options.settings.gain, options.settings.filter, options.settings.rate};
  toolkit::SourceOptions source = options.source;
  const bool faults = !source.faults.empty();
  // The simulated sensors are made by the daemon; the spec carries their faults and the
  // hardware's backend for the others.
  source.faults.clear();
  d.source = toolkit::SpecOf(source);
  if (faults) d.source.faults = options.source.faults;

  std::unique_ptr<Daemon> instance;
  try {
    const SocketPlace place = ChooseSocket(ThisEnvironment(options.socket));
    instance = std::make_unique<Daemon>(std::move(d), place);
  } catch (const ListenError& e) {
    throw CommandError(toolkit::kExitFailed, e.what());
  } catch (const ConfigError& e) {
    throw CommandError(toolkit::kExitFailed, e.what());
  } catch (const sensor::Failure& e) {
    toolkit::ThrowAsCommandError(e);
  }
  instance->on_report = [](const std::string& line) { PrintLine(line); };
  running.store(instance.get());
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  std::signal(SIGHUP, OnHangUp);
  PrintLine(fmt::format("daemon: {} sensors, listening on {}", instance->sensor_count(),
                        instance->socket_path().string()));
  instance->Run();
  running.store(nullptr);
  instance.reset();  // every sensor closed, through the delayed close of its stream
  PrintLine("daemon: stopped, every sensor closed");
  return toolkit::kExitOk;
}

// The options as typed, kept as long as the parser that fills them.
struct DaemonCommand {
  DaemonCommandOptions options;
  toolkit::SettingTexts settings;
};

void AddDaemonCommand(toolkit::CommandBuilder& builder) {
  auto command = std::make_shared<DaemonCommand>();
  DaemonCommandOptions& o = command->options;
  CLI::App* daemon = builder.Add(
      "daemon",
      "own sensors and serve them to many programs at once over a Unix socket (JSON lines), "
      "until SIGTERM or Ctrl-C; SIGHUP reads --config again",
      {"gyrovane daemon --simulate 4", "gyrovane daemon A1B2C3D4 --rate I100",
       "gyrovane daemon --all --socket /tmp/gyrovane.sock"},
      std::string(toolkit::kCodesOk) +
          "  1  the daemon could not start: its socket is in use or cannot be made, a bad "
          "configuration file, no sensor to own\n" +
          toolkit::kCodesUsage,
      [command] {
        command->options.settings = toolkit::SettingsOf(command->settings);
        return RunDaemon(command->options);
      });
  daemon->add_option("SERIAL", o.serials, "USB serial numbers of the sensors to own")
      ->type_name("");
  daemon->add_flag("--all", o.all, "also own every sensor the backends list");
  daemon
      ->add_option("--simulate", o.simulate,
                   "also own N simulated sensors, SIM00001 to SIM0000N, each with a clock of its "
                   "own between -150 and +150 ppm (their data is not real)")
      ->type_name("N")
      ->check(CLI::Range(1, 99999));
  daemon
      ->add_option("--socket", o.socket,
                   "the Unix socket to listen on (default: GYROVANE_SOCKET, else "
                   "$XDG_RUNTIME_DIR/gyrovane/daemon.sock, or /run/gyrovane/daemon.sock as root)")
      ->type_name("PATH");
  daemon
      ->add_option("--config", o.config,
                   "a TOML file of sensors to own and their settings ([[sensor]] serial, backend, "
                   "gain, filter, rate), read again on SIGHUP")
      ->type_name("FILE");
  toolkit::AddSettingOptions(daemon, command->settings);
  toolkit::AddHardwareOptions(daemon, o.source);
  daemon
      ->add_option("--sim-fault", o.source.faults,
                   "give every simulated sensor a fault, KIND[@T][:N], T counted from the start "
                   "of its stream; once per fault:\n" +
                       sim::SimFaultHelp())
      ->type_name("FAULT")
      ->allow_extra_args(false)
      ->group(toolkit::kSimulated);
}

const toolkit::CommandRegistration kDaemon("daemon", AddDaemonCommand);

}  // namespace

}  // namespace gyrovane::daemon
