// The sample-time estimator on made-up arrivals: each scenario's estimates must rise strictly,
// count exactly the records that were lost (and only those), and lie near the true sample times.
#include "timing/sample_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/timing/synthetic_arrivals.h"

namespace gyrovane::timing {
namespace {

using synthetic::Event;
using Kind = synthetic::Event::Kind;

struct Case {
  std::string name;
  synthetic::Scenario scenario;
  std::int64_t hold_us = 0;
  bool record_by_record = false;
  // The 99th percentile of |estimate - true sample time| from 5 s after each start on, leaving
  // out, when nothing is held, the 3 s after a gap in which it is being found; us.
  double p99_us;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

struct Result {
  std::vector<SampleTime> out;
  synthetic::Arrivals arrivals;
};

Result Estimate(const Case& c) {
  Result r;
  r.arrivals = synthetic::MakeArrivals(c.scenario);
  SampleClockOptions options;
  options.max_hold_us = c.hold_us;
  SampleClock clock(options);
  clock.Start(SampleClock::NominalPeriodUs(c.scenario.interleave), r.out);
  for (const synthetic::Read& read : r.arrivals.reads) {
    if (read.restart_interleave >= 0) {
      clock.Start(SampleClock::NominalPeriodUs(read.restart_interleave), r.out);
    }
    if (c.record_by_record) {
      for (std::uint32_t i = 0; i < read.count; ++i) clock.Arrived(read.arrival_us, 1, r.out);
    } else {
      clock.Arrived(read.arrival_us, read.count, read.partial_bytes, r.out);
    }
  }
  clock.Flush(r.out);
  return r;
}

class Scenarios : public ::testing::TestWithParam<Case> {};

TEST_P(Scenarios, RiseCountGapsAndStayNearTheTruth) {
  const Case& c = GetParam();
  const Result r = Estimate(c);
  const auto& truth = r.arrivals.records;
  ASSERT_EQ(r.out.size(), truth.size());
  ASSERT_GT(truth.size(), 20u);

  std::uint64_t true_missing = 0, true_gaps = 0, missing = 0, gaps = 0;
  std::vector<double> errors;
  double segment_start = truth.front().sampled_us;
  double last_gap = -1e300;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const SampleTime& s = r.out[i];
    if (i > 0) {
      ASSERT_GT(s.time_us, r.out[i - 1].time_us) << "record " << i;
      ASSERT_EQ(s.number, r.out[i - 1].number + 1 + s.missing) << "record " << i;
      if (truth[i].segment != truth[i - 1].segment) segment_start = truth[i].sampled_us;
      const std::uint64_t lost = truth[i].slot - truth[i - 1].slot - 1;
      true_missing += lost;
      true_gaps += lost > 0 ? 1 : 0;
      if (lost > 0) last_gap = truth[i].sampled_us;
      // Held long enough, a gap is placed where it happened.
      if (c.hold_us > 0) {
        EXPECT_EQ(s.missing, lost) << "record " << i;
      }
    }
    missing += s.missing;
    gaps += s.missing > 0 ? 1 : 0;
    // Emitted at once, the records between a gap and its finding carry the gap's length.
    const bool finding_gap = c.hold_us == 0 && truth[i].sampled_us - last_gap < 3e6;
    if (truth[i].sampled_us - segment_start >= 5e6 && !finding_gap) {
      errors.push_back(std::abs(static_cast<double>(s.time_us) - truth[i].sampled_us));
    }
  }
  EXPECT_EQ(missing, true_missing);
  EXPECT_EQ(gaps, true_gaps);
  ASSERT_FALSE(errors.empty());
  std::sort(errors.begin(), errors.end());
  const double p99 = errors[errors.size() * 99 / 100];
  EXPECT_LE(p99, c.p99_us);
  RecordProperty("p99_us", static_cast<int>(p99));
  std::printf("%-28s p99 %7.0f us  max %7.0f us  gaps %llu/%llu\n", c.name.c_str(), p99,
              errors.back(), static_cast<unsigned long long>(gaps),
              static_cast<unsigned long long>(true_gaps));
}

synthetic::Scenario At(int interleave, double ppm, std::int64_t timer_us = 16'000,
                       std::vector<Event> events = {}) {
  synthetic::Scenario s;
  s.interleave = interleave;
  s.skew_ppm = ppm;
  s.usb_timer_us = timer_us;
  s.events = std::move(events);
  return s;
}

// What the arrivals allow. Where the USB side hands bytes over as they come (as with a latency
// timer of 1 ms), reads cut records often and say to the byte when they were sent. A 16 ms timer
// keeps step with the records for many seconds and, while it hands bytes over between records,
// hides where in the gap between them they were sent: there the estimates are good to a period.
constexpr double kPeriodI500 = 2'000;

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](std::string name, synthetic::Scenario s, double p99, std::int64_t hold = 0) {
    cases.push_back({std::move(name), std::move(s), hold, false, p99});
  };
  constexpr std::int64_t kAtOnce = 0;
  add("clean_I500_direct", At(0, 0, kAtOnce), 100);
  add("clean_I500_timer", At(0, 0), kPeriodI500);
  add("skew_plus100_I500", At(0, 100), kPeriodI500);
  add("skew_minus100_I500", At(0, -100), kPeriodI500);
  add("skew_plus500_I500", At(0, 500), kPeriodI500);
  add("skew_minus500_I500", At(0, -500), kPeriodI500);
  add("skew_plus100_I500_direct", At(0, 100, kAtOnce), 500);
  add("skew_minus500_I500_direct", At(0, -500, kAtOnce), 500);
  add("skew_plus100_I100", At(3, 100), 10'000);
  add("skew_plus100_I100_direct", At(3, 100, kAtOnce), 2'500);
  add("skew_minus500_I1", At(9, -500), 250'000);
  {
    // Whole 4 KiB transfers only, one every 274 ms, each cutting a record at a known byte.
    synthetic::Scenario s = At(0, 100, 255'000);
    s.usb_transfer_bytes = 3968;
    add("transfers_4KiB_I500", s, 3'000);
  }
  add("stall_1s_backlog_I500", At(0, -100, 16'000, {{10'000'000, Kind::Stall, 1'000'000}}),
      kPeriodI500, 3'000'000);
  add("stall_3s_backlog_I100", At(3, 100, kAtOnce, {{10'000'000, Kind::Stall, 3'000'000}}), 2'500);
  add("silence_300ms_I500", At(0, 100, kAtOnce, {{15'000'000, Kind::Silence, 300'000}}), 500,
      3'000'000);
  add("silence_300ms_I500_no_hold", At(0, 100, kAtOnce, {{15'000'000, Kind::Silence, 300'000}}),
      500);
  add("drop_20_I500", At(0, -100, kAtOnce, {{20'000'000, Kind::Drop, 20}}), 500, 3'000'000);
  add("drop_1_I5", At(7, 100, 16'000, {{20'000'000, Kind::Drop, 1}}), 50'000, 3'000'000);
  // The host stalls for 2 s and the buffers overflow: 200 records never arrive.
  add("overflow_I250",
      At(1, 100, kAtOnce, {{10'000'000, Kind::Stall, 2'000'000}, {11'200'000, Kind::Drop, 200}}),
      1'000);
  add("rate_change_I500_to_I100", At(0, 100, kAtOnce, {{10'000'000, Kind::Rate, 3}}), 2'500);
  add("rate_change_I10_to_I166", At(6, -100, kAtOnce, {{10'000'000, Kind::Rate, 2}}), 1'500);
  add("restart_I500", At(0, 100, 16'000, {{10'000'000, Kind::Restart, 500'000}}), kPeriodI500);
  add("restart_I500_direct", At(0, 100, kAtOnce, {{10'000'000, Kind::Restart, 500'000}}), 500);
  // Reported record by record, reads no longer say where they cut a record.
  cases.push_back({"record_by_record_I500", At(0, 100, kAtOnce), 0, true, 500});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Arrivals, Scenarios, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace gyrovane::timing
