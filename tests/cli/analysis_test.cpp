// allan and calibrate, run as a user runs them, on records whose noise and transfer are known:
// files made here from seeded random numbers, and captures of the simulated sensor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "profile/sensor_profile.h"
#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

using Row = std::array<double, 7>;  // GYROX..Z, ACCELX..Z, TEMP

// A CSV as stream writes it with --no-metadata: the rate is then told by the sample times.
void WriteSamples(const std::filesystem::path& path, const std::vector<Row>& rows, double rate) {
  std::string text = "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i is stamped i / rate and numbered from 1, so at 100 Hz the second row begins
    // 0.010000,0.010500,2. Six decimals hold the steps of 0.01 s and 0.05 s used here exactly,
    // which matters because the rate is read back from them.
    const double t = static_cast<double>(i) / rate;
    text += fmt::format("{:.6f},{:.6f},{}", t, t + 0.0005, i + 1);
    for (const double v : rows[i]) text += fmt::format(",{}", std::lround(v));
    text += "\n";
  }
  WriteFile(path, text);
}

// The number after `key` in JSON text such as the table's.
double JsonNumber(const std::string& json, const std::string& key) {
  // Takes the first match, so a key that recurs under several axes must be looked up in the piece
  // AxisJson cuts out. The 3 skips two quotes and the colon.
  const std::size_t at = json.find("\"" + key + "\":");
  // NAN fails the caller's EXPECT_NEAR, since no comparison with it holds, so a missing key shows
  // up as a failed check.
  if (at == std::string::npos) return NAN;
  return std::stod(json.substr(at + key.size() + 3));
}

// The part of the JSON table about one axis.
std::string AxisJson(const std::string& json, const std::string& axis) {
  // The piece ends at the first closing brace, so an axis object must not contain another object.
  // A missing axis gives an empty string, in which JsonNumber then finds no key.
  const std::size_t at = json.find("\"" + axis + "\":{");
  if (at == std::string::npos) return {};
  return json.substr(at, json.find('}', at) - at);
}

// googletest builds a new fixture for each test, so tests share no files through dir. P gives the
// path of a name inside dir, so an argument to the tool and a file the test opens itself mean the
// same place.
class Allan : public ::testing::Test {
 protected:
  ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, dir); }
  std::string P(const std::string& name) const { return (dir / name).string(); }

  // White noise of density `n[i]` counts/sqrt(Hz) on each axis, plus a bias wandering at
  // `k` counts/sqrt(s) on every axis, at `rate`.
  void Noise(const std::string& name, double rate, double seconds, std::array<double, 6> n,
             double k = 0) {
    // The fixed seed repeats the same noise on each run. The standard leaves the algorithm of
    // normal_distribution to the library, so another standard library may draw other numbers, and
    // the tolerances must leave room for that.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> gauss;
    std::vector<Row> rows(static_cast<std::size_t>(seconds * rate));
    std::array<double, 6> bias{};
    for (Row& r : rows) {
      for (int i = 0; i < 6; ++i) {
        // Steps of deviation k / sqrt(rate) add up to a deviation of k after one second: for k = 5
        // at 20 Hz, 20 steps of 1.118 counts. The draw is taken even when k is 0, so the white
        // part is the same for a given seed whatever k is.
        bias[i] += k * std::sqrt(1 / rate) * gauss(rng);
        // The mean of tau * rate samples then has deviation n / sqrt(tau), whatever the rate. For
        // n = 20 at 100 Hz a sample scatters by 200 counts and a one-second mean by 20. The
        // constant 1000 * (i + 1) cancels in an Allan deviation, which uses differences of means.
        r[i] = 1000 * (i + 1) + bias[i] + n[i] * std::sqrt(rate) * gauss(rng);
      }
      r[6] = 2500;
    }
    WriteSamples(dir / name, rows, rate);
  }

  ScratchDir dir;
};

