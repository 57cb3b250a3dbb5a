// The simulated sensor's noise model, read back by the Allan deviation: what is set is what a
// record of it shows.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/allan.h"
#include "sim/simulated_sensor.h"
#include "tests/analysis/simulated_record.h"
#include "timing/clock.h"

namespace gyrovane::analysis {
namespace {

using testing::Field;
using testing::Record;

TEST(SimulatedNoise, AStillRecordShowsTheNoiseThatWasSet) {
  sim::SensorModel model;
  model.still = true;
  model.noise[0].white_density = 2.0;  // GYROX: N = 2 counts/sqrt(Hz)
  model.noise[1].white_density = 1.0;  // GYROY: a floor of 0.664 * 3 = 2 counts
  model.noise[1].bias_instability = 3.0;
  model.noise[2].white_density = 0.1;     // GYROZ: K = 2 counts/sqrt(s), over white noise that
  model.noise[2].rate_random_walk = 2.0;  // keeps the rounding to counts from showing
  const std::vector<records::Sample> s = Record(model, 2000);
  ASSERT_NEAR(double(s.size()), 1'000'000, 2);
  const double rate = 500;

  const NoiseTerms x =
      ReadNoiseTerms(OverlappingAllanDeviation(Field(s, &records::Sample::gyro_x), rate));
  ASSERT_TRUE(x.N.value) << x.N.why_not;
  EXPECT_NEAR(*x.N.value, 2.0, 2.0 * 0.03);

  // The floor from 1 s to 100 s, where the estimates still have many degrees of freedom: its
  // level in log-log within 15% of 0.664 B. (Its minimum wanders more: flicker noise keeps a
  // long memory, so one record's floor is uneven.)
  const AllanCurve y = OverlappingAllanDeviation(Field(s, &records::Sample::gyro_y), rate);
  double log_sum = 0;
  int points = 0;
  for (std::size_t i = 0; i < y.tau.size(); ++i) {
    if (y.tau[i] >= 1 && y.tau[i] <= 100) {
      log_sum += std::log(y.adev[i]);
      ++points;
    }
  }
  ASSERT_GT(points, 15);
  EXPECT_NEAR(std::exp(log_sum / points), 0.664 * 3.0, 0.664 * 3.0 * 0.15);

  const NoiseTerms z =
      ReadNoiseTerms(OverlappingAllanDeviation(Field(s, &records::Sample::gyro_z), rate));
  ASSERT_TRUE(z.K.value) << z.K.why_not;
  EXPECT_NEAR(*z.K.value, 2.0, 2.0 * 0.05);

  // An axis with no noise set stays on its gravity count, to the count.
  for (const records::Sample& r : s) ASSERT_EQ(r.accel_z, 4096);
}

TEST(SimulatedNoise, AModelWithoutNoiseOrStillnessChangesNoRecord) {
  const auto plain = [] {
    VirtualClock clock;
    sim::SimulatedSensor sensor(clock);
    sensor.Receive("S");
    clock.AdvanceMs(2000);
    sensor.Available();
    return sensor.sent();
  }();
  VirtualClock clock;
  sim::SimulatedSensor sensor(clock);
  sensor.SetModel(sim::SensorModel{});
  sensor.Receive("S");
  clock.AdvanceMs(2000);
  sensor.Available();
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(sensor.sent(), plain);
}

}  // namespace
}  // namespace gyrovane::analysis
