// The calibration from still records, on the simulated sensor with known offsets, scales and
// misalignment: what it recovers, the profile it writes, and the records it refuses.
#include "analysis/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "profile/sensor_profile.h"
#include "tests/analysis/simulated_record.h"

namespace gyrovane::analysis {
namespace {

using testing::Accel;
using testing::Field;
using testing::Gyro;
using testing::Record;

constexpr double kRate = 100;  // I3
constexpr double kG = 9.80665;

// A sensor with every imperfection the profile can correct, white noise on every axis (enough
// to spread the readings over several counts, so their means are not held to whole counts),
// turned through the six poses.
sim::SensorModel SixPoseModel(double density = 0.1) {
  sim::SensorModel m;
  m.gyro = sim::Transfer{{1.1e-3, 0.9e-3, 1.05e-3}, {25.5, -14.25, 8.0}};
  m.accel = sim::Transfer{{0.00240, 0.00238, 0.00241},
                          {-40.5, 25.25, -18.0},
                          {{{1, 0.004, -0.003}, {0.002, 1, 0.006}, {-0.005, 0.003, 1}}}};
  for (sim::AxisNoise& n : m.noise) n.white_density = density;
  m.poses = sim::PoseSchedule{};
  return m;
}

std::vector<records::Sample> SixPoseRecord(const sim::SensorModel& m, std::uint64_t seed = 1) {
  return Record(m, m.poses->DurationS() + 1, seed, "I3");
}

// Calls `f` and returns the CalibrationError's message, or fails.
template <typename F>
std::string Refusal(F f) {
  try {
    f();
  } catch (const CalibrationError& e) {
    return e.what();
  }
  ADD_FAILURE() << "not refused";
  return {};
}

TEST(GyroOffsets, AStillRecordGivesTheOffsetsAndTheirUncertainty) {
  sim::SensorModel m;
  m.still = true;
  m.gyro = SixPoseModel().gyro;
  for (std::size_t a = 0; a < 3; ++a) m.noise[a].white_density = 0.05;  // 1.1 counts a sample
  const auto s = Record(m, 60);                                         // at 500 a second
  const GyroOffsets o = EstimateGyroOffsets(Gyro(s));
  EXPECT_EQ(o.samples, s.size());
  for (std::size_t a = 0; a < 3; ++a) {
    const double truth = m.gyro->offset[a];
    EXPECT_NEAR(o.offset[a], truth, 0.005 * std::fabs(truth)) << "axis " << a;
    // White noise of density N over T seconds: the mean's deviation is N / sqrt(T).
    EXPECT_NEAR(o.standard_error[a], 0.05 / std::sqrt(60.0), 0.05 / std::sqrt(60.0) * 0.05);
    EXPECT_NEAR(o.offset[a], truth, 4 * o.standard_error[a]) << "axis " << a;
  }
}

TEST(GyroOffsets, RefusesWhatCannotBeAveraged) {
  const std::vector<std::int32_t> three = {1, 2, 3}, two = {1, 2};
  const AxisColumns uneven = {Column::Of(three), Column::Of(three), Column::Of(two)};
  const AxisColumns even = {Column::Of(three), Column::Of(three), Column::Of(three)};
  const SampleRange beyond[] = {{1, 4}};
  const SampleRange one[] = {{2, 3}};
  EXPECT_NE(Refusal([&] { EstimateGyroOffsets(uneven); }).find("differ in length"),
            std::string::npos);
  EXPECT_NE(Refusal([&] { EstimateGyroOffsets(even, beyond); }).find("samples 1 to 4"),
            std::string::npos);
  EXPECT_NE(Refusal([&] { EstimateGyroOffsets(even, one); }).find("1 sample to average"),
            std::string::npos);
  const GyroOffsets o = EstimateGyroOffsets(even, std::span(beyond).first(0));
  EXPECT_EQ(o.offset, (profile::Vector3{2, 2, 2}));
}

class SixPoses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new sim::SensorModel(SixPoseModel());
    record_ = new std::vector<records::Sample>(SixPoseRecord(*model_));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete record_;
  }
  static sim::SensorModel* model_;
  static std::vector<records::Sample>* record_;
};
sim::SensorModel* SixPoses::model_ = nullptr;
std::vector<records::Sample>* SixPoses::record_ = nullptr;

