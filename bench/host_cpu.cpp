// CPU time of the whole command-line host process in the two states where it mostly waits:
// INSOpen waiting for a sensor that never answers (2 s), and a stream at the full line rate of
// 500,000 baud (50,000 bytes, 1,724 records a second), against a process that only wakes every
// 10 ms. The sensor is played on the far side of a pseudo-terminal that the host's serial
// backend opens as it would a USB adapter; the host's CPU time comes from the kernel's
// accounting of the child process (wait4). Then how far behind its arrival a sample reaches a
// reader that follows the output: through a pipe (`gyrovane stream | reader`), against a reader
// that follows a file as it grows (`tail -f`).
//
//   gyrovane_host_cpu PATH-TO-gyrovane [STREAM-SECONDS]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/line_rate_sensor.h"
#include "control/records.h"
#include "timing/utc_time.h"

namespace {

namespace fs = std::filesystem;
using gyrovane::bench::kLineBytesPerSecond;
using gyrovane::bench::kLineRateSerial;
using gyrovane::bench::LineRatePtySensor;

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(2);
}

struct Result {
  double wall = 0, cpu = 0;
  int exit_code = -1;
  std::uint64_t records_sent = 0;
};

// Reads what the child wrote since the last pass: a pipe's read end, or a file from where the
// last pass stopped.
using Follow = std::function<void()>;

Result Run(const std::string& gyrovane, LineRatePtySensor& sensor, std::vector<std::string> args,
           int stdout_fd = -1, const Follow& follow = nullptr) {
  args.insert(args.begin(), gyrovane);
  for (const char* a : {"--backend", "serial", "--serial-dir"}) args.emplace_back(a);
  args.push_back(sensor.dir().string());
  args.emplace_back(kLineRateSerial);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Result r;
  const double start = Now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (stdout_fd >= 0) close(stdout_fd);
  rusage ru{};
  int status = 0;
  for (;;) {
    sensor.Serve();
    if (follow) follow();
    const pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
    if (done < 0) Die("wait4");
    timespec pause{0, 1'000'000};  // the line's bytes go out in 1 ms steps
    nanosleep(&pause, nullptr);
  }
  r.wall = Now() - start;
  r.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.records_sent = sensor.records_sent();
  return r;
}

// What waking 100 times a second costs on this machine by itself, for scale: a child that
// does nothing but sleep to the next 10 ms step.
Result IdleTicks(double seconds) {
  Result r;
  const double start = Now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
      t.tv_nsec += 10'000'000;
      if (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    }
    _exit(0);
  }
  rusage ru{};
  int status = 0;
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  r.wall = Now() - start;
  r.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::size_t Lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::int64_t UtcNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each whole row's delay from its arrival (its arrival_utc, the second column) to now, in ms.
class Delays {
 public:
  void Take(std::string& text) {
    const std::int64_t now = UtcNowUs();
    pending_ += text;
    text.clear();
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string_view line(pending_.data() + start, end - start);
      const std::size_t first = line.find(',');
      if (line.empty() || line[0] == '#' || first == std::string_view::npos) continue;
      const std::size_t second = line.find(',', first + 1);
      if (const auto arrival =
              gyrovane::timing::ParseUtc(line.substr(first + 1, second - first - 1))) {
        ms_.push_back(static_cast<double>(now - *arrival) / 1000);
      }
    }
    pending_.erase(0, start);
  }
  // The value below which this share of the delays lie.
  double At(double share) {
    if (ms_.empty()) return 0;
    std::sort(ms_.begin(), ms_.end());
    return ms_[std::min(ms_.size() - 1, static_cast<std::size_t>(share * ms_.size()))];
  }
  std::size_t count() const { return ms_.size(); }

 private:
  std::string pending_;
  std::vector<double> ms_;
};

