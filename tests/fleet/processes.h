// The programs the fleet's tests run: a nats-server on a loopback port with its store in a
// temporary folder, and gyrovane itself, each killed and waited for when the test ends, so no
// server is left running whatever the test's outcome.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gyrovane::fleet::testing {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program by its path or name, its standard output and error in files.
class Process {
 public:
  Process(std::vector<std::string> args, const fs::path& out, const fs::path& err,
          const std::vector<std::string>& env_extra = {}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0)
        << args[0];
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { Kill(SIGKILL); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Signals and waits for the end.
  void Kill(int number) {
    if (pid_ <= 0) return;
    ::kill(pid_, number);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit code (128 + the signal for one that killed it), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds wait) {
    const auto until = Steady::now() + wait;
    while (Steady::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Whether a program is on the PATH.
inline bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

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
  std::optional<Process> process_;
};

}  // namespace gyrovane::fleet::testing
