// The daemon's loop: one thread that polls the listening socket and every client's, reads
// requests into the hub, harvests the sensors every few milliseconds and writes each client's
// outbox as fast as that client reads, never waiting for one. Stop and reload requests may come
// from a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "daemon/hub.h"
#include "daemon/unix_listener.h"

namespace gyrovane::daemon {

class Server {
 public:
  struct Options {
    // How often the sensors are harvested: each batch waits at most this long, plus the sensor's
    // own 10 ms tick.
    std::chrono::milliseconds pump_period{10};
    // Each client socket's send buffer in the kernel, bytes; 0: the system's.
    int send_buffer = 0;
    // How long a stopping daemon keeps sending what its clients have yet to read.
    std::chrono::milliseconds linger{500};
  };

  Server(Hub& hub, UnixListener& listener, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until RequestStop, then tells the watchers and sends what it can in `linger`. The
  // sensors stay open: the hub closes them.
  void Run();
  // Both are safe in a signal handler and from any thread.
  void RequestStop();
  void RequestReload();
  // Run on the loop's thread at each reload request.
  std::function<void()> on_reload;
  // Runs `task` on the loop's thread at its next round; from any thread. Tasks still waiting
  // when the loop ends are dropped.
  void Post(std::function<void()> task);
  // The most bytes any client's outbox ever held: what a slow client costs.
  std::size_t outbox_high_water() const { return high_water_.load(); }
  std::size_t clients() const { return client_count_.load(); }

 private:
  void Accept();
  // False when the client is gone.
  bool ReadFrom(int fd, std::uint64_t id);
  bool WriteTo(int fd, std::uint64_t id);
  void Drop(int fd);

  Hub& hub_;
  UnixListener& listener_;
  Options options_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reload_{false};
  std::atomic<std::size_t> high_water_{0};
  std::atomic<std::size_t> client_count_{0};
  std::map<int, std::uint64_t> clients_;  // socket -> the hub's client
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace gyrovane::daemon
