// The daemon's listening Unix socket, and the rule that one socket has one daemon: a lock on a
// file beside the socket (PATH.lock) is held for the daemon's life, so a second daemon on the
// same path is refused with a line that says so, while a socket file left by a daemon that died
// (its lock gone with it) is replaced. The socket's mode and group are set before it listens,
// so no client connects to it with other rights.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace gyrovane::daemon {

class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SocketAccess {
  mode_t mode = 0600;          // a user's daemon: the user alone
  std::optional<gid_t> group;  // the system service: 0660 and the group that may use it
};

class UnixListener {
 public:
  // Listens on `path`, making its folder (mode 0700, or 0750 with a group) when it is missing.
  // Throws ListenError: the path is in use by a running daemon, is not a socket, is too long,
  // or cannot be made.
  UnixListener(const std::filesystem::path& path, const SocketAccess& access);
  // Stops listening, removes the socket file (when it is still this daemon's) and lets go of
  // the lock.
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace gyrovane::daemon
