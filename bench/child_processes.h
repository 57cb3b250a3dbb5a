// The programs a benchmark sets against each other, as child processes: started with their
// output put aside, their time on a CPU as the scheduler counts it, waited for; a daemon's Unix
// socket reached once it listens; and the machine's load beside the figures, which on a shared
// machine move with it.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace gyrovane::bench {

inline double MonotonicS() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Runs `args` (args[0] a path) with its standard output thrown away and its errors in `err`,
// `env` (NAME=VALUE) added to the environment. Exits the benchmark when it cannot fork.
inline pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& err = "/dev/null",
                   const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    const int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit code, 128 + the signal for one killed, -1 when it cannot be waited for.
inline int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The seconds a process's threads have spent on a CPU so far, from the scheduler's own
// accounting in nanoseconds: user and system time in /proc/PID/stat come in 10 ms ticks, too
// coarse for processes that each run a few hundred microseconds at a time.
inline double CpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A connection to the Unix socket at `path`, tried until it listens for `wait_s` seconds; -1
// when it did not.
inline int ConnectUnix(const std::filesystem::path& path, double wait_s) {
  const double until = MonotonicS() + wait_s;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return fd;
    }
    ::close(fd);
    if (MonotonicS() > until) return -1;
    Sleep(0.05);
  }
}

}  // namespace gyrovane::bench