TEST_F(SixPoses, FindsEachPoseInsideItsHold) {
  const std::vector<PoseMean> poses = FindSixPoses(Accel(*record_), kRate);
  ASSERT_EQ(poses.size(), 6u);
  // The schedule's order: +z, -z, +x, -x, +y, -y up, each held 30 s with 3 s turns between.
  const std::size_t order[] = {2, 3, 4, 5, 0, 1};  // place in the schedule of each kFaces entry
  for (std::size_t f = 0; f < 6; ++f) {
    EXPECT_EQ(poses[f].face, kFaces[f]);
    ASSERT_EQ(poses[f].ranges.size(), 1u) << FaceName(kFaces[f]);
    const double hold_start = static_cast<double>(order[f]) * 33 * kRate;
    EXPECT_GE(static_cast<double>(poses[f].ranges[0].begin), hold_start);
    // The last pose lasts to the record's end.
    const double hold_end = order[f] == 5 ? double(record_->size()) : hold_start + 30 * kRate;
    EXPECT_LE(static_cast<double>(poses[f].ranges[0].end), hold_end);
    // All of the hold but a window or two at its ends.
    EXPECT_GE(poses[f].samples, static_cast<std::size_t>(27 * kRate)) << FaceName(kFaces[f]);
  }
}

TEST_F(SixPoses, TheFitRecoversOffsetsScalesAndMisalignment) {
  const std::vector<PoseMean> poses = FindSixPoses(Accel(*record_), kRate);
  const AccelCalibration fit = FitSixPoses(poses);
  const sim::Transfer& truth = *model_->accel;
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(fit.scale[j], truth.scale[j], 0.005 * truth.scale[j]) << "axis " << j;
    EXPECT_NEAR(fit.offset[j], truth.offset[j], 0.005 * std::fabs(truth.offset[j])) << "axis " << j;
    for (std::size_t i = 0; i < 3; ++i) {
      // The off-diagonal terms are a few thousandths: within 2e-4 (0.01 deg).
      EXPECT_NEAR(fit.misalignment[i][j], truth.misalignment[i][j], 2e-4) << i << "," << j;
    }
  }
  // Each pose's mean reads g through the fit, to well within a count (0.0024 m/s^2).
  EXPECT_LT(fit.magnitude_rms, 2e-4);
  EXPECT_LT(fit.vector_rms, 2e-4);

  // The gyroscope's offsets from the same record's still stretches.
  const GyroOffsets gyro = EstimateGyroOffsets(Gyro(*record_), StillRanges(poses));
  for (std::size_t a = 0; a < 3; ++a) {
    const double offset = model_->gyro->offset[a];
    EXPECT_NEAR(gyro.offset[a], offset, 0.005 * std::fabs(offset)) << "axis " << a;
  }
}

TEST_F(SixPoses, TheProfileWrittenGivesGravityAtEveryPose) {
  const std::vector<PoseMean> poses = FindSixPoses(Accel(*record_), kRate);
  for (const profile::Unit unit :
       {profile::Unit::kMeterPerSecond2, profile::Unit::kStandardGravity}) {
    // A profile with a gyroscope from the data sheet, its offsets still unknown.
    profile::Profile p;
    p.name = "unit 7";
    p.gyro = profile::AxisGroup{profile::Unit::kRadPerSecond, model_->gyro->scale};
    ApplyGyroOffsets(p, EstimateGyroOffsets(Gyro(*record_), StillRanges(poses)));
    ApplyAccelCalibration(p, FitSixPoses(poses, {.gravity = 9.81, .unit = unit}));
    const profile::Profile back = profile::ParseProfile(profile::WriteProfile(p), "unit7.toml");
    ASSERT_TRUE(back.accel && back.gyro);
    EXPECT_EQ(back.accel->unit, unit);
    const double g = unit == profile::Unit::kStandardGravity ? 9.81 / kG : 9.81;
    for (const PoseMean& pose : poses) {
      const profile::Vector3 a = profile::ToPhysical(*back.accel, pose.mean, 0);
      const profile::Vector3 up = {pose.face == Face::kXUp     ? 1.0
                                   : pose.face == Face::kXDown ? -1.0
                                                               : 0.0,
                                   pose.face == Face::kYUp     ? 1.0
                                   : pose.face == Face::kYDown ? -1.0
                                                               : 0.0,
                                   pose.face == Face::kZUp     ? 1.0
                                   : pose.face == Face::kZDown ? -1.0
                                                               : 0.0};
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(a[k], g * up[k], 1e-4 * g) << FaceName(pose.face) << " axis " << k;
      }
    }
    // The gyroscope at rest reads 0.
    const GyroOffsets rest = EstimateGyroOffsets(Gyro(*record_), StillRanges(poses));
    for (const double w : profile::ToPhysical(*back.gyro, rest.offset, 0)) EXPECT_EQ(w, 0);
  }
}

