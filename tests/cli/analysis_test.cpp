// allan, run as a user runs it, on records whose noise and transfer are known:
// files made here from seeded random numbers, and captures of the simulated sensor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

using Row = std::array<double, 7>;  // GYROX..Z, ACCELX..Z, TEMP

// A CSV as stream writes it with --no-metadata: the rate is then told by the sample times.
void WriteSamples(const std::filesystem::path& path, const std::vector<Row>& rows, double rate) {
  std::string text = "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    text += fmt::format("{:.6f},{:.6f},{}", t, t + 0.0005, i + 1);
    for (const double v : rows[i]) text += fmt::format(",{}", std::lround(v));
    text += "\n";
  }
  WriteFile(path, text);
}

// The number after `key` in JSON text such as the table's.
double JsonNumber(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return NAN;
  return std::stod(json.substr(at + key.size() + 3));
}

// The part of the JSON table about one axis.
std::string AxisJson(const std::string& json, const std::string& axis) {
  const std::size_t at = json.find("\"" + axis + "\":{");
  if (at == std::string::npos) return {};
  return json.substr(at, json.find('}', at) - at);
}

class Allan : public ::testing::Test {
 protected:
  ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, dir); }
  std::string P(const std::string& name) const { return (dir / name).string(); }

  // White noise of density `n[i]` counts/sqrt(Hz) on each axis, plus a bias wandering at
  // `k` counts/sqrt(s) on every axis, at `rate`.
  void Noise(const std::string& name, double rate, double seconds, std::array<double, 6> n,
             double k = 0) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> gauss;
    std::vector<Row> rows(static_cast<std::size_t>(seconds * rate));
    std::array<double, 6> bias{};
    for (Row& r : rows) {
      for (int i = 0; i < 6; ++i) {
        bias[i] += k * std::sqrt(1 / rate) * gauss(rng);
        r[i] = 1000 * (i + 1) + bias[i] + n[i] * std::sqrt(rate) * gauss(rng);
      }
      r[6] = 2500;
    }
    WriteSamples(dir / name, rows, rate);
  }

  ScratchDir dir;
};

TEST_F(Allan, WhiteNoiseOfKnownDensityGivesItsNFromTheSampleTimesRate) {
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
  EXPECT_EQ(lines[1].rfind("0.01,", 0), 0u) << lines[1];
  // Each row: the interval holds the value.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<double> f;
    std::stringstream in(lines[i]);
    for (std::string cell; std::getline(in, cell, ',');) f.push_back(std::stod(cell));
    ASSERT_EQ(f.size(), 10u);
    EXPECT_LE(f[2], f[1]);
    EXPECT_GE(f[3], f[1]);
  }
  EXPECT_EQ(r.out.find("ACCELX"), std::string::npos);
}

TEST_F(Allan, AProfileGivesPhysicalUnitsAndTheNoiseFile) {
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
  const auto value = [&](const std::string& key) {
    std::smatch m;
    const std::regex re(key + R"(:\s*([0-9.eE+-]+))");
    return std::regex_search(yaml, m, re) ? std::stod(m[1]) : NAN;
  };
  // The largest of three axes' estimates: a little above the truth, never far.
  EXPECT_NEAR(value("gyroscope_noise_density"), 0.010, 0.0006) << yaml;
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
  const ToolResult r = Run({"allan", P("run.capture"), "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("(from the file's settings)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind("tau_s,GYROX_adev,", 0), 0u) << r.out;
}

struct Refusal {
  std::vector<std::string> args;
  int code;
  std::string says;
};

TEST_F(Allan, RefusesWhatItCannotDoSayingWhy) {
  Noise("white.csv", 100, 30, {5, 5, 5, 5, 5, 5});
  WriteSamples(dir / "short.csv", std::vector<Row>(5, Row{}), 100);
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
  EXPECT_FALSE(std::filesystem::exists(dir / "imu.yaml"));
}

}  // namespace
}  // namespace gyrovane::testing
