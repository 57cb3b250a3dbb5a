// `gyrovane daemon`: owns sensors and serves them to many programs at once over a Unix socket
// (daemon/PROTOCOL.md), until SIGTERM or Ctrl-C; SIGHUP reads its configuration file again.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace gyrovane::cli {

struct DaemonCommandOptions {
  std::vector<std::string> serials;
  bool all = false;
  int simulate = 0;  // SIM00001..SIM0000N
  std::string socket;
  std::string config;
  SourceOptions source;  // the backend, library and serial folder; faults of simulated sensors
  SettingsOptions settings;
};

int RunDaemon(const DaemonCommandOptions& options);

}  // namespace gyrovane::cli
