// The simulated sensor's imperfections and poses: its counts, put through a profile of the
// same numbers, give back the physical truth it was set to; the poses follow the schedule and
// the seed.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "profile/sensor_profile.h"
#include "tests/analysis/simulated_record.h"

namespace gyrovane::analysis {
namespace {

using testing::Record;

sim::SensorModel Imperfect() {
  sim::SensorModel m;
  m.gyro = sim::Transfer{{1.1e-3, 0.9e-3, 1.05e-3},
                         {12.5, -7.25, 3.0},
                         {{{1, 0.01, -0.02}, {0.005, 1, 0.015}, {-0.01, 0.02, 1}}}};
  m.accel = sim::Transfer{{0.00240, 0.00238, 0.00241},
                          {-40.5, 25.25, -18.0},
                          {{{1, 0.004, -0.003}, {0.002, 1, 0.006}, {-0.005, 0.003, 1}}}};
  m.poses = sim::PoseSchedule{};
  m.poses->hold_s = 4;
  m.poses->move_s = 2;
  return m;
}

profile::AxisGroup AsProfile(const sim::Transfer& t, profile::Unit unit) {
  profile::AxisGroup g{unit};
  g.scale = t.scale;
  g.offset = t.offset;
  g.misalignment = t.misalignment;
  return g;
}

double Norm(const profile::Vector3& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

TEST(SimulatedPoses, CountsThroughAProfileOfTheSameNumbersGiveTheTruth) {
  const sim::SensorModel model = Imperfect();
  const auto s = Record(model, model.poses->DurationS() + 2, 1, "I3");  // 100 a second
  const profile::AxisGroup gyro = AsProfile(*model.gyro, profile::Unit::kRadPerSecond);
  const profile::AxisGroup accel = AsProfile(*model.accel, profile::Unit::kMeterPerSecond2);
  // Counts are whole: a reading is the truth within half a count on each axis.
  const double accel_tolerance = 0.6 * 0.0025 * 1.02 * std::sqrt(3.0);
  const double gyro_tolerance = 0.6 * 1.1e-3 * 1.03 * std::sqrt(3.0);

  const profile::Vector3 ups[] = {{0, 0, 1},  {0, 0, -1}, {1, 0, 0},
                                  {-1, 0, 0}, {0, 1, 0},  {0, -1, 0}};
  for (std::size_t p = 0; p < 6; ++p) {
    // The middle of each hold: the push of the table, +g along the axis that is up, no turn.
    const std::size_t i = static_cast<std::size_t>((p * 6.0 + 2.0) * 100);
    const records::Sample& r = s[i];
    const profile::Vector3 a =
        profile::ToPhysical(accel, {double(r.accel_x), double(r.accel_y), double(r.accel_z)}, 0);
    const profile::Vector3 w =
        profile::ToPhysical(gyro, {double(r.gyro_x), double(r.gyro_y), double(r.gyro_z)}, 0);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(a[k], 9.80665 * ups[p][k], accel_tolerance) << "pose " << p << " axis " << k;
      EXPECT_NEAR(w[k], 0, gyro_tolerance) << "pose " << p << " axis " << k;
    }
  }

  // Half-way through each turn the gyroscope reads the turn's rate about the axis square to
  // both poses, and the push has turned half-way: 180 degrees from +z to -z, 90 for the rest.
  const double half_turns[] = {std::numbers::pi, std::numbers::pi / 2, std::numbers::pi,
                               std::numbers::pi / 2, std::numbers::pi};
  for (std::size_t p = 0; p < 5; ++p) {
    const std::size_t i = static_cast<std::size_t>((p * 6.0 + 5.0) * 100);
    const records::Sample& r = s[i];
    const profile::Vector3 w =
        profile::ToPhysical(gyro, {double(r.gyro_x), double(r.gyro_y), double(r.gyro_z)}, 0);
    const profile::Vector3 a =
        profile::ToPhysical(accel, {double(r.accel_x), double(r.accel_y), double(r.accel_z)}, 0);
    EXPECT_NEAR(Norm(w), half_turns[p] / 2, gyro_tolerance) << "turn " << p;
    EXPECT_NEAR(Norm(a), 9.80665, accel_tolerance) << "turn " << p;
    // Turning about w leaves the push square to it, and the push, fixed in the room, turns
    // the other way as the sensor sees it: da/dt = -w x a.
    EXPECT_NEAR(w[0] * a[0] + w[1] * a[1] + w[2] * a[2], 0, 0.01) << "turn " << p;
    const auto accel_at = [&](std::size_t j) {
      return profile::ToPhysical(
          accel, {double(s[j].accel_x), double(s[j].accel_y), double(s[j].accel_z)}, 0);
    };
    const profile::Vector3 before = accel_at(i - 5), after = accel_at(i + 5);
    const profile::Vector3 w_cross_a = {w[1] * a[2] - w[2] * a[1], w[2] * a[0] - w[0] * a[2],
                                        w[0] * a[1] - w[1] * a[0]};
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR((after[k] - before[k]) / 0.1, -w_cross_a[k], 0.1) << "turn " << p;
    }
  }

