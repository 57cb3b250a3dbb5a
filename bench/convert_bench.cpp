// `gyrovane convert` of a one-hour capture at the full line rate to MCAP, against the same
// capture to CSV in the same run: how long each conversion takes from its start to its end, and
// its CPU time (user and system, as the kernel counts it for the child, every thread), in turns,
// the fastest of three of each kept. The target, at most 2, is on how long each takes: the MCAP
// writer compresses its chunks on a second thread, so its CPU time is more than its time.
//
//   gyrovane_convert_bench GYROVANE [SAMPLES]
//
// The capture is made by `gyrovane record` on the simulated sensor's virtual time at I500, with
// as many samples as an hour at the line rate (50,000 bytes a second, 1,724 records).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Cost {
  double cpu_s = 0;
  double wall_s = 0;
};

// Runs `args` with its output to /dev/null; exits the benchmark if it fails.
Cost Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s failed\n", argv[0], argv[1]);
    std::exit(1);
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
          std::chrono::duration<double>(end - start).count()};
}

double MiB(const fs::path& p) {
  return static_cast<double>(fs::file_size(p)) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gyrovane_convert_bench GYROVANE [SAMPLES]\n");
    return 2;
  }
  const std::string gyrovane = fs::absolute(argv[1]).string();
  constexpr double kLineRate = 50'000.0 / 29;  // records a second at 500,000 baud
  const std::uint64_t samples =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : static_cast<std::uint64_t>(3600 * kLineRate);

  std::string pattern = (fs::temp_directory_path() / "gyrovane-convert-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path capture = dir / "long.capture", csv = dir / "long.csv", mcap = dir / "long.mcap";
  Run({gyrovane, "record", capture.string(), "--simulate", "--virtual-time", "--rate", "I500",
       "--count", std::to_string(samples), "-q"});

  Cost best_csv{1e9, 1e9}, best_mcap{1e9, 1e9};
  for (int turn = 0; turn < 3; ++turn) {
    const Cost c = Run({gyrovane, "convert", capture.string(), "-q", "-o", csv.string()});
    const Cost m = Run({gyrovane, "convert", capture.string(), "-q", "-o", mcap.string()});
    best_csv = {std::min(best_csv.cpu_s, c.cpu_s), std::min(best_csv.wall_s, c.wall_s)};
    best_mcap = {std::min(best_mcap.cpu_s, m.cpu_s), std::min(best_mcap.wall_s, m.wall_s)};
  }
  std::printf(
      "gyrovane convert of a capture of %llu samples (%.1f h at the line rate; %.0f MiB), "
      "fastest of 3 each, in turns:\n",
      static_cast<unsigned long long>(samples), static_cast<double>(samples) / kLineRate / 3600,
      MiB(capture));
  std::printf("  to CSV:  %.2f s CPU (%.2f s wall), %.0f MiB\n", best_csv.cpu_s, best_csv.wall_s,
              MiB(csv));
  std::printf("  to MCAP: %.2f s CPU (%.2f s wall), %.0f MiB (zstd, chunks of a second)\n",
              best_mcap.cpu_s, best_mcap.wall_s, MiB(mcap));
  std::printf(
      "  MCAP against CSV: %.2f times as long (target: at most 2), %.2f times the CPU time\n",
      best_mcap.wall_s / best_csv.wall_s, best_mcap.cpu_s / best_csv.cpu_s);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("  load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  fs::remove_all(dir);
  return 0;
}
