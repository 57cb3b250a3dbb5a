// The Allan deviation of an hour at the line's full rate: its time and the memory it needs
// beyond the samples themselves. python/bench/allan_bench.py runs it and then a plain NumPy
// version of the same estimator on the same samples, and prints the two side by side.
//
//   gyrovane_allan_bench [--samples N] [--threads T] [--data FILE]
//
// The samples are six int16 axes in rows, as the sensor gives counts: white noise, a wandering
// bias and an offset on each axis. --data writes them to FILE (rows of six little-endian
// int16) and the curves to FILE.adev (a line per axis: factor:adev ...), for the reference.
// The last line holds the figures in key=value form for the script.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "analysis/allan.h"

namespace {

using gyrovane::analysis::AllanCurve;
using gyrovane::analysis::AllanOptions;
using gyrovane::analysis::Column;
using gyrovane::analysis::OverlappingAllanDeviation;
using gyrovane::analysis::ValueType;

using Row = std::array<std::int16_t, 6>;
constexpr double kRate = 50'000.0 / 29;  // records a second at 500,000 baud

std::vector<Row> MakeSamples(std::size_t n) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<Row> rows(n);
  std::array<double, 6> bias{};
  for (Row& r : rows) {
    for (std::size_t a = 0; a < 6; ++a) {
      bias[a] += 0.002 * g(rng);
      const double v = 100.0 * static_cast<double>(a) - 250 + bias[a] + 6 * g(rng);
      r[a] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
  }
  return rows;
}

// The resident set now, in bytes.
double ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096;
}

double PeakResidentBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 6'200'000;
  AllanOptions options;
  std::string data;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--samples") == 0) {
      n = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      options.threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--data") == 0) {
      data = argv[i + 1];
    }
  }
  const std::vector<Row> rows = MakeSamples(n);
  const double samples_bytes = static_cast<double>(rows.size() * sizeof(Row));
  std::vector<Column> axes;
  for (std::size_t a = 0; a < 6; ++a) {
    axes.push_back({&rows[0][a], rows.size(), sizeof(Row), ValueType::kInt16});
  }

  // The memory first, on a quiet heap: the high-water mark above what the samples hold now.
  const double before = ResidentBytes();
  std::vector<AllanCurve> curves = OverlappingAllanDeviation(axes, kRate, options);
  const double extra = std::max(0.0, PeakResidentBytes() - before);

  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    curves = OverlappingAllanDeviation(axes, kRate, options);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  if (!data.empty()) {
    std::ofstream out(data, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rows.data()),
              static_cast<std::streamsize>(samples_bytes));
    std::ofstream adev(data + ".adev");
    adev.precision(17);
    for (const AllanCurve& c : curves) {
      for (std::size_t i = 0; i < c.factor.size(); ++i)
        adev << c.factor[i] << ':' << c.adev[i] << ' ';
      adev << '\n';
    }
  }

  std::printf(
      "Allan deviation of %zu samples x 6 axes (%.0f MB of int16 counts), %zu taus an "
      "axis, %u threads:\n",
      n, samples_bytes / 1e6, curves[0].tau.size(), options.threads);
  std::printf(
      "  %.3f s (fastest of 3; target: at most 2 s); memory beyond the samples %.0f MB: %.2f "
      "times the samples in all (target: at most 2)\n",
      best, extra / 1e6, (samples_bytes + extra) / samples_bytes);
  std::printf("seconds=%.6f samples_bytes=%.0f extra_bytes=%.0f taus=%zu\n", best, samples_bytes,
              extra, curves[0].tau.size());
}