  // After the schedule it stays in the last pose.
  const records::Sample& last = s.back();
  EXPECT_NEAR(profile::ToPhysical(
                  accel, {double(last.accel_x), double(last.accel_y), double(last.accel_z)}, 0)[1],
              -9.80665, accel_tolerance);
}

TEST(SimulatedPoses, TiltsComeFromTheSeedAndAreTheAngleSet) {
  sim::SensorModel model = Imperfect();
  model.poses->tilt_deg = 3;
  model.noise[3].white_density = 0.2;
  const double seconds = model.poses->DurationS();
  const auto a = Record(model, seconds, 7, "I3");
  EXPECT_EQ(Record(model, seconds, 7, "I3"), a);
  EXPECT_NE(Record(model, seconds, 8, "I3"), a);

  model.noise = {};
  const auto s = Record(model, seconds, 7, "I3");
  const profile::AxisGroup accel = AsProfile(*model.accel, profile::Unit::kMeterPerSecond2);
  const profile::Vector3 ups[] = {{0, 0, 1},  {0, 0, -1}, {1, 0, 0},
                                  {-1, 0, 0}, {0, 1, 0},  {0, -1, 0}};
  for (std::size_t p = 0; p < 6; ++p) {
    const records::Sample& r = s[static_cast<std::size_t>((p * 6.0 + 2.0) * 100)];
    const profile::Vector3 v =
        profile::ToPhysical(accel, {double(r.accel_x), double(r.accel_y), double(r.accel_z)}, 0);
    const double cosine = (v[0] * ups[p][0] + v[1] * ups[p][1] + v[2] * ups[p][2]) / Norm(v);
    EXPECT_NEAR(std::acos(cosine) * 180 / std::numbers::pi, 3.0, 0.05) << "pose " << p;
  }
}

TEST(SimulatedPoses, StillWithTransfersRestsZUpAndTheDefaultStaysAsItWas) {
  sim::SensorModel model;
  model.still = true;
  model.accel = sim::Transfer{{0.002, 0.002, 0.002}, {10, 20, 30}};
  model.gyro = sim::Transfer{{0.001, 0.001, 0.001}, {-3, 4, -5}};
  const auto s = Record(model, 1);
  ASSERT_FALSE(s.empty());
  for (const records::Sample& r : s) {
    ASSERT_EQ(r.accel_x, 10);
    ASSERT_EQ(r.accel_y, 20);
    ASSERT_EQ(r.accel_z, 30 + std::lround(9.80665 / 0.002));
    ASSERT_EQ(r.gyro_x, -3);
    ASSERT_EQ(r.gyro_y, 4);
    ASSERT_EQ(r.gyro_z, -5);
  }
}

TEST(SimulatedPoses, RefusesAModelItCannotRun) {
  struct Case {
    const char* what;
    sim::SensorModel model;
  };
  const auto with = [](auto change) {
    sim::SensorModel m = Imperfect();
    change(m);
    return m;
  };
  const Case cases[] = {
      {"zero scale", with([](sim::SensorModel& m) { m.accel->scale[1] = 0; })},
      {"singular misalignment",
       with([](sim::SensorModel& m) { m.gyro->misalignment[2] = m.gyro->misalignment[0]; })},
      {"no pose", with([](sim::SensorModel& m) { m.poses->poses.clear(); })},
      {"negative hold", with([](sim::SensorModel& m) { m.poses->hold_s = -1; })},
      {"poses without the accelerometer", with([](sim::SensorModel& m) { m.accel.reset(); })},
  };
  for (const Case& c : cases) {
    VirtualClock clock;
    sim::SimulatedSensor sensor(clock);
    EXPECT_THROW(sensor.SetModel(c.model), std::invalid_argument) << c.what;
  }
}

}  // namespace
}  // namespace gyrovane::analysis
