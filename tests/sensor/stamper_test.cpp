// The stamper on streams whose truth is known: the simulated sensor, its USB chip and the hosts'
// late ticks on the virtual clock (sim/timed_stream.h), with records lost on the line. After a
// loss every sample keeps its true number, the gap stands where the records were lost, and the
// times go on within the accuracy the sample clock gives a clean stream.
#include "sensor/stamper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim/timed_stream.h"
#include "timing/sample_clock.h"

namespace gyrovane::sensor {
namespace {

struct LossCase {
  const char* name;
  int interleave;
  std::int64_t at_us;
  int lost;
  double skew_ppm;
  std::int64_t usb_latency_us;
};

struct Stamped {
  std::vector<Stamp> stamps;
  std::vector<std::uint64_t> slots;
  std::vector<double> truth_us;
};

Stamped StampStream(const LossCase& c, std::int64_t hold_us) {
  sim::TimedStreamOptions o;
  o.interleave = c.interleave;
  o.skew_ppm = c.skew_ppm;
  o.usb_latency_us = c.usb_latency_us;
  o.duration_us = 12'000'000;
  o.events = {{c.at_us, sim::StreamEvent::Kind::Drop, c.lost}};
  Stamped out;
  Stamper stamper(hold_us);
  stamper.Start(c.interleave);
  for (const sim::TimedRead& r : sim::RunTimedStream(o)) {
    stamper.Arrived(r.arrival_us, static_cast<std::uint32_t>(r.records.size()), r.partial_bytes,
                    out.stamps);
    for (const sim::TimedRecord& rec : r.records) {
      out.slots.push_back(rec.slot);
      out.truth_us.push_back(static_cast<double>(rec.sampled_ns) / 1000);
    }
  }
  stamper.Flush(out.stamps);
  return out;
}

class Losses : public ::testing::TestWithParam<LossCase> {};

TEST_P(Losses, SamplesAfterALossKeepTheirNumbersAndTimes) {
  const LossCase& c = GetParam();
  const Stamped s = StampStream(c, Stamper::kHoldUs);
  ASSERT_EQ(s.stamps.size(), s.slots.size());
  int gaps = 0;
  std::vector<double> error_us;
  for (std::size_t i = 0; i < s.stamps.size(); ++i) {
    const Stamp& st = s.stamps[i];
    // Numbers count from 1 at the first record, and every record lost counts too.
    ASSERT_EQ(st.number, s.slots[i] - s.slots.front() + 1) << "record " << i;
    if (st.missing > 0) {
      ++gaps;
      EXPECT_EQ(st.missing, static_cast<std::uint32_t>(c.lost));
      EXPECT_EQ(s.slots[i] - s.slots[i - 1], static_cast<std::uint64_t>(c.lost) + 1)
          << "the gap stands where the records were lost";
    }
    if (s.truth_us[i] - s.truth_us.front() >= 5e6) {
      error_us.push_back(std::abs(static_cast<double>(st.time_us) - s.truth_us[i]));
    }
  }
  EXPECT_EQ(gaps, 1);
  ASSERT_FALSE(error_us.empty());
  std::sort(error_us.begin(), error_us.end());
  const double period_us = static_cast<double>(timing::SampleClock::NominalPeriodUs(c.interleave));
  EXPECT_LE(error_us[error_us.size() * 99 / 100], std::max(500.0, period_us / 4));
}

// The hosts' link, as they open it: bytes handed over within 1 ms. The default rate is I100
// (interleave 3); I500 is the line's full rate.
INSTANTIATE_TEST_SUITE_P(
    DropFault, Losses,
    ::testing::Values(LossCase{"I100_30_at_2s", 3, 2'000'000, 30, 50, 1'000},
                      LossCase{"I100_30_at_2s_slow_clock", 3, 2'000'000, 30, -80, 1'000},
                      LossCase{"I100_3_at_3s", 3, 3'000'000, 3, 0, 1'000},
                      LossCase{"I500_30_at_3s", 0, 3'000'000, 30, -100, 1'000},
                      LossCase{"I500_200_at_4s", 0, 4'000'000, 200, 120, 1'000},
                      LossCase{"I250_60_at_2s", 1, 2'000'000, 60, 200, 1'000}),
    [](const ::testing::TestParamInfo<LossCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace gyrovane::sensor
