/*
 * Checks the command's options, turns them into the daemon's and runs the daemon until a signal
 * asks it to stop. The signal handlers and RunDaemon share one atomic pointer to the instance, and
 * the handlers only pass on a request through it. RunDaemon sets that pointer once construction
 * has succeeded and clears it before destruction. Failures to choose the socket, read the
 * configuration or reach a sensor while the daemon is built become CommandError.
 */
#include "cli/daemon.h"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <stdexcept>

#include "cli/errors.h"
#include "cli/source_options.h"
#include "cli/terminal.h"
#include "daemon/config.h"
#include "daemon/daemon.h"
#include "daemon/socket_place.h"
#include "daemon/unix_listener.h"
#include "sensor/failure.h"

namespace gyrovane::cli {

namespace {

// Global because a signal handler is given nothing but the signal's number. While it is null, a
// signal requests nothing.
std::atomic<daemon::Daemon*> running{nullptr};

extern "C" void OnStop(int signal_number) {
  if (daemon::Daemon* d = running.load()) d->RequestStop();
  // The next one is not caught: it ends the program even if a close should hang.
  std::signal(signal_number, SIG_DFL);
}

extern "C" void OnHangUp(int) {
  if (daemon::Daemon* d = running.load()) d->RequestReload();
}

}  // namespace

int RunDaemon(const DaemonCommandOptions& options) {
  // 0 passes, as it is the default and means that no simulation was asked for.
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
  daemon::DaemonOptions d;
  d.serials = options.serials;
  d.all = options.all;
  d.simulate = options.simulate;
  d.config = options.config;
  d.settings =
      daemon::Settings{options.settings.gain, options.settings.filter, options.settings.rate};
  SourceOptions source = options.source;
  const bool faults = !source.faults.empty();
  // The simulated sensors are made by the daemon; the spec carries their faults and the
  // hardware's backend for the others.
  source.faults.clear();
  // SpecOf sees the copy with its faults removed; they are put back from the untouched options
  // afterwards.
  d.source = SpecOf(source);
  if (faults) d.source.faults = options.source.faults;

  std::unique_ptr<daemon::Daemon> instance;
  try {
    const daemon::SocketPlace place = daemon::ChooseSocket(daemon::ThisEnvironment(options.socket));
    instance = std::make_unique<daemon::Daemon>(std::move(d), place);
  } catch (const daemon::ListenError& e) {
    throw CommandError(kExitFailed, e.what());
  } catch (const daemon::ConfigError& e) {
    throw CommandError(kExitFailed, e.what());
  } catch (const sensor::Failure& e) {
    ThrowAsCommandError(e);
  }
  instance->on_report = [](const std::string& line) { PrintLine(line); };
  // Set before the handlers are installed, so the first signal they catch already finds the
  // daemon.
  running.store(instance.get());
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  std::signal(SIGHUP, OnHangUp);
  PrintLine(fmt::format("daemon: {} sensors, listening on {}", instance->sensor_count(),
                        instance->socket_path().string()));
  instance->Run();
  // Cleared before the reset, so a signal that arrives while the sensors are closing finds null,
  // not an object under destruction.
  running.store(nullptr);
  instance.reset();  // every sensor closed, through the delayed close of its stream
  PrintLine("daemon: stopped, every sensor closed");
  return kExitOk;
}

}  // namespace gyrovane::cli