TEST(SixPoseCalibration, TemperatureCoefficientsCarryTheResultsToTheirReference) {
  const sim::SensorModel m = SixPoseModel();
  const auto s = SixPoseRecord(m);
  const std::vector<PoseMean> poses = FindSixPoses(Accel(s), kRate);
  profile::Profile p;
  p.temperature = profile::Temperature{profile::Unit::kDegreeCelsius, 0.01, 0};
  p.gyro = profile::AxisGroup{profile::Unit::kRadPerSecond, m.gyro->scale};
  p.gyro->offset_tc = {0.5, -0.2, 0.1};
  p.gyro->t_ref = 20;
  p.accel = profile::AxisGroup{profile::Unit::kMeterPerSecond2};
  p.accel->offset_tc = {1, 2, 3};
  p.accel->scale_tc = {1e-4, -2e-4, 3e-4};
  p.accel->t_ref = 20;
  const GyroOffsets gyro = EstimateGyroOffsets(Gyro(s), StillRanges(poses));
  const AccelCalibration accel = FitSixPoses(poses);

  EXPECT_NE(Refusal([&] { ApplyGyroOffsets(p, gyro); }).find("temperature"), std::string::npos);
  EXPECT_NE(Refusal([&] { ApplyAccelCalibration(p, accel); }).find("temperature"),
            std::string::npos);

  // The record's temperature in the profile's unit, over its still stretches.
  const double t = profile::ToPhysical(
      *p.temperature, MeanOver(Field(s, &records::Sample::temp), StillRanges(poses)));
  ASSERT_GT(t, 25);
  ApplyGyroOffsets(p, gyro, t);
  ApplyAccelCalibration(p, accel, t);
  EXPECT_EQ(p.gyro->offset_tc, (profile::Vector3{0.5, -0.2, 0.1}));  // kept
  for (const double w : profile::ToPhysical(*p.gyro, gyro.offset, t)) EXPECT_NEAR(w, 0, 1e-12);
  for (const PoseMean& pose : poses) {
    const profile::Vector3 a = profile::ToPhysical(*p.accel, pose.mean, t);
    EXPECT_NEAR(std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]), kG, 1e-3)
        << FaceName(pose.face);
  }
  // At another temperature the coefficients move them as they say.
  EXPECT_NEAR(profile::ToPhysical(*p.gyro, gyro.offset, t + 10)[0], -p.gyro->scale[0] * 0.5 * 10,
              1e-9);
}

TEST(SixPoseCalibration, PosesOffTheirAxesTurnTheMisalignmentButHardlyTheOffsets) {
  // Each pose 1 degree off in its own direction: g sin(1 deg), 71 counts, where the fit expects
  // none.
  sim::SensorModel m = SixPoseModel();
  m.poses->tilt_deg = 1;
  const auto s = SixPoseRecord(m, 3);
  const AccelCalibration fit = FitSixPoses(FindSixPoses(Accel(s), kRate));
  const double tilt = std::numbers::pi / 180;
  double worst = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      worst = std::max(worst, std::fabs(fit.misalignment[i][j] - m.accel->misalignment[i][j]));
    }
    // Each offset comes from its own axis's pair of poses, on which a tilt tells only as its
    // cosine: a fraction of a count.
    EXPECT_NEAR(fit.offset[i], m.accel->offset[i], 0.5) << "axis " << i;
    EXPECT_NEAR(fit.scale[i], m.accel->scale[i], 0.001 * m.accel->scale[i]) << "axis " << i;
  }
  // The misalignment cannot be told from the poses' tilt: it takes it up.
  EXPECT_GT(worst, tilt / 4);
  EXPECT_LT(worst, 2 * tilt);
  // The magnitudes stay near g, and the readings across the axes show what was not square.
  EXPECT_LT(fit.magnitude_rms, 0.1 * tilt * kG);
  EXPECT_GT(fit.vector_rms, 0.1 * tilt * kG);
}

