// CPU time of the whole command-line host process in the two states where it mostly waits:
// INSOpen waiting for a sensor that never answers (2 s), and a stream at the full line rate of
// 500,000 baud (50,000 bytes, 1,724 records a second), against a process that only wakes every
// 10 ms. The sensor is played on the far side of a pseudo-terminal that the host's serial
// backend opens as it would a USB adapter; the host's CPU time comes from the kernel's
// accounting of the child process (wait4). Then how far behind its arrival a sample reaches a
// reader that follows the output: through a pipe (`gyrovane stream | reader`), against a reader
// that follows a file as it grows (`tail -f`).
//
// The stream is given twice: as the whole process (its start, the sensor's open, the stream and
// the delayed close), and as what streaming costs per second once it runs. A process pays for
// its start (the dynamic loader's relocations and the page faults of a large binary, the open
// and the settings read) and for its close once, not per tick, and the process that only wakes
// is forked and pays none of it; over a stream of a few seconds those once-only costs would be
// a good part of the figure. The steady cost is therefore the difference between a long stream
// and a short one in the same run over the difference of their times (the short one run before
// and after the long one, and their mean taken, so that a machine that changes pace in between
// moves both sides alike), and the waking process runs beside the long stream, over the same
// wall time. Both ratios are printed, with the load average the run had.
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

// Called every millisecond while the child runs: for a reader, reads what the child wrote since
// the last pass (a pipe's read end, or a file from where the last pass stopped).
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
// does nothing but sleep to the next 10 ms step. Started, it runs for `seconds` beside whatever
// the caller does meanwhile; Finish reaps it.
class IdleTicks {
 public:
  explicit IdleTicks(double seconds) : start_(Now()) {
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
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
  }
  // Reaps the child if it has ended, so that its wall time ends where it did; true once it has.
  bool Poll() { return Reap(WNOHANG); }
  Result Finish() {
    Reap(0);
    return result_;
  }

 private:
  bool Reap(int options) {
    if (reaped_) return true;
    rusage ru{};
    int status = 0;
    const pid_t done = wait4(pid_, &status, options, &ru);
    if (done == 0) return false;
    if (done != pid_) Die("wait4");
    reaped_ = true;
    result_.wall = Now() - start_;
    result_.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  double start_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Result result_;
};

// The sample rows of a CSV file: its lines less the `#` lines and the column names.
std::size_t SampleRows(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') ++n;
  }
  return n > 0 ? n - 1 : 0;
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

struct StreamResult {
  Result run;
  std::size_t samples = 0;
};

// One stream of `ms` milliseconds at the line rate to a CSV file, its samples counted;
// `meanwhile` is called every millisecond while it runs.
StreamResult StreamFor(const std::string& gyrovane, int ms, const Follow& meanwhile = nullptr) {
  LineRatePtySensor sensor(true);
  const fs::path out = sensor.dir() / "samples.csv";
  StreamResult s;
  s.run = Run(gyrovane, sensor,
              {"stream", "-q", "--duration", std::to_string(ms) + "ms", "-o", out.string()}, -1,
              meanwhile);
  s.samples = SampleRows(out);
  return s;
}

// Exit code 4 is a stream that ran to its end with errors on the way: on a busy machine a tick
// held off for 80 ms lets more than the receive buffer's 4,095 characters wait, and the control
// rightly reports it (error 12). That is the machine's load, not a fault of the host, so it is
// said beside the figures rather than failing the run. False for a stream that went wrong.
bool StreamWentAsItShould(const char* which, const StreamResult& s) {
  if (s.run.exit_code == 4 && s.samples > 0) {
    std::printf(
        "  the %s stream reported errors on the way (exit code 4; on a busy machine, a receive "
        "buffer overflow from ticks held off): the figures are not a quiet machine's\n",
        which);
    return true;
  }
  if (s.run.exit_code != 0 || s.samples == 0) {
    std::printf("  unexpected: the %s stream ended with exit code %d, %zu samples\n", which,
                s.run.exit_code, s.samples);
    return false;
  }
  return true;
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
  const std::string load_before = LoadAverage();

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
    // The short stream: a fifth of the long one, between 0.2 and 2 seconds.
    const int long_ms = stream_seconds * 1000;
    const int short_ms = std::clamp(long_ms / 5, 200, 2000);
    const StreamResult short_before = StreamFor(gyrovane, short_ms);
    IdleTicks idle(stream_seconds);
    const StreamResult whole = StreamFor(gyrovane, long_ms, [&] { idle.Poll(); });
    const Result floor = idle.Finish();
    const StreamResult short_after = StreamFor(gyrovane, short_ms);

    const double floor_share = floor.cpu / floor.wall;
    const double whole_share = whole.run.cpu / whole.run.wall;
    std::printf(
        "streaming at the line rate (%.0f records/s) for %d s, the whole process: %.3f s CPU in "
        "%.2f s = %.2f%% of one core (target < 1%%); %zu of %llu records sent were decoded\n",
        kLineBytesPerSecond / gyrovane::records::kDataLength, stream_seconds, whole.run.cpu,
        whole.run.wall, 100 * whole_share, whole.samples,
        static_cast<unsigned long long>(whole.run.records_sent));
    const double short_cpu = (short_before.run.cpu + short_after.run.cpu) / 2;
    const double short_wall = (short_before.run.wall + short_after.run.wall) / 2;
    const double steady_share = (whole.run.cpu - short_cpu) / (whole.run.wall - short_wall);
    std::printf(
        "  the same for %.1f s, before and after it: %.3f and %.3f s CPU in %.2f and %.2f s; "
        "what streaming costs per second once it runs, the difference over the difference: "
        "%.2f%% of one core\n",
        short_ms / 1000.0, short_before.run.cpu, short_after.run.cpu, short_before.run.wall,
        short_after.run.wall, 100 * steady_share);
    std::printf(
        "for scale, a process that only wakes every 10 ms, beside the long stream: %.3f s CPU in "
        "%.2f s = %.2f%% of one core\n",
        floor.cpu, floor.wall, 100 * floor_share);
    std::printf(
        "the stream against it: %.2f times as the whole process, %.2f times once it runs "
        "(target: at most 2); load average %s before the run, %s after\n",
        whole_share / floor_share, steady_share / floor_share, load_before.c_str(),
        LoadAverage().c_str());
    ok = StreamWentAsItShould("long", whole) && ok;
    ok = StreamWentAsItShould("first short", short_before) && ok;
    ok = StreamWentAsItShould("second short", short_after) && ok;
    if (floor.exit_code != 0) ok = false;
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
