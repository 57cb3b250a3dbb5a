// Sensors line up on the daemon's clock: four simulated sensors whose crystals run at -150, -50,
// +50 and +150 ppm feel the same steps at the same true instants (the simulator's shared step
// fault, as a knock on the table they stand on), and the step's samples, as the daemon times
// them, put each step where it was. On the virtual clock, so what is measured is the daemon's
// timing and nothing of the machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim/simulated_sensor.h"
#include "tests/daemon/virtual_rig.h"

namespace gyrovane::daemon::testing {
namespace {

constexpr std::int32_t kI500 = 0;
constexpr int kSteps = 18;
constexpr double kFirstStepS = 2.5;
constexpr double kStepEveryS = 1.0;
constexpr double kStepCounts = 1000;  // on each of the six axes

// Where a step began, from one sensor's rows as the daemon timed them: the instant its rise
// crossed half its height, found between the two samples either side, less half the rise. The
// rise spans five samples at 500 a second, so the crossing lies between two samples on it and
// the straight line between them is the rise itself.
double StepBegan(const std::vector<Json>& rows, double near_s) {
  const auto level = [](const Json& r) {
    double sum = 0;
    for (int axis = 3; axis <= 8; ++axis) sum += r[axis].get<double>();
    return sum;
  };
  std::size_t at = 0;
  while (at < rows.size() && rows[at][1].get<double>() < near_s - 0.1) ++at;
  // 40 ms before and after the step: the sway moves the level by a few counts in that time.
  const auto mean = [&](double from_s, double to_s) {
    double sum = 0;
    int n = 0;
    for (std::size_t i = at; i < rows.size() && rows[i][1].get<double>() < to_s; ++i) {
      if (rows[i][1].get<double>() >= from_s) {
        sum += level(rows[i]);
        ++n;
      }
    }
    EXPECT_GT(n, 10);
    return sum / n;
  };
  const double low = mean(near_s - 0.05, near_s - 0.01);
  const double high = mean(near_s + 0.02, near_s + 0.06);
  EXPECT_NEAR(high - low, 6 * kStepCounts, 60);
  const double half = (low + high) / 2;
  for (std::size_t i = at + 1; i < rows.size(); ++i) {
    const double a = level(rows[i - 1]), b = level(rows[i]);
    if (a < half && b >= half) {
      const double ta = rows[i - 1][1].get<double>(), tb = rows[i][1].get<double>();
      const double crossed = ta + (half - a) / (b - a) * (tb - ta);
      return crossed - sim::SimulatedSensor::kStepRiseUs / 2 / 1e6;
    }
  }
  ADD_FAILURE() << "no step near " << near_s;
  return 0;
}

double Percentile99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1];
}

TEST(SharedClock, FourSensorsOfDifferentSkewsPutSharedStepsAtTheSameInstant) {
  std::vector<std::string> faults;
  std::vector<double> truth;
  for (int k = 0; k < kSteps; ++k) {
    const double at_s = kFirstStepS + k * kStepEveryS;
    truth.push_back(at_s);
    faults.push_back("step@" + std::to_string(std::llround(at_s * 1000)) +
                     "ms:" + std::to_string(static_cast<int>(kStepCounts)));
  }
  const std::vector<double> skews = {-150, -50, 50, 150};
  VirtualRig rig;
  for (std::size_t i = 0; i < skews.size(); ++i) {
    rig.Add({"SIM0000" + std::to_string(i + 1), skews[i], faults,
             Settings{std::nullopt, std::nullopt, kI500}});
  }
  rig.Pump();
  const auto client = rig.Connect();
  rig.Send(client, R"({"class":"WATCH"})");
  std::vector<Json> got;
  const int run_ms = static_cast<int>((kFirstStepS + kSteps * kStepEveryS + 2.5) * 1000);
  for (int t = 0; t < run_ms; t += 500) {
    rig.Run(500);
    for (Json& j : rig.Read(client)) got.push_back(std::move(j));
  }
  const auto rows = RowsBySerial(got);
  ASSERT_EQ(rows.size(), skews.size());

  // Each sensor's own clock shows: the same number is taken at different times.
  const auto& first = rows.begin()->second;
  const auto& last = rows.rbegin()->second;
  ASSERT_GT(std::min(first.size(), last.size()), 8000u);
  EXPECT_NE(first[8000][1], last[8000][1]);

  std::vector<double> off_truth, apart;
  for (int k = 0; k < kSteps; ++k) {
    std::vector<double> began;
    for (const auto& [serial, r] : rows) {
      began.push_back(StepBegan(r, truth[static_cast<std::size_t>(k)]));
      off_truth.push_back(std::fabs(began.back() - truth[static_cast<std::size_t>(k)]));
    }
    for (std::size_t a = 0; a < began.size(); ++a) {
      for (std::size_t b = a + 1; b < began.size(); ++b)
        apart.push_back(std::fabs(began[a] - began[b]));
    }
  }
  const double p99_truth = Percentile99(off_truth), p99_apart = Percentile99(apart);
  RecordProperty("p99_off_truth_us", std::to_string(std::llround(p99_truth * 1e6)));
  RecordProperty("p99_apart_us", std::to_string(std::llround(p99_apart * 1e6)));
  EXPECT_LE(p99_apart, 0.0005) << "steps between sensors, p99";
  EXPECT_LE(p99_truth, 0.0005) << "steps against the true instant, p99";
}

}  // namespace
}  // namespace gyrovane::daemon::testing
