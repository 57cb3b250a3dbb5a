/*
 * One function gathers the environment and the other decides from that alone, choosing access
 * rights and path independently.
 */
#include "daemon/socket_place.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>

namespace gyrovane::daemon {

SocketEnvironment ThisEnvironment(const std::string& given) {
  SocketEnvironment env;
  env.given = given;
  // An unset variable and an empty one both end as an empty string, which ChooseSocket passes
  // over.
  if (const char* v = std::getenv(remote::kSocketVariable)) env.variable = v;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) env.runtime_dir = v;
  env.root = ::geteuid() == 0;
  if (const group* g = ::getgrnam(kSocketGroup)) env.group = g->gr_gid;
  return env;
}

SocketPlace ChooseSocket(const SocketEnvironment& env) {
  SocketPlace place;
  // The system service shares its socket with the group; a user's daemon keeps it to the user.
  if (env.root) {
    place.access.mode = env.group ? 0660 : 0600;
    place.access.group = env.group;
  }
  // The first non-empty choice wins, but access was already settled: root with a given path still
  // gets 0660 and the group, or 0600 without one.
  if (!env.given.empty()) {
    place.path = env.given;
  } else if (!env.variable.empty()) {
    place.path = env.variable;
  } else if (env.root) {
    place.path = kSystemSocket;
  } else if (!env.runtime_dir.empty()) {
    place.path = remote::UserSocket(env.runtime_dir);
  } else {
    throw ListenError(
        "XDG_RUNTIME_DIR is not set, so a user's daemon has no place for its socket: give one "
        "with --socket PATH or GYROVANE_SOCKET");
  }
  return place;
}

}  // namespace gyrovane::daemon
