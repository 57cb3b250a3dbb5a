// Sample times through the whole path: the simulated sensor with a skewed clock, its USB chip's
// batching, the control's pump on a host tick that runs late, on the virtual clock. Estimates
// against the true sample times, and the arrival stamps the host writes today, for comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "control/protocol.h"
#include "control/records.h"
#include "sim/timed_stream.h"
#include "timing/sample_clock.h"

namespace gyrovane::timing {
namespace {

struct Figures {
  double estimate_p99_us = 0;
  double arrival_p99_us = 0;
  std::uint64_t gaps = 0;
  bool increasing = true;
};

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// From 5 s after the stream started on.
Figures Measure(const sim::TimedStreamOptions& options) {
  const std::vector<sim::TimedRead> reads = sim::RunTimedStream(options);
  SampleClock clock;
  std::vector<SampleTime> out;
  std::vector<double> truth, arrival;
  clock.Start(SampleClock::NominalPeriodUs(options.interleave), out);
  for (const sim::TimedRead& r : reads) {
    clock.Arrived(r.arrival_us, static_cast<std::uint32_t>(r.records.size()), r.partial_bytes, out);
    for (const sim::TimedRecord& rec : r.records) {
      truth.push_back(static_cast<double>(rec.sampled_ns) / 1000);
      arrival.push_back(static_cast<double>(r.arrival_us));
    }
  }
  clock.Flush(out);
  EXPECT_EQ(out.size(), truth.size());
  Figures f;
  f.gaps = clock.gaps();
  std::vector<double> estimate_error, arrival_error;
  for (std::size_t i = 0; i < out.size() && i < truth.size(); ++i) {
    if (i > 0 && out[i].time_us <= out[i - 1].time_us) f.increasing = false;
    if (truth[i] - truth.front() < 5e6) continue;
    estimate_error.push_back(std::abs(static_cast<double>(out[i].time_us) - truth[i]));
    arrival_error.push_back(std::abs(arrival[i] - truth[i]));
  }
  if (estimate_error.empty()) {
    ADD_FAILURE() << "no record after the first 5 s";
    return f;
  }
  f.estimate_p99_us = P99(estimate_error);
  f.arrival_p99_us = P99(arrival_error);
  return f;
}

double PeriodUs(int interleave) {
  return static_cast<double>(protocol::kRecordPeriodUs[static_cast<std::size_t>(interleave)]);
}

class EveryRate : public ::testing::TestWithParam<int> {};

// The sensor's clock 100 ppm off either way, the USB chip on a 1 ms latency timer and 4 KiB
// transfers, and the hosts' own tick timer, each tick up to 1 ms late. At I100 and slower the
// record period is a whole number of ticks: on a fixed tick grid every record would be read at
// the same point of its period, and the estimates would be off by most of a tick.
TEST_P(EveryRate, EstimatesWithinAQuarterPeriodAndHalfAMillisecondAtI500) {
  const int interleave = GetParam();
  for (const double ppm : {100.0, -100.0}) {
    sim::TimedStreamOptions o;
    o.interleave = interleave;
    o.skew_ppm = ppm;
    o.usb_latency_us = 1'000;
    o.duration_us = 30'000'000;
    o.seed = static_cast<std::uint64_t>(interleave) + (ppm > 0 ? 100 : 200);
    const Figures f = Measure(o);
    EXPECT_TRUE(f.increasing);
    EXPECT_EQ(f.gaps, 0u);
    EXPECT_LE(f.estimate_p99_us, PeriodUs(interleave) / 4) << ppm << " ppm";
    if (interleave == 0) {
      EXPECT_LE(f.estimate_p99_us, 500) << ppm << " ppm";
    }
    EXPECT_LT(f.estimate_p99_us, f.arrival_p99_us) << ppm << " ppm";
    if (interleave == 0) {
      EXPECT_LT(f.estimate_p99_us * 10, f.arrival_p99_us) << ppm << " ppm";
    }
    std::printf("I%-3d %+4.0f ppm  estimate p99 %7.0f us  arrival stamp p99 %7.0f us\n",
                static_cast<int>(1e6 / PeriodUs(interleave)), ppm, f.estimate_p99_us,
                f.arrival_p99_us);
  }
}
INSTANTIATE_TEST_SUITE_P(Settings, EveryRate, ::testing::Range(0, 10));

// The USB chip's default 16 ms latency timer: the arrivals hide more, at I500 whole 4 KiB
// transfers come every 274 ms, and at I166 short packets leave a fixed time after the last full
// one. The estimates still count no gap, rise, and at I500 stay within a period, two orders of
// magnitude closer than the arrival stamps.
TEST(DefaultBatching, NoGapAndFarCloserThanArrivalStamps) {
  for (const int interleave : {0, 2, 3, 9}) {
    for (const double ppm : {100.0, -500.0}) {
      sim::TimedStreamOptions o;
      o.interleave = interleave;
      o.skew_ppm = ppm;
      o.duration_us = 30'000'000;
      o.seed = static_cast<std::uint64_t>(interleave) + 7;
      const Figures f = Measure(o);
      EXPECT_TRUE(f.increasing);
      EXPECT_EQ(f.gaps, 0u) << "I" << interleave << " " << ppm;
      EXPECT_LT(f.estimate_p99_us, f.arrival_p99_us) << "I" << interleave << " " << ppm;
      if (interleave == 0) {
        EXPECT_LE(f.estimate_p99_us, PeriodUs(0)) << ppm;
      }
      std::printf("I%-3d %+4.0f ppm  estimate p99 %7.0f us  arrival stamp p99 %7.0f us\n",
                  static_cast<int>(1e6 / PeriodUs(interleave)), ppm, f.estimate_p99_us,
                  f.arrival_p99_us);
    }
  }
}

// A stall of the host and a silence of the sensor in one stream: the backlog is no gap, the
// silence is exactly its records, and the times after both are as good as before.
TEST(Faults, StallIsNoGapSilenceIsExactlyItsRecords) {
  sim::TimedStreamOptions o;
  o.interleave = 0;
  o.skew_ppm = -100;
  o.usb_latency_us = 1'000;
  o.events = {{12'000'000, sim::StreamEvent::Kind::Stall, 1'000'000},
              {20'000'000, sim::StreamEvent::Kind::Silence, 300'000}};
  const std::vector<sim::TimedRead> reads = sim::RunTimedStream(o);
  SampleClock clock;
  std::vector<SampleTime> out;
  clock.Start(SampleClock::NominalPeriodUs(0), out);
  std::vector<std::uint64_t> slots;
  for (const sim::TimedRead& r : reads) {
    clock.Arrived(r.arrival_us, static_cast<std::uint32_t>(r.records.size()), r.partial_bytes, out);
    for (const sim::TimedRecord& rec : r.records) slots.push_back(rec.slot);
  }
  clock.Flush(out);
  ASSERT_EQ(out.size(), slots.size());
  EXPECT_EQ(clock.gaps(), 1u);
  EXPECT_EQ(clock.missing(), 150u);
  // Numbers follow the sensor's own count, once the gap has been found.
  EXPECT_EQ(out.back().number - out.front().number, slots.back() - slots.front());
}

}  // namespace
}  // namespace gyrovane::timing
