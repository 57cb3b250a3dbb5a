// The nats-server the fleet's tests run on a loopback port with its store in a temporary
// folder, killed and waited for when the test ends (tests/support/child_process.h), so no server
// is left running whatever the test's outcome.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace gyrovane::fleet::testing {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

using gyrovane::testing::ChildProcess;
using gyrovane::testing::OnPath;
using gyrovane::testing::ReadAll;

// One JetStream server on 127.0.0.1: a free port the server picks itself the first time, the
// same one when it is started again, its store in `folder`.
class NatsServer {
 public:
  NatsServer(fs::path folder, std::vector<std::string> extra = {})
      : folder_(std::move(folder)), extra_(std::move(extra)) {
    fs::create_directories(folder_);
  }
  ~NatsServer() { Stop(); }

  // False (with a failure added) when it did not come up within five seconds.
  bool Start() {
    const fs::path ports = folder_ / "ports";
    fs::remove_all(ports);
    fs::create_directories(ports);
    std::vector<std::string> args = {"nats-server",
                                     "-js",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     port_ > 0 ? std::to_string(port_) : "-1",
                                     "-sd",
                                     (folder_ / "store").string(),
                                     "--ports_file_dir",
                                     ports.string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    process_.emplace(args, folder_ / "server.out", folder_ / "server.log");
    const auto until = Steady::now() + std::chrono::seconds(5);
    while (Steady::now() < until) {
      for (const auto& e : fs::directory_iterator(ports)) {
        const auto j = nlohmann::json::parse(ReadAll(e.path()), nullptr, false);
        if (j.is_object() && j.contains("nats") && !j["nats"].empty()) {
          url_ = j["nats"][0].get<std::string>();
          port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "nats-server did not start: " << ReadAll(folder_ / "server.log");
    return false;
  }
  void Stop() {
    if (process_) process_->Kill(SIGTERM);
    process_.reset();
  }
  const std::string& url() const { return url_; }
  int port() const { return port_; }

 private:
  fs::path folder_;
  std::vector<std::string> extra_;
  int port_ = -1;
  std::string url_;
  std::optional<ChildProcess> process_;
};

}  // namespace gyrovane::fleet::testing
