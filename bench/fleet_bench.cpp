// Publishing to NATS JetStream at the full line rate: sixteen sensors on the far side of
// pseudo-terminals (bench/line_rate_sensor.h: 1,724 records a second each) owned by a daemon
// that publishes them to a three-node JetStream cluster on this machine (an R3 stream), beside
// sixteen more owned by a daemon that does not publish, over the same seconds.
//
// 1. CPU: each daemon's time on a CPU, all its threads, from the scheduler's nanosecond
//    accounting. Each has one client watching all its sensors (this process, which reads and
//    drops the lines), so that both stream everything; the ratio of the two is the figure.
// 2. Latency: from a batch's first record's arrival (in the batch's header, UTC) to the moment
//    its acknowledgement crosses the cluster, seen by a plain NATS subscriber here on the
//    samples' subjects and on the inboxes the acknowledgements go to. A batch sent again counts
//    from its first send to its first acknowledgement.
//
// The three servers' CPU and the machine's load average are printed beside the figures: on a
// shared machine of two cores they move with the load.
//
//   gyrovane_fleet_bench PATH-TO-gyrovane [SECONDS]
#include <fcntl.h>
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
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
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_processes.h"
#include "bench/line_rate_sensor.h"
#include "bench/sensor_bank.h"
#include "control/records.h"
#include "fleet/batch_payload.h"
#include "tests/fleet/nats_cluster.h"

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
using gyrovane::fleet::testing::NatsCluster;
using gyrovane::fleet::testing::StreamView;
using gyrovane::fleet::testing::WaitForStream;

constexpr int kSensors = 16;
constexpr char kPrefix[] = "gyrovane.bench";

std::int64_t UtcNowUs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

std::string Serial(int i) {
  return "FLEET1" + std::to_string(10 + i);
}

std::string Text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One client of each daemon watching all its sensors, read on one thread and dropped.
class Watchers {
 public:
  explicit Watchers(const std::vector<fs::path>& sockets) {
    for (const fs::path& path : sockets) {
      const int fd = ConnectUnix(path, 15);
      if (fd < 0) {
        std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
        std::exit(2);
      }
      const std::string watch = "{\"class\":\"WATCH\"}\n";
      if (::send(fd, watch.data(), watch.size(), MSG_NOSIGNAL) < 0) std::perror("send");
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      while (!stop_.load()) {
        std::vector<pollfd> polled;
        for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (const pollfd& p : polled) {
          if (p.revents & POLLIN) (void)::recv(p.fd, buffer.data(), buffer.size(), 0);
        }
      }
    });
  }
  ~Watchers() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The batches as they are published and their acknowledgements as they come, matched by the
// reply subject each send carries.
class AckWatch {
 public:
  explicit AckWatch(const std::string& urls) {
    if (gyrovane::fleet::testing::ConnectToAny(&nc_, urls, 2000) != NATS_OK) {
      std::fprintf(stderr, "cannot connect to the cluster\n");
      std::exit(2);
    }
    const std::string samples = std::string(kPrefix) + ".*.samples";
    natsConnection_Subscribe(&samples_, nc_, samples.c_str(), &AckWatch::OnSamples, this);
    natsConnection_Subscribe(&acks_, nc_, "_INBOX.>", &AckWatch::OnAck, this);
    natsSubscription_SetPendingLimits(samples_, -1, -1);
    natsSubscription_SetPendingLimits(acks_, -1, -1);
    natsConnection_Flush(nc_);
  }
  ~AckWatch() {
    natsSubscription_Destroy(samples_);
    natsSubscription_Destroy(acks_);
    natsConnection_Destroy(nc_);
  }

  // Batches whose first record arrives from Measure to Stop count.
  void Measure() {
    std::lock_guard lock(mutex_);
    from_us_ = UtcNowUs();
    latencies_.clear();
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    to_us_ = UtcNowUs();
  }
  struct Measured {
    std::vector<double> latencies;  // of the batches acknowledged, in seconds
    std::size_t sent = 0;           // batches, acknowledged or not
    std::size_t rows = 0;           // their samples
    std::int64_t longest_us = 0;    // the longest from a batch's first sample time to its last
  };
  // The batches whose first record arrived while measuring.
  Measured Take() {
    std::lock_guard lock(mutex_);
    Measured m;
    m.latencies = latencies_;
    for (const auto& [key, b] : batches_) {
      if (b.arrival_us < from_us_ || b.arrival_us >= to_us_) continue;
      ++m.sent;
      m.rows += b.rows;
      m.longest_us = std::max(m.longest_us, b.span_us);
    }
    return m;
  }

