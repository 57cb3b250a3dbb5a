// Where the daemon listens and who may connect: `--socket` or GYROVANE_SOCKET where given; else
// a user's daemon in the user's runtime folder, for the user alone, and the system service (run
// as root) in /run/gyrovane, for root and the `gyrovane` group. Clients look for the socket by
// the same rule (remote/wire.h ClientSockets).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/unix_listener.h"
#include "remote/wire.h"

namespace gyrovane::daemon {

// Where the system service listens, and its group: the clients look there too (remote/wire.h).
using remote::kSocketGroup;
using remote::kSystemSocket;

struct SocketPlace {
  std::filesystem::path path;
  SocketAccess access;
};

// What the environment says, gathered so that the rule can be tested without it.
struct SocketEnvironment {
  std::string given;        // --socket
  std::string variable;     // GYROVANE_SOCKET
  std::string runtime_dir;  // XDG_RUNTIME_DIR
  bool root = false;
  std::optional<gid_t> group;  // the gyrovane group, where it exists
};

SocketEnvironment ThisEnvironment(const std::string& given);

// Throws ListenError when a user's daemon has no runtime folder and no path was given.
SocketPlace ChooseSocket(const SocketEnvironment& env);

}  // namespace gyrovane::daemon
