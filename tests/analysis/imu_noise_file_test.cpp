// The noise file for camera-IMU calibration: the largest of each group's terms in rad/s and
// m/s^2 whatever the profile's unit, the terms of counts carried through a profile's
// conversion, and a refusal naming every figure that is missing or in counts.
#include "analysis/imu_noise_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <sstream>

namespace gyrovane::analysis {
namespace {

// A term that is present: the value is set and the reason for its absence is left empty.
NoiseTerm Term(double v) {
  return {v, 1, ""};
}
// A term with no value, only the reason, which a refusal is expected to quote. An empty reason is
// allowed too; one case below uses it and expects the words "not given".
NoiseTerm Missing(const char* why) {
  return {std::nullopt, 0, why};
}

// Builds a group from its N and K figures in axis order x, y, z. A unit of nullopt stands for
// figures still in counts. B is missing on every axis, so each case that expects a file also shows
// that a missing B does not refuse it.
GroupNoise Group(std::optional<profile::Unit> unit, std::array<double, 3> n,
                 std::array<double, 3> k) {
  GroupNoise g;
  g.unit = unit;
  for (std::size_t a = 0; a < 3; ++a) {
    g.axes[a].N = Term(n[a]);
    g.axes[a].K = Term(k[a]);
    g.axes[a].B = Missing("the curve still falls at its end");  // not needed
  }
  return g;
}

// The file's "key: value" lines; comments and anything after a value's '#' left out.
std::map<std::string, double> Keys(const std::string& yaml) {
  std::map<std::string, double> out;
  std::istringstream in(yaml);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    EXPECT_NE(colon, std::string::npos) << line;
    // EXPECT_NE records the failure but does not leave the loop. Without this skip, npos + 1 would
    // wrap to 0 and std::stod would be given the whole line, key included.
    if (colon == std::string::npos) continue;
    // std::stod skips the space after the colon and stops at the first character that is not part
    // of the number, which drops a trailing '#' remark. A key that comes twice keeps its last
    // value.
    out[line.substr(0, colon)] = std::stod(line.substr(colon + 1));
  }
  return out;
}

// Returns the message of the NoiseFileError. Any other exception passes through and fails the
// test. If nothing is thrown, the failure is recorded here and the empty string makes the callers'
// searches fail as well.
std::string Refusal(const GroupNoise& gyro, const GroupNoise& accel, double rate) {
  try {
    ImuNoiseYaml(gyro, accel, rate);
  } catch (const NoiseFileError& e) {
    return e.what();
  }
  ADD_FAILURE() << "not refused";
  return {};
}

TEST(ImuNoiseFile, GivesTheLargestAxisInRadiansAndMetres) {
  const double deg = std::numbers::pi / 180;
  struct Case {
    const char* what;
    GroupNoise gyro, accel;
    double gyro_factor, accel_factor;  // one unit of the figures in rad/s and m/s^2
  };
  // The largest figure sits on a different axis from one list to the next: y and z for the
  // gyroscope's N and K, x and y for the accelerometer's. Taking one fixed axis for all of them
  // would fail.
  const Case cases[] = {
      {"rad/s and m/s^2",
       Group(profile::Unit::kRadPerSecond, {1e-4, 3e-4, 2e-4}, {5e-6, 4e-6, 7e-6}),
       Group(profile::Unit::kMeterPerSecond2, {2e-3, 1e-3, 1.5e-3}, {3e-5, 9e-5, 1e-5}), 1, 1},
      {"deg/s and g",
       Group(profile::Unit::kDegreePerSecond, {1e-4, 3e-4, 2e-4}, {5e-6, 4e-6, 7e-6}),
       Group(profile::Unit::kStandardGravity, {2e-3, 1e-3, 1.5e-3}, {3e-5, 9e-5, 1e-5}), deg,
       9.80665},
  };
  for (const Case& c : cases) {
    const std::map<std::string, double> keys = Keys(ImuNoiseYaml(c.gyro, c.accel, 500));
    // Five keys in all, and five looked up by name below, so the file holds no others.
    ASSERT_EQ(keys.size(), 5u) << c.what;
    // The tolerances scale with the unit and allow a few parts in a million for rounding in the
    // text. In deg/s, 3e-4 becomes 3e-4 * pi / 180, about 5.236e-6 rad/s.
    EXPECT_NEAR(keys.at("gyroscope_noise_density"), 3e-4 * c.gyro_factor, 1e-9 * c.gyro_factor);
    EXPECT_NEAR(keys.at("gyroscope_random_walk"), 7e-6 * c.gyro_factor, 1e-11 * c.gyro_factor);
    EXPECT_NEAR(keys.at("accelerometer_noise_density"), 2e-3 * c.accel_factor,
                1e-8 * c.accel_factor);
    EXPECT_NEAR(keys.at("accelerometer_random_walk"), 9e-5 * c.accel_factor,
                1e-10 * c.accel_factor);
    EXPECT_EQ(keys.at("update_rate"), 500);
  }
}

TEST(ImuNoiseFile, RefusesNamingEveryFigureItLacks) {
  const GroupNoise gyro = Group(profile::Unit::kRadPerSecond, {1, 1, 1}, {1, 1, 1});
  const GroupNoise accel = Group(profile::Unit::kMeterPerSecond2, {1, 1, 1}, {1, 1, 1});
  // Each group from here on is a good one with a single thing changed, so a refusal can be traced
  // to that change.
  GroupNoise counts = gyro;
  counts.unit.reset();
  GroupNoise no_k = accel;
  no_k.axes[1].K = Missing("the record is too short: 60 s");
  GroupNoise no_n = gyro;
  no_n.axes[2].N = Missing("");
  GroupNoise swapped = accel;
  swapped.unit = profile::Unit::kRadPerSecond;
  GroupNoise negative = gyro;
  negative.axes[0].N = Term(-1);

  struct Case {
    const char* what;
    GroupNoise gyro, accel;
    double rate;
    std::vector<const char*> says;
  };
  // The last case joins two of the earlier faults and expects both in one message, so the check
  // must not stop at the first.
  const Case cases[] = {
      {"gyroscope in counts", counts, accel, 100, {"gyroscope figures are in counts", "profile"}},
      {"an accelerometer axis without K",
       gyro,
       no_k,
       100,
       {"accelerometer y: no random walk (K", "the record is too short: 60 s"}},
      {"a gyroscope axis without N",
       no_n,
       accel,
       100,
       {"gyroscope z: no noise density (N", "not given"}},
      {"the accelerometer in rad/s", gyro, swapped, 100, {"accelerometer figures are in rad/s"}},
      {"a negative figure", negative, accel, 100, {"gyroscope x: a noise density"}},
      {"no rate", gyro, accel, 0, {"update rate of 0 Hz"}},
      {"two faults at once",
       counts,
       no_k,
       100,
       {"gyroscope figures are in counts", "accelerometer y: no random walk"}},
  };
  for (const Case& c : cases) {
    const std::string why = Refusal(c.gyro, c.accel, c.rate);
    for (const char* part : c.says) {
      EXPECT_NE(why.find(part), std::string::npos) << c.what << ": " << why;
    }
  }
}

TEST(ImuNoiseFile, TermsOfCountsThroughAProfile) {
  profile::AxisGroup g{profile::Unit::kDegreePerSecond};
  g.scale = {0.01, 0.02, 0.04};
  // The first row makes x the scaled x plus 0.5 of the scaled y; y and z stand alone.
  g.misalignment = {{{1, 0.5, 0}, {0, 1, 0}, {0, 0, 1}}};
  std::array<NoiseTerms, 3> counts;
  for (std::size_t a = 0; a < 3; ++a) {
    counts[a].N = Term(double(a + 1));
    counts[a].B = Term(10);
    counts[a].K = Term(0.1);
  }
  counts[1].K = Missing("the curve has no +1/2 stretch");

  const GroupNoise n = InUnitsOf(counts, g);
  ASSERT_EQ(n.unit, profile::Unit::kDegreePerSecond);
  // x takes in half of y: independent noises add as squares.
  ASSERT_TRUE(n.axes[0].N.value);
  // hypot(0.01, 0.02) is about 0.0224, where adding the two plainly would give 0.03.
  EXPECT_DOUBLE_EQ(*n.axes[0].N.value, std::hypot(0.01 * 1, 0.5 * 0.02 * 2));
  EXPECT_DOUBLE_EQ(*n.axes[1].N.value, 0.02 * 2);
  EXPECT_DOUBLE_EQ(*n.axes[2].N.value, 0.04 * 3);
  // y's K is missing, and so is x's, which takes in y; z's is not.
  EXPECT_FALSE(n.axes[1].K.value);
  EXPECT_FALSE(n.axes[0].K.value);
  // The reason for x names the axis that lacks the term and carries that axis's own reason along.
  EXPECT_NE(n.axes[0].K.why_not.find("axis y"), std::string::npos) << n.axes[0].K.why_not;
  EXPECT_NE(n.axes[0].K.why_not.find("no +1/2 stretch"), std::string::npos);
  ASSERT_TRUE(n.axes[2].K.value);
  // The weight of y in z's row is 0, so y's missing K does not reach z: 0.04 * 0.1 = 0.004.
  EXPECT_DOUBLE_EQ(*n.axes[2].K.value, 0.04 * 0.1);

  // So the file is refused, naming both axes.
  const std::string why =
      Refusal(n, Group(profile::Unit::kMeterPerSecond2, {1, 1, 1}, {1, 1, 1}), 100);
  EXPECT_NE(why.find("gyroscope x: no random walk"), std::string::npos) << why;
  EXPECT_NE(why.find("gyroscope y: no random walk"), std::string::npos) << why;
}

}  // namespace
}  // namespace gyrovane::analysis