TEST_F(Allan, WhiteNoiseOfKnownDensityGivesItsNFromTheSampleTimesRate) {
  // The densities differ between axes by far more than the 3% tolerance, so a result reported
  // under the wrong axis fails.
  const std::array<double, 6> n = {20, 40, 10, 30, 15, 25};
  Noise("white.csv", 100, 900, n);
  const ToolResult r = Run({"allan", P("white.csv"), "-o", P("table.json"), "--plot", P("a.svg")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("at 100 Hz (from the sample times)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in counts (no sensor profile)"), std::string::npos) << r.out;
  const std::string json = ReadFile(dir / "table.json");
  const std::array<const char*, 6> names = {"GYROX",  "GYROY",  "GYROZ",
                                            "ACCELX", "ACCELY", "ACCELZ"};
  for (int i = 0; i < 6; ++i) {
    const double got = JsonNumber(AxisJson(json, names[i]), "N");
    EXPECT_NEAR(got, n[i], 0.03 * n[i]) << names[i];
  }
  const std::string svg = ReadFile(dir / "a.svg");
  EXPECT_EQ(svg.rfind("<svg", 0) == 0 || svg.rfind("<?xml", 0) == 0, true);
  EXPECT_NE(svg.find("GYROY"), std::string::npos);
}

TEST_F(Allan, TheCsvTableHoldsTheChosenAxesAtLogSpacedTaus) {
  Noise("white.csv", 100, 100, {5, 5, 5, 5, 5, 5});
  const ToolResult r = Run({"allan", P("white.csv"), "--axes", "gyro", "-o", P("table.csv")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(ReadFile(dir / "table.csv"));
  ASSERT_GT(lines.size(), 30u);  // 0.01 s to 1 s: two decades at ten or more each
  EXPECT_EQ(lines[0],
            "tau_s,GYROX_adev,GYROX_adev_low,GYROX_adev_high,GYROY_adev,GYROY_adev_low,"
            "GYROY_adev_high,GYROZ_adev,GYROZ_adev_low,GYROZ_adev_high");
  // The shortest averaging time is one sample period, 1 / 100 s.
  EXPECT_EQ(lines[1].rfind("0.01,", 0), 0u) << lines[1];
  // Each row: the interval holds the value.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<double> f;
    std::stringstream in(lines[i]);
    for (std::string cell; std::getline(in, cell, ',');) f.push_back(std::stod(cell));
    // One tau and three axes of three cells make ten. The assertion must come before the indexing
    // below, where cells 1 to 3 are the GYROX deviation and the low and high ends of its interval.
    ASSERT_EQ(f.size(), 10u);
    EXPECT_LE(f[2], f[1]);
    EXPECT_GE(f[3], f[1]);
  }
  EXPECT_EQ(r.out.find("ACCELX"), std::string::npos);
}

TEST_F(Allan, AProfileGivesPhysicalUnitsAndTheNoiseFile) {
  // White noise falls as 10 / sqrt(tau) and the wander rises as 5 * sqrt(tau / 3), so they cross
  // near tau = 3.5 s. The 3000 s record reaches far beyond that, which is what makes K readable as
  // well as N.
  Noise("walk.csv", 20, 3000, {10, 10, 10, 10, 10, 10}, 5);
  WriteFile(dir / "p.toml",
            "name = \"bench\"\n[gyro]\nunit = \"rad/s\"\nscale = [0.001, 0.001, 0.001]\n"
            "offset = [0, 0, 0]\n[accel]\nunit = \"m/s^2\"\nscale = [0.01, 0.01, 0.01]\n"
            "offset = [0, 0, 0]\n");
  const ToolResult r =
      Run({"allan", P("walk.csv"), "--profile", P("p.toml"), "--kalibr", P("imu.yaml")});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("gyrox_rad_s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("units from the profile bench"), std::string::npos) << r.out;
  const std::string yaml = ReadFile(dir / "imu.yaml");
  // A key that is absent from the file gives NAN, which fails both EXPECT_NEAR and EXPECT_EQ.
  const auto value = [&](const std::string& key) {
    std::smatch m;
    const std::regex re(key + R"(:\s*([0-9.eE+-]+))");
    return std::regex_search(yaml, m, re) ? std::stod(m[1]) : NAN;
  };
  // The largest of three axes' estimates: a little above the truth, never far.
  EXPECT_NEAR(value("gyroscope_noise_density"), 0.010, 0.0006) << yaml;
  // The expected values are the counts put in times the profile's scale: 10 * 0.01 here, and 5 *
  // 0.01 for the random walk.
  EXPECT_NEAR(value("accelerometer_noise_density"), 0.10, 0.006) << yaml;
  // K is read at long averaging times, where one record holds few independent averages.
  EXPECT_NEAR(value("gyroscope_random_walk"), 0.005, 0.0015) << yaml;
  EXPECT_NEAR(value("accelerometer_random_walk"), 0.05, 0.015) << yaml;
  EXPECT_EQ(value("update_rate"), 20) << yaml;
}

TEST_F(Allan, ACaptureIsReplayedAndTakenAtTheRateItsSettingsSay) {
  ASSERT_EQ(
      Run({"record", P("run.capture"), "--simulate", "--virtual-time", "--count", "600", "-q"})
          .exit_code,
      0);
  // With "-o -" the table takes standard output, so the remark about the rate is looked for in
  // err, and out must begin with the table's header.
  const ToolResult r = Run({"allan", P("run.capture"), "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("(from the file's settings)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind("tau_s,GYROX_adev,", 0), 0u) << r.out;
}

// One refused command line: its exit code and a piece of the message expected on standard error.
// In the cases below, 2 goes with options or a profile that cannot be used, 1 with a record that
// is missing or insufficient.
struct Refusal {
  std::vector<std::string> args;
  int code;
  std::string says;
};

TEST_F(Allan, RefusesWhatItCannotDoSayingWhy) {
  Noise("white.csv", 100, 30, {5, 5, 5, 5, 5, 5});
  WriteSamples(dir / "short.csv", std::vector<Row>(5, Row{}), 100);
  // The zero in the middle of scale is what gets this profile refused. It stands on the third line
  // of the file, hence "bad.toml:3:" in the expected message.
  WriteFile(dir / "bad.toml", "[gyro]\nunit = \"rad/s\"\nscale = [0.001, 0, 0.001]\n");
  const std::vector<Refusal> cases = {
      {{"allan", P("white.csv"), "--kalibr", P("imu.yaml")}, 2, "only through a sensor profile"},
      {{"allan", P("white.csv"), "--axes", "both"}, 2, "--axes both: use gyro, accel or all"},
      {{"allan", P("white.csv"), "--plot", P("a.png")}, 2, "SVG image"},
      {{"allan", P("white.csv"), "--profile", P("bad.toml")}, 2, "gyro.scale"},
      {{"allan", P("white.csv"), "--profile", P("bad.toml"), "--kalibr", P("i.yaml")},
       2,
       "bad.toml:3: gyro.scale"},
      {{"allan", P("short.csv")}, 1, "too few"},
      {{"allan", P("missing.csv")}, 1, "missing.csv"},
  };
  for (const Refusal& c : cases) {
    const ToolResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The case that names imu.yaml is refused before any noise file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "imu.yaml"));
}

// --- calibrate ---

// The sensor's true transfer, as a profile writes it: physical = M (scale x (raw - offset)).
constexpr std::array<double, 3> kScale = {0.0024, 0.0023, 0.0025};  // m/s^2 per count
constexpr std::array<double, 3> kOffset = {40, -25, 60};
// The diagonal is exactly 1, so the gain of each axis lies in kScale alone. Without that
// convention a factor could move between scale and matrix, and comparing the two separately would
// mean nothing.
constexpr std::array<std::array<double, 3>, 3> kM = {
    {{1, 0.01, -0.005}, {0.008, 1, 0.004}, {-0.006, 0.003, 1}}};
constexpr std::array<double, 3> kGyroOffset = {12, -7, 3};

// Solves a x = b by elimination and back-substitution, on copies. Rows are never exchanged, so the
// pivots must stay away from zero; kM, with ones on its diagonal and at most 0.01 elsewhere, meets
// that.
std::array<double, 3> Solve(std::array<std::array<double, 3>, 3> a, std::array<double, 3> b) {
  for (int c = 0; c < 3; ++c) {
    for (int r = c + 1; r < 3; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = 0; k < 3; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  std::array<double, 3> x{};
  for (int r = 2; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < 3; ++k) s -= a[r][k] * x[k];
    x[r] = s / a[r][r];
  }
  return x;
}

// The counts of the sensor at rest with `up` (an axis, +-1) pointing up, for `seconds` at 100 Hz,
// with a little white noise; `turn` seconds of tumbling after it, if any.
std::vector<Row> Pose(int axis, double sign, double seconds, double turn, std::mt19937_64& rng) {
  std::normal_distribution<double> gauss;
  std::array<double, 3> g{};
  g[axis] = sign * 9.80665;
  // Runs the transfer backwards: raw = offset + (inverse of M applied to g) / scale. With z up,
  // the z count is about 60 + 9.807 / 0.0025 = 3983, and x reads about 61 instead of its offset of
  // 40 because of the misalignment.
  const std::array<double, 3> u = Solve(kM, g);
  std::vector<Row> rows;
  for (int i = 0; i < seconds * 100; ++i) {
    Row r{};
    for (int a = 0; a < 3; ++a) {
      r[a] = kGyroOffset[a] + 2 * gauss(rng);
      r[3 + a] = kOffset[a] + u[a] / kScale[a] + 2 * gauss(rng);
    }
    r[6] = 2500;
    rows.push_back(r);
  }
  for (int i = 0; i < turn * 100; ++i) {
    Row r{};
    // Swings of 3000 counts, repeating about every 126 samples, stand far above the noise of 2
    // counts, so the tumbling cannot pass for rest.
    for (int a = 0; a < 6; ++a) r[a] = 3000 * std::sin(0.05 * i + a);
    r[6] = 2500;
    rows.push_back(r);
  }
  return rows;
}

class Calibrate : public Allan {
 protected:
  // ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling test
  // carries on.
  void ExpectTrueAccel(const std::string& profile_path) {
    const profile::Profile p = profile::ReadProfile(profile_path);
    ASSERT_TRUE(p.accel);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(p.accel->scale[a], kScale[a], 0.005 * kScale[a]) << a;
      // The allowance is 0.5% of one g expressed in counts, about 20 counts for the x axis.
      EXPECT_NEAR(p.accel->offset[a], kOffset[a], 0.005 * 9.80665 / kScale[a]) << a;
      for (int b = 0; b < 3; ++b) EXPECT_NEAR(p.accel->misalignment[a][b], kM[a][b], 0.005);
    }
  }
  // The order matters to the refusal test, which takes the first five: the pose it leaves out is
  // the last, -y up.
  const std::array<std::pair<int, double>, 6> kPoses = {
      {{2, 1}, {2, -1}, {0, 1}, {0, -1}, {1, 1}, {1, -1}}};
};

TEST_F(Calibrate, SixPosesInOneRecordGiveTheAccelerometersTransfer) {
  std::mt19937_64 rng(3);
  std::vector<Row> rows;
  for (const auto& [axis, sign] : kPoses) {
    const auto pose = Pose(axis, sign, 10, 3, rng);
    rows.insert(rows.end(), pose.begin(), pose.end());
  }
  WriteSamples(dir / "poses.csv", rows, 100);
  const ToolResult r = Run({"calibrate", "--accel", P("poses.csv"), "-o", P("s.toml")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("residual: magnitude RMS"), std::string::npos) << r.out;
  ExpectTrueAccel(P("s.toml"));
}

TEST_F(Calibrate, OneFileAPoseUpdatesTheGivenProfile) {
  std::mt19937_64 rng(4);
  std::vector<std::string> args = {"calibrate", "--accel"};
  for (std::size_t i = 0; i < kPoses.size(); ++i) {
    const std::string name = fmt::format("pose{}.csv", i);
    WriteSamples(dir / name, Pose(kPoses[i].first, kPoses[i].second, 8, 0, rng), 100);
    args.push_back(P(name));
  }
  // The profile starts with a gyro section only, so the checks below show both that accel was
  // added and that name and gyro were kept. No -o is given: the result is read back from the same
  // s.toml.
  WriteFile(dir / "s.toml",
            "name = \"bench\"\n[gyro]\nunit = \"deg/s\"\n"
            "scale = [0.01, 0.01, 0.01]\noffset = [0, 0, 0]\n");
  args.insert(args.end(), {"--profile", P("s.toml")});
  const ToolResult r = Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectTrueAccel(P("s.toml"));
  const profile::Profile p = profile::ReadProfile(dir / "s.toml");
  EXPECT_EQ(p.name, "bench");
  ASSERT_TRUE(p.gyro);
  EXPECT_EQ(p.gyro->scale[0], 0.01);

  // Then the gyroscope's offsets from a still record, into the same profile.
  WriteSamples(dir / "still.csv", Pose(2, 1, 20, 0, rng), 100);
  const ToolResult g = Run({"calibrate", P("still.csv"), "--profile", P("s.toml")});
  ASSERT_EQ(g.exit_code, 0) << g.err;
  const profile::Profile q = profile::ReadProfile(dir / "s.toml");
  // The mean of 2000 samples with 2 counts of noise has a standard error of 2 / sqrt(2000) = 0.045
  // counts, so 0.1 is a little over two of them. A shorter still record would need a wider
  // tolerance.
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(q.gyro->offset[a], kGyroOffset[a], 0.1) << a;
  EXPECT_EQ(q.accel->scale, p.accel->scale);
}

TEST_F(Calibrate, RefusesWhatItCannotDoSayingWhy) {
  std::mt19937_64 rng(5);
  std::vector<Row> five;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto pose = Pose(kPoses[i].first, kPoses[i].second, 8, 3, rng);
    five.insert(five.end(), pose.begin(), pose.end());
  }
  WriteSamples(dir / "five.csv", five, 100);
  WriteSamples(dir / "still.csv", Pose(2, 1, 10, 0, rng), 100);
  const std::vector<Refusal> cases = {
      {{"calibrate", P("still.csv"), "-o", P("s.toml")}, 2, "--profile FILE"},
      {{"calibrate", "--accel", P("five.csv")}, 2, "-o FILE"},
      {{"calibrate", "--accel", P("five.csv"), "-o", P("s.toml")}, 1, "-y up"},
      {{"calibrate", "--accel", P("still.csv"), "-o", P("s.toml"), "--gravity", "-1"},
       2,
       "--gravity"},
  };
  for (const Refusal& c : cases) {
    const ToolResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // This covers the five-pose case too, which names s.toml and is refused only over the content of
  // its record.
  EXPECT_FALSE(std::filesystem::exists(dir / "s.toml"));
}

}  // namespace
}  // namespace gyrovane::testing
