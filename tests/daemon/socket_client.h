// A client of the daemon's socket for tests: connects, sends lines, and reads objects until a
// deadline on the steady clock, so a test never waits for ever on a daemon that went wrong.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gyrovane::daemon::testing {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

class SocketClient {
 public:
  // Connects, trying again for up to two seconds while the daemon comes up.
  explicit SocketClient(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const auto until = Steady::now() + std::chrono::seconds(2);
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return;
      }
      ::close(fd_);
      fd_ = -1;
      if (Steady::now() > until) {
        ADD_FAILURE() << "cannot connect to " << path;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SocketClient() { Close(); }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void SendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && fd_ >= 0) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed: " << std::strerror(errno);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void Send(const std::string& line) { SendRaw(line + "\n"); }

  // The next object, or nothing at the deadline or the end of the connection (ended() then).
  std::optional<Json> Next(Steady::time_point until) {
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        Json j = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        EXPECT_FALSE(j.is_discarded());
        return j;
      }
      if (fd_ < 0 || ended_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<Json> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return Next(Steady::now() + wait);
  }
  // Every object that comes within `wait`.
  std::vector<Json> ReadFor(std::chrono::milliseconds wait) {
    std::vector<Json> out;
    const auto until = Steady::now() + wait;
    while (auto j = Next(until)) out.push_back(std::move(*j));
    return out;
  }
  // Objects up to the first of class `cls` (included), within `wait`.
  std::vector<Json> ReadUntil(const std::string& cls,
                              std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::vector<Json> out;
    const auto until = Steady::now() + wait;
    while (auto j = Next(until)) {
      out.push_back(std::move(*j));
      if (out.back().value("class", "") == cls) return out;
    }
    ADD_FAILURE() << "no " << cls << " within the time";
    return out;
  }
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace gyrovane::daemon::testing
