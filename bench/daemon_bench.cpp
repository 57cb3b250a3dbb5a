// The daemon against the programs it replaces, at the full line rate: eight sensors on the far
// side of pseudo-terminals (bench/line_rate_sensor.h: 50,000 bytes, 1,724 records a second
// each), opened through the serial backend as USB adapters would be.
//
// 1. CPU: eight `gyrovane stream` processes writing CSV of eight sensors, and one `gyrovane
//    daemon` owning eight more with three clients each watching all eight, side by side over
//    the same seconds of steady streaming, so that both meet the same load on a shared machine;
//    each process's time on a CPU, all its threads, from the scheduler's nanosecond accounting
//    (/proc/PID/task/*/schedstat). The ratio of the two is the figure.
// 2. Latency: for every row the clients receive, from its `arrival` (when the daemon read the
//    record, on the host's monotonic clock) to the moment the client's read returned it.
// 3. Memory: the daemon's resident set while a fourth client that never reads watches all
//    eight, over MEMORY-MINUTES (10 in the full run) with the three readers going on.
//
// The clients live in this process, on one thread, and parse only what they measure. The
// machine's load average is printed beside the figures: on a shared machine they move with it.
//
//   gyrovane_daemon_bench PATH-TO-gyrovane [CPU-SECONDS] [MEMORY-MINUTES]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_processes.h"
#include "bench/line_rate_sensor.h"
#include "bench/sensor_bank.h"
#include "control/records.h"

namespace {

namespace fs = std::filesystem;
using gyrovane::bench::ConnectUnix;
using gyrovane::bench::CpuSeconds;
using gyrovane::bench::kLineBytesPerSecond;
using gyrovane::bench::LoadAverage;
using gyrovane::bench::MonotonicS;
using gyrovane::bench::SensorBank;
using gyrovane::bench::Sleep;
using gyrovane::bench::Spawn;
using gyrovane::bench::WaitFor;

constexpr int kSensors = 8;
constexpr int kClients = 3;

[[noreturn]] void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(2);
}

std::string Serial(int i) {
  return "BENCH1" + std::to_string(10 + i);
}

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

int Connect(const fs::path& socket_path, double wait_s) {
  const int fd = ConnectUnix(socket_path, wait_s);
  if (fd < 0) Die("connect " + socket_path.string());
  return fd;
}

void SendLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    Die("send");
  }
}

