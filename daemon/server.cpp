/*
 * A single poll loop owns the client sockets and drives the hub: received bytes go in through
 * Received, and what the hub leaves in each client's outbox goes out through WriteTo. Each round
 * keeps one order: wake-up, reload, posted tasks, new clients, reads, the pump when due, then
 * writes, so what a round produces is first sent in that same round. Calls from other threads
 * touch only atomics, the locked task list and the eventfd, which ends the poll early.
 */
#include "daemon/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace gyrovane::daemon {

namespace {

// What one round reads from a client at most, so a client that floods the daemon with
// requests takes its turn like the others.
constexpr std::size_t kReadPerRound = 64 * 1024;

using Steady = std::chrono::steady_clock;

}  // namespace

Server::Server(Hub& hub, UnixListener& listener, Options options)
    : hub_(hub), listener_(listener), options_(options) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error("cannot make the daemon's wake-up event");
}

Server::~Server() {
  // Run empties the map before it returns, so this finds sockets only if an exception left Run
  // early.
  for (const auto& [fd, id] : clients_) ::close(fd);
  ::close(wake_fd_);
}

void Server::RequestStop() {
  // The flag is set before the write, so a loop woken by the eventfd finds it.
  stop_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void Server::Post(std::function<void()> task) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void Server::RequestReload() {
  reload_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void Server::Accept() {
  // An error leaves any remaining connections queued; poll is level-triggered and reports the
  // listener again next round.
  for (;;) {
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a client that went before it was taken
    if (options_.send_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer, sizeof(options_.send_buffer));
    }
    clients_[fd] = hub_.Connect();
    client_count_.store(clients_.size());
  }
}

void Server::Drop(int fd) {
  const auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  hub_.Disconnect(it->second);
  ::close(fd);
  // The entry must go before the next Accept, since the kernel may give a new client the same
  // descriptor number.
  clients_.erase(it);
  client_count_.store(clients_.size());
}

bool Server::ReadFrom(int fd, std::uint64_t id) {
  char buffer[8192];
  std::size_t total = 0;
  // Eight full reads of 8192 bytes reach 65536; the rest stays in the socket, and poll reports it
  // next round.
  while (total < kReadPerRound) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      hub_.Received(id, std::string_view(buffer, static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  return true;
}

bool Server::WriteTo(int fd, std::uint64_t id) {
  Outbox* box = hub_.outbox(id);
  // A client whose outbox reached the hard limit has stopped reading: it is let go.
  if (box == nullptr || hub_.Overrun(id)) return false;
  if (box->high_water() > high_water_.load()) high_water_.store(box->high_water());
  while (!box->empty()) {
    const std::string_view pending = box->Pending();
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which ends the process
    // by default.
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      box->Sent(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer counts as success: the remainder stays in the outbox until a later
    // round.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void Server::Run() {
  Steady::time_point next_pump = Steady::now();
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    fds.push_back({listener_.fd(), POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const auto& [fd, id] : clients_) {
      short events = 0;
      const Outbox* box = hub_.outbox(id);
      // A client with answers piling up is read again once it has taken them.
      if (box == nullptr || box->RoomForData(1)) events |= POLLIN;
      // Asked for only with data waiting, since an idle socket is nearly always writable and poll
      // would return at once.
      if (box != nullptr && !box->empty()) events |= POLLOUT;
      fds.push_back({fd, events, 0});
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_pump - Steady::now());
    // The cast drops part milliseconds, so one is added to avoid spinning just before the pump is
    // due: 9.4 ms left gives 9, then 10. An overdue pump gives 0.
    const int timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count() + 1));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof(count));
    }
    if (stop_.load()) break;
    // The exchange clears the flag before the call, so a request arriving during on_reload gets
    // another round.
    if (reload_.exchange(false) && on_reload) on_reload();
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(posted_mutex_);
      // Tasks run outside the lock, so one may itself call Post; the new task waits for the next
      // round.
      tasks.swap(posted_);
    }
    for (const auto& task : tasks) task();
    if (fds[0].revents & POLLIN) Accept();

    std::vector<int> gone;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      const pollfd& p = fds[i];
      const auto it = clients_.find(p.fd);
      if (it == clients_.end()) continue;
      if ((p.revents & POLLIN) && !ReadFrom(p.fd, it->second)) {
        gone.push_back(p.fd);
      } else if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLIN)) {
        gone.push_back(p.fd);
      }
    }
    for (int fd : gone) Drop(fd);

    const Steady::time_point now = Steady::now();
    if (now >= next_pump) {
      hub_.Pump();
      next_pump += options_.pump_period;
      // Falling behind skips missed pumps: due at 100 with a period of 10, now 103 gives 110, but
      // now 125 gives 135.
      if (next_pump < now) next_pump = now + options_.pump_period;
    }
    gone.clear();
    // Dropping is put off until after the loop, because Drop erases from the map being walked.
    for (const auto& [fd, id] : clients_) {
      if (!WriteTo(fd, id)) gone.push_back(fd);
    }
    for (int fd : gone) Drop(fd);
  }

  // The watchers hear that their streams end, and get what they can still read.
  hub_.Shutdown();
  const Steady::time_point until = Steady::now() + options_.linger;
  for (;;) {
    std::vector<pollfd> writing;
    for (const auto& [fd, id] : clients_) {
      const Outbox* box = hub_.outbox(id);
      if (box != nullptr && !box->empty()) writing.push_back({fd, POLLOUT, 0});
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    if (writing.empty() || left <= 0) break;
    ::poll(writing.data(), writing.size(), static_cast<int>(left));
    for (const pollfd& p : writing) {
      if (p.revents & (POLLOUT | POLLERR | POLLHUP)) {
        if (!WriteTo(p.fd, clients_[p.fd])) Drop(p.fd);
      }
    }
  }
  for (const auto& [fd, id] : clients_) {
    hub_.Disconnect(id);
    ::close(fd);
  }
  clients_.clear();
  client_count_.store(0);
}

}  // namespace gyrovane::daemon