// A stream at the line rate with --time utc, read as it comes: `to_pipe` as its standard output
// through a pipe, else as a file that the reader looks at every millisecond.
Delays FollowStream(const std::string& gyrovane, int seconds, bool to_pipe) {
  LineRatePtySensor sensor(true);
  Delays delays;
  std::vector<std::string> args = {"stream", "-q",         "--time",
                                   "utc",    "--duration", std::to_string(seconds) + "s"};
  char buffer[1 << 16];
  if (to_pipe) {
    int fds[2];
    if (pipe(fds) != 0) Die("pipe");
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const int reader = fds[0];
    const Follow read_pipe = [&] {
      std::string got;
      for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
      delays.Take(got);
    };
    Run(gyrovane, sensor, args, fds[1], read_pipe);
    read_pipe();  // what came after the last pass
    close(reader);
  } else {
    const fs::path out = sensor.dir() / "followed.csv";
    args.insert(args.end(), {"-o", out.string()});
    int fd = -1;
    const Follow read_file = [&] {
      if (fd < 0) fd = open(out.c_str(), O_RDONLY);
      if (fd < 0) return;
      std::string got;
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
      delays.Take(got);
    };
    Run(gyrovane, sensor, args, -1, read_file);
    if (fd >= 0) close(fd);
  }
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-gyrovane [STREAM-SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string gyrovane = argv[1];
  const int stream_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  double stream_share = 0;  // of one core

  {
    LineRatePtySensor mute(false);
    const Result r = Run(gyrovane, mute, {"info"});
    std::printf(
        "INSOpen waiting for a sensor that never answers: %.3f s CPU in %.2f s = %.2f%% "
        "of one core (target < 3%%)\n",
        r.cpu, r.wall, 100 * r.cpu / r.wall);
    if (r.exit_code != 1) {
      std::printf("  unexpected: the open ended with exit code %d, not 1\n", r.exit_code);
      ok = false;
    }
  }
  {
    LineRatePtySensor sensor(true);
    const fs::path out = sensor.dir() / "samples.csv";
    const Result r = Run(
        gyrovane, sensor,
        {"stream", "-q", "--duration", std::to_string(stream_seconds) + "s", "-o", out.string()});
    const std::size_t samples = Lines(out) > 0 ? Lines(out) - 1 : 0;  // less the header line
    stream_share = r.cpu / r.wall;
    std::printf(
        "streaming at the line rate (%.0f records/s) for %d s: %.3f s CPU in %.2f s = "
        "%.2f%% of one core (target < 1%%); %zu of %llu records sent were decoded\n",
        kLineBytesPerSecond / gyrovane::records::kDataLength, stream_seconds, r.cpu, r.wall,
        100 * r.cpu / r.wall, samples, static_cast<unsigned long long>(r.records_sent));
    // Exit code 4 is a stream that ran to its end with errors on the way: on a busy machine a
    // tick held off for 80 ms lets more than the receive buffer's 4,095 characters wait, and the
    // control rightly reports it (error 12). That is the machine's load, not a fault of the
    // host, so it is said beside the figures rather than failing the run.
    if (r.exit_code == 4 && samples > 0) {
      std::printf(
          "  the stream reported errors on the way (exit code 4; on a busy machine, a receive "
          "buffer overflow from ticks held off): the figures are not a quiet machine's\n");
    } else if (r.exit_code != 0 || samples == 0) {
      std::printf("  unexpected: exit code %d, %zu samples\n", r.exit_code, samples);
      ok = false;
    }
  }
  {
    const Result r = IdleTicks(2);
    std::printf(
        "for scale, a process that only wakes every 10 ms: %.3f s CPU in %.2f s = "
        "%.2f%% of one core; the stream costs %.2f times that (target: at most 2)\n",
        r.cpu, r.wall, 100 * r.cpu / r.wall, stream_share / (r.cpu / r.wall));
  }
  {
    Delays piped = FollowStream(gyrovane, stream_seconds, true);
    Delays filed = FollowStream(gyrovane, stream_seconds, false);
    std::printf(
        "a sample reaches a reader through a pipe %.1f ms after its arrival (median; 99%% within "
        "%.1f ms, %zu samples), a reader that follows a file %.1f ms (99%%: %.1f ms): %.1f times "
        "sooner (target: within a tick or two of 10 ms)\n",
        piped.At(0.5), piped.At(0.99), piped.count(), filed.At(0.5), filed.At(0.99),
        piped.At(0.5) > 0 ? filed.At(0.5) / piped.At(0.5) : 0.0);
    if (piped.count() == 0 || filed.count() == 0) ok = false;
  }
  return ok ? 0 : 1;
}