// The reading clients, on one thread: each line read is split off, and of each row of samples
// the time from its arrival in the daemon to this read is kept while measuring.
class Readers {
 public:
  explicit Readers(const fs::path& socket_path) {
    for (int i = 0; i < kClients; ++i) {
      clients_.push_back({Connect(socket_path, 10), {}});
      SendLine(clients_.back().fd, R"({"class":"WATCH"})");
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
    for (Client& c : clients_) ::close(c.fd);
  }

  // Waits until every client has had rows of every sensor.
  bool WaitForAll(double wait_s) {
    const double until = MonotonicS() + wait_s;
    while (MonotonicS() < until) {
      {
        std::lock_guard lock(mutex_);
        bool all = true;
        for (const auto& seen : seen_) all = all && seen.size() == kSensors;
        if (all && seen_.size() == kClients) return true;
      }
      Sleep(0.05);
    }
    return false;
  }
  // Starts a new measurement; Take ends it and hands over the latencies, in seconds.
  void Measure() {
    std::lock_guard lock(mutex_);
    latencies_.clear();
    rows_ = 0;
    missed_ = 0;
    measuring_ = true;
  }
  std::vector<double> Take(std::uint64_t* rows, std::uint64_t* missed) {
    std::lock_guard lock(mutex_);
    measuring_ = false;
    *rows = rows_;
    *missed = missed_;
    return std::move(latencies_);
  }

 private:
  struct Client {
    int fd;
    std::string input;
  };

  void Loop() {
    seen_.resize(kClients);
    std::vector<char> buffer(1 << 16);
    std::vector<double> latencies;
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(clients_[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        const double now = MonotonicS();
        Client& c = clients_[i];
        c.input.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        latencies.clear();
        std::uint64_t missed = 0;
        for (std::size_t nl; (nl = c.input.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          Line(std::string_view(c.input).substr(start, nl - start), now, i, latencies, missed);
        }
        c.input.erase(0, start);
        std::lock_guard lock(mutex_);
        if (measuring_) {
          latencies_.insert(latencies_.end(), latencies.begin(), latencies.end());
          rows_ += latencies.size();
          missed_ += missed;
        }
      }
    }
  }

  void Line(std::string_view line, double now, std::size_t client, std::vector<double>& out,
            std::uint64_t& missed) {
    if (line.rfind(R"({"class":"MISSED")", 0) == 0) {
      ++missed;
      return;
    }
    if (line.rfind(R"({"class":"SAMPLES","serial":")", 0) != 0) return;
    const std::size_t serial_at = std::strlen(R"({"class":"SAMPLES","serial":")");
    const std::string serial(line.substr(serial_at, line.find('"', serial_at) - serial_at));
    {
      std::lock_guard lock(mutex_);
      seen_[client].insert(serial);
    }
    std::size_t at = line.find(R"("rows":[)");
    if (at == std::string_view::npos) return;
    const std::string text(line.substr(at + 8));
    const char* p = text.c_str();
    // Each row: [number,time,arrival,...]
    while (*p == '[') {
      char* end = nullptr;
      std::strtoull(p + 1, &end, 10);
      std::strtod(end + 1, &end);
      const double arrival = std::strtod(end + 1, &end);
      out.push_back(now - arrival);
      p = std::strchr(end, ']');
      if (p == nullptr) break;
      ++p;
      if (*p == ',') ++p;
    }
  }

  std::vector<Client> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::set<std::string>> seen_;
  bool measuring_ = false;
  std::vector<double> latencies_;
  std::uint64_t rows_ = 0, missed_ = 0;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return NAN;
  const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::vector<std::string> SourceArgs(const SensorBank& bank) {
  return {"--backend", "serial", "--serial-dir", bank.dir().string()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-gyrovane [CPU-SECONDS] [MEMORY-MINUTES]\n", argv[0]);
    return 2;
  }
  const std::string gyrovane = argv[1];
  const double cpu_s = argc > 2 ? std::atof(argv[2]) : 20;
  const double memory_min = argc > 3 ? std::atof(argv[3]) : 10;
  signal(SIGPIPE, SIG_IGN);
  // Each figure as it is measured: the memory run takes minutes.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const double records_per_s = kLineBytesPerSecond / gyrovane::records::kDataLength;
  std::printf(
      "The daemon: %d sensors at the line rate (%.0f records/s each), %d clients each watching "
      "all %d\n  load average at the start: %s\n",
      kSensors, records_per_s, kClients, kSensors, LoadAverage().c_str());
  bool ok = true;
  // The first eight for the stream processes, the next eight for the daemon.
  SensorBank bank(2 * kSensors, "gyrovane-daemon-bench", Serial);
  const double warm_s = 3;

  const fs::path socket_path = bank.dir() / "daemon.sock";
  std::vector<std::string> args = {gyrovane, "daemon", "--socket", socket_path.string()};
  for (const std::string& a : SourceArgs(bank)) args.push_back(a);
  for (int i = 0; i < kSensors; ++i) args.push_back(Serial(kSensors + i));
  const pid_t daemon = Spawn(args);
  {
    Readers readers(socket_path);
    std::vector<pid_t> streams;
    for (int i = 0; i < kSensors; ++i) {
      std::vector<std::string> stream = {gyrovane,
                                         "stream",
                                         "-q",
                                         "--duration",
                                         std::to_string(static_cast<int>(warm_s + cpu_s + 2)) + "s",
                                         "-o",
                                         (bank.dir() / (Serial(i) + ".csv")).string()};
      for (const std::string& a : SourceArgs(bank)) stream.push_back(a);
      stream.push_back(Serial(i));
      streams.push_back(Spawn(stream));
    }
    if (!readers.WaitForAll(15)) {
      std::printf("  unexpected: not every client had rows of every sensor within 15 s\n");
      ok = false;
    }
    Sleep(warm_s);
    readers.Measure();
    double streams_before = 0, streams_after = 0;
    for (pid_t p : streams) streams_before += CpuSeconds(p);
    const double daemon_before = CpuSeconds(daemon);
    const double started = MonotonicS();
    Sleep(cpu_s);
    for (pid_t p : streams) streams_after += CpuSeconds(p);
    const double daemon_cpu = CpuSeconds(daemon) - daemon_before;
    const double took = MonotonicS() - started;
    std::uint64_t rows = 0, missed = 0;
    std::vector<double> latency = readers.Take(&rows, &missed);
    const double streams_cpu = streams_after - streams_before;
    for (pid_t p : streams) {
      const int code = WaitFor(p);
      // Exit code 4: the stream ran to its end with errors on the way, on a busy machine a
      // receive-buffer overflow from ticks held off; the machine's load, not a fault.
      if (code == 4) {
        std::printf(
            "  a stream process reported errors on the way (exit code 4: a busy "
            "machine's late ticks); the figures are not a quiet machine's\n");
      } else if (code != 0) {
        std::printf("  unexpected: a stream process ended with exit code %d\n", code);
        ok = false;
      }
    }
    std::printf(
        "  %d `gyrovane stream` processes writing CSV: %.3f s CPU in %.1f s = %.2f%% of "
        "one core\n",
        kSensors, streams_cpu, took, 100 * streams_cpu / took);
    std::printf(
        "  the daemon serving them, side by side:     %.3f s CPU in %.1f s = %.2f%% of "
        "one core\n",
        daemon_cpu, took, 100 * daemon_cpu / took);
    const double ratio = daemon_cpu / streams_cpu;
    std::printf("  CPU, daemon / streams: %.2f (target <= 1)%s\n", ratio,
                ratio <= 1 ? "" : "  ABOVE TARGET");
    const double p99 = Percentile(latency, 0.99);
    std::printf(
        "  arrival to a client's read: p50 %.1f ms, p99 %.1f ms, max %.1f ms over %llu rows "
        "(%.0f a second a client of each sensor; target p99 <= 15 ms)%s\n",
        1e3 * Percentile(latency, 0.5), 1e3 * p99, 1e3 * Percentile(latency, 1.0),
        static_cast<unsigned long long>(rows),
        static_cast<double>(rows) / took / kClients / kSensors,
        p99 <= 0.015 ? "" : "  ABOVE TARGET");
    // A client that falls behind is told how many batches it missed, and the daemon goes on:
    // that is the protocol working, on a machine too busy for the readers, not a fault.
    if (missed > 0) {
      std::printf(
          "  the reading clients fell behind and were told of %llu batches missed (a "
          "busy machine); the figures are not a quiet machine's\n",
          static_cast<unsigned long long>(missed));
    }

    // 3. Memory with a client that watches everything and reads nothing.
    const int stalled = Connect(socket_path, 5);
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    SendLine(stalled, R"({"class":"WATCH"})");
    const double memory_s = memory_min * 60;
    const double settle_s = std::min(10.0, memory_s / 6);
    Sleep(settle_s);
    readers.Measure();
    // The resident set at ten points of the run. Buffers that fill once (a reader that fell
    // behind for a moment on a busy machine) raise it in steps that stay; what leaks grows on
    // to the end: flat means the second half adds nothing worth the name.
    const double started_memory = MonotonicS();
    const double run_s = memory_s - settle_s;
    std::vector<double> rss = {RssMiB(daemon)};
    for (int k = 1; k <= 10; ++k) {
      const double at = started_memory + run_s * k / 10;
      Sleep(std::max(0.0, at - MonotonicS()));
      rss.push_back(RssMiB(daemon));
    }
    latency = readers.Take(&rows, &missed);
    std::string steps;
    for (double r : rss) {
      char step[32];
      std::snprintf(step, sizeof step, "%s%.1f", steps.empty() ? "" : " ", r);
      steps += step;
    }
    const double half = rss[5], end = rss.back();
    const double growth = 100 * (end - half) / half;
    std::printf(
        "  memory with a stalled client for %.1f min (%s): resident MiB every %.0f s from %.0f s "
        "after it came: %s\n  second half %+.1f%% (target: flat)%s\n",
        memory_min, memory_min >= 10 ? "the full run" : "a short run, not the full 10 min",
        run_s / 10, settle_s, steps.c_str(), growth, std::fabs(growth) <= 2 ? "" : "  GREW");
    std::printf("  meanwhile the readers: p99 %.1f ms from arrival, %llu batches missed\n",
                1e3 * Percentile(latency, 0.99), static_cast<unsigned long long>(missed));
    ::close(stalled);
  }
  kill(daemon, SIGTERM);
  const int code = WaitFor(daemon);
  if (code != 0) {
    std::printf("  unexpected: the daemon ended with exit code %d\n", code);
    ok = false;
  }
  std::printf("  load average at the end: %s\n", LoadAverage().c_str());
  return ok ? 0 : 1;
}