TEST(SixPoseCalibration, ARepeatedPoseIsOnePose) {
  sim::SensorModel m = SixPoseModel();
  m.poses->hold_s = 10;
  m.poses->poses.push_back(sim::Pose::kZUp);
  const auto s = SixPoseRecord(m);
  const std::vector<PoseMean> poses = FindSixPoses(Accel(s), kRate);
  ASSERT_EQ(poses.size(), 6u);
  EXPECT_EQ(poses[4].face, Face::kZUp);
  EXPECT_EQ(poses[4].ranges.size(), 2u);
  const AccelCalibration fit = FitSixPoses(poses);
  EXPECT_NEAR(fit.scale[2], m.accel->scale[2], 0.005 * m.accel->scale[2]);
}

TEST(SixPoseCalibration, RefusesARecordThatIsNotSixStillPoses) {
  const auto with = [](auto change) {
    sim::SensorModel m = SixPoseModel();
    m.poses->hold_s = 10;
    change(m);
    return SixPoseRecord(m);
  };
  const auto swaying = [] {
    VirtualClock clock;
    sim::SimulatedSensor sensor(clock);
    sensor.Receive("I3");
    sensor.Receive("S");
    clock.AdvanceMs(60'000);
    sensor.Available();
    return sensor.sent();
  }();
  struct Case {
    const char* what;
    std::vector<records::Sample> record;
    std::vector<const char*> says;  // parts of the message
  };
  const Case cases[] = {
      {"five poses",
       with([](sim::SensorModel& m) { m.poses->poses.pop_back(); }),
       {"found 5 still poses", "+z up (", "no pose with -y up"}},
      {"three poses",
       with([](sim::SensorModel& m) { m.poses->poses.resize(3); }),
       {"found 3 still poses", "no pose with -x up, +y up, -y up"}},
      {"the default sensor, swaying throughout", swaying, {"no still stretch of 3 s", "moves"}},
      {"poses 30 degrees off their axes",
       with([](sim::SensorModel& m) { m.poses->tilt_deg = 30; }),
       {"30 deg from", "further than 15 deg from any axis"}},
      {"holds too short to count",
       with([](sim::SensorModel& m) { m.poses->hold_s = 2.5; }),
       {"no still stretch"}},
      {"half a second", Record(SixPoseModel(), 0.5, 1, "I3"), {"shorter than one window"}},
  };
  for (const Case& c : cases) {
    const std::string why = Refusal([&] { FindSixPoses(Accel(c.record), kRate); });
    for (const char* part : c.says) {
      EXPECT_NE(why.find(part), std::string::npos) << c.what << ": " << why;
    }
  }
}

TEST(SixPoseCalibration, TheFitRefusesPosesItCannotUse) {
  const auto poses = [] {
    std::vector<PoseMean> p;
    const double c = 4096;
    const profile::Vector3 means[] = {{c, 0, 0},  {-c, 0, 0}, {0, c, 0},
                                      {0, -c, 0}, {0, 0, c},  {0, 0, -c}};
    for (std::size_t f = 0; f < 6; ++f) p.push_back({kFaces[f], means[f], {}, 100, {}});
    return p;
  };
  // An ideal sensor first: scale g / 4096, no offset, no misalignment.
  const AccelCalibration ideal = FitSixPoses(poses());
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(ideal.scale[j], kG / 4096, 1e-15);
    EXPECT_NEAR(ideal.offset[j], 0, 1e-9);
  }
  EXPECT_EQ(ideal.misalignment, profile::kIdentity);

  struct Case {
    const char* what;
    std::vector<PoseMean> poses;
    AccelFitOptions options;
    const char* says;
  };
  auto repeated = poses();
  repeated[1].face = Face::kXUp;
  auto five = poses();
  five.pop_back();
  auto flat = poses();
  for (PoseMean& p : flat) p.mean[2] = 7;
  const Case cases[] = {
      {"a face twice", repeated, {}, "two poses with +x up"},
      {"five poses", five, {}, "none with -z up"},
      {"readings in a plane", flat, {}, "do not span three directions"},
      {"a rate's unit", poses(), {.unit = profile::Unit::kDegreePerSecond}, "deg/s"},
      {"no gravity", poses(), {.gravity = 0}, "gravity of 0"},
  };
  for (const Case& c : cases) {
    const std::string why = Refusal([&] { FitSixPoses(c.poses, c.options); });
    EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
  }
}

TEST(SixPoseCalibration, TheGyroscopesOffsetsNeedItsScaleFromElsewhere) {
  profile::Profile p;
  EXPECT_NE(Refusal([&] { ApplyGyroOffsets(p, GyroOffsets{}); }).find("no gyroscope"),
            std::string::npos);
}

}  // namespace
}  // namespace gyrovane::analysis
