/*
 * Takes sole use of a socket path in a fixed order: check the path's length, make the folder, lock
 * PATH.lock, clear away a stale socket, then bind, set rights and listen. The lock comes before
 * anything at the socket path is touched, so two daemons starting together cannot both judge the
 * old socket stale and unlink each other's. The constructor records the bound file's device and
 * inode, and the destructor compares them before it unlinks. Failures leave the constructor as
 * ListenError, with the descriptors opened so far closed.
 */
#include "daemon/unix_listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace gyrovane::daemon {

namespace {

// Reads errno, so call it straight after the call that failed, before another can overwrite it.
std::string Why() {
  return std::strerror(errno);
}

// Leaves a byte for the terminating NUL: on Linux, where sun_path has 108 bytes, a path of 107
// passes and one of 108 throws.
sockaddr_un AddressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    throw ListenError("cannot listen on " + text + ": a socket's path has at most " +
                      std::to_string(sizeof(address.sun_path) - 1) + " bytes");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether a process accepts connections on the socket at `path`.
bool SomeoneListens(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool listening =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return listening;
}

// Reads from offset 0 whatever the descriptor's position, at most 31 bytes: "4242\n" gives "4242".
// An empty file or a failed read gives an empty string, and the refusal then leaves the process
// out.
std::string PidIn(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  std::string pid(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

UnixListener::UnixListener(const std::filesystem::path& path, const SocketAccess& access)
    : path_(path) {
  // First, so that a path too long throws before a folder or lock file has been made.
  const sockaddr_un address = AddressOf(path);
  const std::string text = path.string();
  const std::filesystem::path folder = path.parent_path();
  // Only a folder made here gets the mode and group; one that exists keeps its own.
  if (!folder.empty() && ::access(folder.c_str(), F_OK) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw ListenError("cannot make " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), access.group ? 0750 : 0700);
    if (access.group) {
      // An owner of -1 leaves the owner as it is and changes the group alone.
      if (::chown(folder.c_str(), static_cast<uid_t>(-1), *access.group) != 0) {
        throw ListenError("cannot give " + folder.string() + " its group: " + Why());
      }
    }
  }

  const std::string lock_path = text + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw ListenError("cannot open " + lock_path + ": " + Why());
  // LOCK_NB makes a held lock fail at once instead of waiting for the other daemon to end. The
  // kernel drops the lock when its holder dies, so the file's mere existence refuses no one.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const std::string pid = PidIn(lock_fd_);
    ::close(lock_fd_);
    lock_fd_ = -1;
    throw ListenError(text + " is in use: another gyrovane daemon" +
                      (pid.empty() ? std::string() : " (process " + pid + ")") +
                      " listens on it; stop it first, or give this one another --socket");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since a shorter pid would leave the end of a longer one: "42\n" written over
  // "31337\n" would read "42\n37\n".
  if (::ftruncate(lock_fd_, 0) != 0 ||
      ::pwrite(lock_fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The pid is only for the refusal's words.
  }

  try {
    struct stat st {};
    // lstat does not follow links, so a symbolic link here is refused as not a socket, even if it
    // points to one.
    if (::lstat(text.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        throw ListenError("cannot listen on " + text + ": it exists and is not a socket");
      }
      // A program other than a daemon of this build may listen there without the lock.
      if (SomeoneListens(address)) {
        throw ListenError(text + " is in use: another program listens on it");
      }
      // Left by a daemon that died: its lock went with it.
      if (::unlink(text.c_str()) != 0) {
        throw ListenError("cannot remove the stale socket " + text + ": " + Why());
      }
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ListenError("cannot make a socket: " + Why());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw ListenError("cannot listen on " + text + ": " + Why());
    }
    // Before listen(): until then a connect is refused, so no client gets in on other rights.
    if (::chmod(text.c_str(), access.mode) != 0) {
      throw ListenError("cannot set the mode of " + text + ": " + Why());
    }
    if (access.group && ::chown(text.c_str(), static_cast<uid_t>(-1), *access.group) != 0) {
      throw ListenError("cannot give " + text + " its group: " + Why());
    }
    if (::listen(fd_, 64) != 0) throw ListenError("cannot listen on " + text + ": " + Why());
    // bind() made the file, so its identity can be read only now.
    struct stat bound {};
    if (::stat(text.c_str(), &bound) == 0) {
      dev_ = bound.st_dev;
      ino_ = bound.st_ino;
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the descriptors are closed here. fd_
    // is still -1 when the failure came before the socket was made.
    if (fd_ >= 0) ::close(fd_);
    ::close(lock_fd_);
    throw;
  }
}

// The lock goes last: a daemon that starts meanwhile is refused until the unlink is over, so its
// new socket cannot be the one removed. The lock file stays, because unlinking it could leave two
// daemons holding locks on different files of the same name.
UnixListener::~UnixListener() {
  ::close(fd_);
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  ::close(lock_fd_);
}

}  // namespace gyrovane::daemon
