// The command line through a gyrovane daemon: when a daemon owns the sensor a command names and
// --direct is not given, stream, record, info and params go through it, with the files, words
// and exit codes of a direct open; list shows the daemon's sensors beside the ones it can open
// itself. A daemon that does not answer costs a failed connect and nothing else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/toolkit_names.h"

namespace gyrovane::cli {

// A sensor the command reaches through a daemon.
class DaemonRoute;
struct DaemonRouteDeleter {
  void operator()(DaemonRoute* route) const;
};
using DaemonRoutePtr = std::unique_ptr<DaemonRoute, DaemonRouteDeleter>;

// The daemon's sensor when a daemon owns the sensor `options` name (with no serial number: its
// one real sensor, or with --simulate its SIM00001) and neither --direct nor an option of a
// simulated sensor of the command's own (--virtual-time, --sim-fault) is given; null to open it
// directly. With --direct, throws CommandError when a daemon holds the sensor, saying so.
DaemonRoutePtr RouteFor(const SourceOptions& options);

int RunStreamThroughDaemon(DaemonRoute& route, const StreamOptions& options);
int RunRecordThroughDaemon(DaemonRoute& route, const std::string& capture,
                           const StreamOptions& options);
int RunInfoThroughDaemon(DaemonRoute& route);
int RunParamsThroughDaemon(DaemonRoute& route, const std::string& parameters);

// A sensor a daemon owns, for the listing.
struct DaemonListed {
  std::string serial;
  std::string state;
  std::string description;  // with the daemon's socket
};
// The sensors of the daemon that answers, unless --direct; empty without one.
std::vector<DaemonListed> ListThroughDaemon(const SourceOptions& options);

}  // namespace gyrovane::cli