 private:
  struct BatchSeen {
    std::int64_t arrival_us = 0;
    std::size_t rows = 0;
    std::int64_t span_us = 0;
    bool acked = false;
  };

  static void OnSamples(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<AckWatch*>(closure);
    const auto batch = gyrovane::fleet::DecodeBatch(std::string_view(
        natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    const char* reply = natsMsg_GetReply(msg);
    if (batch && !batch->samples.empty() && reply != nullptr) {
      const std::string key = batch->serial + "." + std::to_string(batch->session) + "." +
                              std::to_string(batch->samples.front().number);
      std::lock_guard lock(self->mutex_);
      BatchSeen& seen = self->batches_[key];
      seen.arrival_us = batch->samples.front().arrival_us;
      seen.rows = batch->samples.size();
      seen.span_us = batch->samples.back().time_us - batch->samples.front().time_us;
      const auto early = self->early_acks_.find(reply);
      if (early != self->early_acks_.end()) {
        self->Acked(seen, early->second);
        self->early_acks_.erase(early);
      } else {
        self->replies_[reply] = key;
      }
    }
    natsMsg_Destroy(msg);
  }

  static void OnAck(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<AckWatch*>(closure);
    const std::int64_t now = UtcNowUs();
    const std::string_view data(natsMsg_GetData(msg),
                                static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    // A stored message's ack names its sequence; an error does not.
    if (data.find("\"seq\"") != std::string_view::npos &&
        data.find("\"error\"") == std::string_view::npos) {
      std::lock_guard lock(self->mutex_);
      const auto reply = self->replies_.find(natsMsg_GetSubject(msg));
      if (reply != self->replies_.end()) {
        self->Acked(self->batches_[reply->second], now);
        self->replies_.erase(reply);
      } else {
        self->early_acks_[natsMsg_GetSubject(msg)] = now;
      }
    }
    natsMsg_Destroy(msg);
  }

  void Acked(BatchSeen& seen, std::int64_t now_us) {
    if (seen.acked) return;
    seen.acked = true;
    if (seen.arrival_us >= from_us_ && seen.arrival_us < to_us_) {
      latencies_.push_back(static_cast<double>(now_us - seen.arrival_us) / 1e6);
    }
  }

  natsConnection* nc_ = nullptr;
  natsSubscription* samples_ = nullptr;
  natsSubscription* acks_ = nullptr;
  std::mutex mutex_;
  std::int64_t from_us_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t to_us_ = std::numeric_limits<std::int64_t>::max();
  std::map<std::string, BatchSeen> batches_;
  std::map<std::string, std::string> replies_;      // reply subject -> batch
  std::map<std::string, std::int64_t> early_acks_;  // acks seen before their batch
  std::vector<double> latencies_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-gyrovane [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string gyrovane = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const double records_per_s = kLineBytesPerSecond / gyrovane::records::kDataLength;
  std::printf(
      "Publishing to NATS JetStream: %d sensors at the line rate (%.0f records/s each) to a "
      "three-node cluster, R3\n  load average at the start: %s\n",
      kSensors, records_per_s, LoadAverage().c_str());
  if (std::system("command -v nats-server >/dev/null 2>&1") != 0) {
    std::printf("  skipped: nats-server is not installed (Debian: nats-server)\n");
    return 0;
  }
  bool ok = true;
  SensorBank bank(2 * kSensors, "gyrovane-fleet-bench", Serial);
  const fs::path work = bank.dir() / "work";
  fs::create_directories(work / "state");
  std::optional<NatsCluster> cluster;
  try {
    cluster.emplace(work / "cluster", 3);
  } catch (const std::exception& e) {
    std::printf("  unexpected: %s\n", e.what());
    return 1;
  }
  const StreamView ready = WaitForStream(cluster->urls(), "GYROVANE", std::chrono::seconds(30),
                                         [](const StreamView& v) { return v.answered; });
  if (!ready.answered) {
    std::printf("  unexpected: JetStream did not answer within 30 s: %s\n", ready.error.c_str());
    return 1;
  }
  AckWatch acks(cluster->urls());

  // The first sixteen sensors for the daemon that publishes, the next sixteen for the other.
  const fs::path publishing_socket = work / "publishing.sock";
  const fs::path plain_socket = work / "plain.sock";
  std::vector<std::string> publishing = {gyrovane,           "daemon",
                                         "--socket",         publishing_socket.string(),
                                         "--nats",           cluster->urls(),
                                         "--nats-replicas",  "3",
                                         "--subject-prefix", kPrefix,
                                         "--backend",        "serial",
                                         "--serial-dir",     bank.dir().string()};
  std::vector<std::string> plain = {gyrovane,    "daemon", "--socket",     plain_socket.string(),
                                    "--backend", "serial", "--serial-dir", bank.dir().string()};
  for (int i = 0; i < kSensors; ++i) {
    publishing.push_back(Serial(i));
    plain.push_back(Serial(kSensors + i));
  }
  const std::string state = "STATE_DIRECTORY=" + (work / "state").string();
  const pid_t publisher = Spawn(publishing, work / "publishing.err", {state});
  const pid_t daemon = Spawn(plain, work / "plain.err");
  {
    Watchers watchers({publishing_socket, plain_socket});
    // Streaming, the stream made and its first batches stored, then a few seconds more.
    const StreamView made =
        WaitForStream(cluster->urls(), "GYROVANE", std::chrono::seconds(30),
                      [](const StreamView& v) { return v.found && v.messages > 100; });
    if (!made.found) {
      std::printf("  unexpected: the stream was not made within 30 s:\n%s\n",
                  Text(work / "publishing.err").c_str());
      ok = false;
    }
    Sleep(3);
    acks.Measure();
    double servers_before = 0;
    for (int i = 0; i < cluster->size(); ++i) servers_before += CpuSeconds(cluster->pid(i));
    const double publisher_before = CpuSeconds(publisher);
    const double daemon_before = CpuSeconds(daemon);
    const double started = MonotonicS();
    Sleep(seconds);
    const double publisher_cpu = CpuSeconds(publisher) - publisher_before;
    const double daemon_cpu = CpuSeconds(daemon) - daemon_before;
    double servers_cpu = -servers_before;
    for (int i = 0; i < cluster->size(); ++i) servers_cpu += CpuSeconds(cluster->pid(i));
    const double took = MonotonicS() - started;
    acks.Stop();
    // The acknowledgements of the last batches measured, a moment later.
    Sleep(1);
    const AckWatch::Measured measured = acks.Take();
    const std::vector<double>& latency = measured.latencies;
    const std::size_t sent = measured.sent;

    std::printf("  the daemon without publishing: %.3f s CPU in %.1f s = %.2f%% of one core\n",
                daemon_cpu, took, 100 * daemon_cpu / took);
    std::printf(
        "  the daemon publishing, side by side: %.3f s CPU in %.1f s = %.2f%% of one core\n",
        publisher_cpu, took, 100 * publisher_cpu / took);
    const double ratio = publisher_cpu / daemon_cpu;
    std::printf("  CPU, publishing / not: %.2f (target <= 1.5)%s\n", ratio,
                ratio <= 1.5 ? "" : "  ABOVE TARGET");
    std::printf("  the three servers meanwhile: %.3f s CPU = %.2f%% of one core\n", servers_cpu,
                100 * servers_cpu / took);
    const double p99 = Percentile(latency, 0.99);
    std::printf(
        "  a batch's first arrival to its ack: p50 %.1f ms, p99 %.1f ms, max %.1f ms over %zu "
        "batches (%.0f a second; %zu sent; target p99 <= 250 ms)%s\n",
        1e3 * Percentile(latency, 0.5), 1e3 * p99, 1e3 * Percentile(latency, 1.0), latency.size(),
        static_cast<double>(latency.size()) / took, sent, p99 <= 0.25 ? "" : "  ABOVE TARGET");
    std::printf(
        "  batches: %.1f a second a sensor, %.1f samples each, the longest %.1f ms from its "
        "first sample to its last (under 40 ms)\n",
        static_cast<double>(sent) / took / kSensors,
        sent > 0 ? static_cast<double>(measured.rows) / static_cast<double>(sent) : 0.0,
        static_cast<double>(measured.longest_us) / 1e3);
    if (measured.longest_us >= 40'000) {
      std::printf("  unexpected: a batch spans 40 ms or more\n");
      ok = false;
    }
    if (latency.empty() || latency.size() + latency.size() / 10 < sent) {
      std::printf("  unexpected: %zu of %zu batches acknowledged while measuring\n", latency.size(),
                  sent);
      ok = false;
    }
  }
  kill(publisher, SIGTERM);
  kill(daemon, SIGTERM);
  for (const pid_t pid : {publisher, daemon}) {
    const int code = WaitFor(pid);
    if (code != 0) {
      std::printf("  unexpected: a daemon ended with exit code %d\n", code);
      ok = false;
    }
  }
  std::printf("  load average at the end: %s\n", LoadAverage().c_str());
  return ok ? 0 : 1;
}
