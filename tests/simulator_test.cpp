// The simulated sensor keeps its promises: rates, line pacing, answers and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "control/protocol.h"
#include "control/records.h"
#include "sim/sim_faults.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::sim {
namespace {

struct Rig {
  VirtualClock clock;
  SimulatedSensor sensor{clock};
  sim::SimulatedLink link{std::vector<SimulatedSensor*>{&sensor}};
  std::unique_ptr<link::Port> h;
  Rig() { EXPECT_EQ(link.Open(sensor.serial(), &h), link::status::kOk); }
  std::uint32_t Send(const std::string& s) {
    std::uint32_t w = 0;
    EXPECT_EQ(h->Write(s, &w), 0u);
    return w;
  }
  std::string Drain() {
    std::uint32_t q = 0;
    EXPECT_EQ(h->BytesQueued(&q), 0u);
    std::string out(q, '\0');
    std::uint32_t got = 0;
    EXPECT_EQ(h->Read({out.data(), q}, &got), 0u);
    out.resize(got);
    return out;
  }
};

class Rates : public ::testing::TestWithParam<int> {};

TEST_P(Rates, StreamsAtTheSelectedOutputRate) {
  Rig r;
  const int setting = GetParam();
  r.Send("I" + std::to_string(setting));
  r.Send("S");
  r.clock.AdvanceMs(10'000);
  const auto n = static_cast<double>(r.Drain().size() / records::kDataLength);
  const double expected = 10.0 * std::array{500, 250, 166, 100, 50, 20, 10, 5, 2, 1}[setting];
  EXPECT_NEAR(n, expected, expected * 0.01 + 1);
}
INSTANTIATE_TEST_SUITE_P(EachSetting, Rates, ::testing::Range(0, 10));

TEST(Simulator, BytesArriveNoFasterThanTheLine) {
  Rig r;
  r.sensor.InjectSettingsRecord();  // 109 bytes take 2.18 ms on the wire
  r.clock.Advance(1000);
  EXPECT_EQ(r.Drain().size(), 50u);
  r.clock.Advance(5000);
  EXPECT_EQ(r.Drain().size(), 59u);
}

TEST(Simulator, AnswersTheSettingsRequestWithItsSettings) {
  Rig r;
  r.Send("G5");
  r.Send("F2");
  r.Send("T");
  r.clock.AdvanceMs(5);
  const std::string rec = r.Drain();
  ASSERT_EQ(rec.size(), records::kSettingsLength);
  const auto s = records::DecodeSettings(rec);
  EXPECT_EQ(s.gain, 5);
  EXPECT_EQ(s.filter, 2);
  EXPECT_EQ(s.interleave, 3);
}

TEST(Simulator, AnswersBadCommandsWithErrorRecords) {
  Rig r;
  r.Send("G9");
  r.Send("P*");
  r.Send("Q");
  r.clock.AdvanceMs(5);
  const std::string out = r.Drain();
  ASSERT_EQ(out.size(), 3 * records::kErrorLength);
  EXPECT_EQ(records::DecodeErrorCode(out), 2);
  EXPECT_EQ(records::DecodeErrorCode(out.substr(29)), 3);
  EXPECT_EQ(records::DecodeErrorCode(out.substr(58)), 1);
}

TEST(Simulator, FaultsApplyToTheirCountThenStop) {
  Rig r;
  r.sensor.FailNext(Op::BytesQueued, 4, 2);
  std::uint32_t q = 0;
  EXPECT_EQ(r.h->BytesQueued(&q), 4u);
  EXPECT_EQ(r.h->BytesQueued(&q), 4u);
  EXPECT_EQ(r.h->BytesQueued(&q), 0u);
  r.sensor.ShortWrite(1);
  EXPECT_EQ(r.Send("P**"), 1u);
  EXPECT_EQ(r.Send("P**"), 3u);
  r.sensor.Unplug();
  EXPECT_EQ(r.h->BytesQueued(&q), link::status::kIoError);
  EXPECT_EQ(r.h->Close(), 0u);
}

TEST(Simulator, TaggedRecordsCarryTheirCounter) {
  Rig r;
  r.sensor.SetTagging(true);
  r.Send("I0");
  r.Send("S");
  r.clock.AdvanceMs(1000);
  const std::string out = r.Drain();
  for (std::size_t i = 0; i * 29 < out.size(); ++i) {
    const auto s = records::DecodeData(out.substr(i * 29, 29));
    EXPECT_EQ((s.gyro_y << 16) | (s.gyro_x & 0xFFFF), static_cast<std::int32_t>(i));
  }
}

TEST(Simulator, SamplesOnItsOwnClock) {
  // I166 is 500/3 records a second; a clock 500 ppm fast sends them 500 ppm more often.
  for (const double ppm : {0.0, 500.0, -500.0}) {
    Rig r;
    r.sensor.SetClockSkewPpm(ppm);
    r.Send("I2");
    r.Send("S");
    r.clock.AdvanceMs(10'000);
    r.Drain();
    const auto& e = r.sensor.emissions();
    ASSERT_GT(e.size(), 1000u);
    const double period_ns = static_cast<double>(e.back().time_ns - e.front().time_ns) /
                             static_cast<double>(e.size() - 1);
    EXPECT_NEAR(period_ns, 6'000'000 / (1 + ppm * 1e-6), 1) << ppm;
    EXPECT_EQ(e.back().slot - e.front().slot, e.size() - 1);
  }
}

TEST(Simulator, SilentPlacesKeepTheirSlotsAndLostRecordsTheirTimes) {
  Rig r;
  r.sensor.SetTagging(true);
  r.Send("I3");  // 10 ms
  r.Send("S");
  r.clock.AdvanceMs(105);
  r.sensor.Silence(50'000);
  r.clock.AdvanceMs(100);
  r.sensor.DropRecords(2);
  r.clock.AdvanceMs(100);
  const std::string out = r.Drain();
  const auto& e = r.sensor.emissions();
  // 10 before the silence, 5 silent places, 5 after it, 2 lost, 8 more.
  ASSERT_EQ(e.size(), 25u);
  EXPECT_EQ(e[10].slot - e[9].slot, 6u);
  EXPECT_TRUE(e[15].lost && e[16].lost);
  EXPECT_FALSE(e[14].lost || e[17].lost);
  ASSERT_EQ(out.size(), 23 * records::kDataLength);
  // The record after the lost ones carries its own counter: the reader sees the jump.
  const auto after = records::DecodeData(out.substr(15 * records::kDataLength));
  EXPECT_EQ(after.gyro_x, 17);
}

TEST(Simulator, UsbChipHandsOverOnItsTimerOrInWholeTransfers) {
  {
    // I100 sends 29 bytes every 10 ms: never a full packet within 16 ms, so the timer hands over
    // what there is, 16 ms after the last hand-over.
    Rig r;
    r.Send("S");
    r.sensor.SetUsbDelivery(16'000);
    r.clock.AdvanceMs(15);
    EXPECT_EQ(r.Drain().size(), 0u);  // the first record is off the line, still in the chip
    r.clock.AdvanceMs(2);
    EXPECT_EQ(r.Drain().size(), records::kDataLength);
  }
  {
    // I500 fills a 62-byte packet every 4.3 ms, so the timer never runs out and the host sees
    // nothing but whole 4 KiB transfers: 64 packets of 62 bytes.
    Rig r;
    r.Send("I0");
    r.Send("S");
    r.sensor.SetUsbDelivery(16'000, 4096);
    std::size_t seen = 0;
    for (int ms = 0; ms < 1000; ++ms) {
      r.clock.AdvanceMs(1);
      std::uint32_t q = 0;
      ASSERT_EQ(r.h->BytesQueued(&q), 0u);
      EXPECT_EQ(q % 3968, 0u) << ms;
      seen = std::max<std::size_t>(seen, q);
    }
    EXPECT_EQ(seen, 3u * 3968);  // 14.5 kB in a second, none read
  }
}

TEST(Simulator, RecordsAreLostWhileTheUnreadBytesFillTheQueue) {
  Rig r;
  r.Send("I0");
  r.sensor.SetQueueLimit(29 * 100);
  r.Send("S");
  r.clock.AdvanceMs(1'000);  // 500 records, nobody reading
  EXPECT_EQ(r.Drain().size(), 100u * records::kDataLength);
  const auto& e = r.sensor.emissions();
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const auto& x) { return x.lost; }), 400);
  r.clock.AdvanceMs(100);  // read again: nothing more is lost, one record is still on the line
  EXPECT_EQ(r.Drain().size(), 49u * records::kDataLength);
}

TEST(Simulator, OpenFindsDevicesBySerialOnlyOnce) {
  VirtualClock clock;
  SimulatedSensor a(clock, "A"), b(clock, "B");
  sim::SimulatedLink link({&a, &b});
  std::unique_ptr<link::Port> h1, h2;
  EXPECT_EQ(link.Open("B", &h1), 0u);
  EXPECT_EQ(link.Open("B", &h2), link::status::kDeviceNotOpened);
  EXPECT_EQ(link.Open("C", &h2), link::status::kDeviceNotFound);
  EXPECT_TRUE(link.IsOpen(b));
  EXPECT_FALSE(link.IsOpen(a));
}

// Put back after a pull, the sensor has powered up afresh: the link works again, nothing of the
// old stream is left on the line, and it streams only once started, at its power-on rate.
TEST(Simulator, AReplugPowersTheSensorUpAfresh) {
  Rig r;
  r.Send("I0");
  r.Send("S");
  r.clock.AdvanceMs(100);
  r.sensor.Unplug();
  r.clock.AdvanceMs(100);
  std::uint32_t queued = 0;
  EXPECT_EQ(r.h->BytesQueued(&queued), link::status::kIoError);
  r.sensor.Replug();
  r.clock.AdvanceMs(100);
  EXPECT_EQ(r.Drain(), "");
  EXPECT_FALSE(r.sensor.streaming());
  EXPECT_EQ(r.sensor.settings().interleave, I100);
  r.Send("S");
  r.clock.AdvanceMs(1000);
  EXPECT_NEAR(static_cast<double>(r.Drain().size() / records::kDataLength), 100, 1);
}

// Two sensors alike but for a step: their records differ by the step alone, rising evenly over
// its rise time from its instant on every axis but the temperature, and steps add up.
TEST(Simulator, AStepRisesEvenlyFromItsInstantOnEveryAxis) {
  VirtualClock clock;
  SimulatedSensor plain(clock), stepped(clock);
  const std::int64_t at_us = 1'000'300;
  stepped.StepAt(at_us, 800);
  stepped.StepAt(at_us + 500'000, -300);
  sim::SimulatedLink link({&plain, &stepped});
  for (SimulatedSensor* s : {&plain, &stepped}) s->Receive("I0");
  for (SimulatedSensor* s : {&plain, &stepped}) s->Receive("S");
  clock.AdvanceMs(2000);
  plain.Available();
  stepped.Available();
  ASSERT_EQ(plain.sent().size(), stepped.sent().size());
  ASSERT_GT(plain.sent().size(), 900u);
  const auto rise = [](std::int64_t t_us, std::int64_t from_us) {
    return t_us <= from_us
               ? 0.0
               : std::min(1.0, static_cast<double>(t_us - from_us) / SimulatedSensor::kStepRiseUs);
  };
  int on_rise = 0;
  for (std::size_t i = 0; i < plain.sent().size(); ++i) {
    const std::int64_t t_us = (plain.emissions()[i].time_ns + 999) / 1000;
    const double want = 800 * rise(t_us, at_us) - 300 * rise(t_us, at_us + 500'000);
    if (want > 0 && want < 800) ++on_rise;
    const records::Sample& a = plain.sent()[i];
    const records::Sample& b = stepped.sent()[i];
    const std::int32_t step = static_cast<std::int32_t>(std::lround(want));
    SCOPED_TRACE(i);
    EXPECT_EQ(b.gyro_x - a.gyro_x, step);
    EXPECT_EQ(b.gyro_y - a.gyro_y, step);
    EXPECT_EQ(b.gyro_z - a.gyro_z, step);
    EXPECT_EQ(b.accel_x - a.accel_x, step);
    EXPECT_EQ(b.accel_y - a.accel_y, step);
    EXPECT_EQ(b.accel_z - a.accel_z, step);
    EXPECT_EQ(b.temp, a.temp);
  }
  EXPECT_GE(on_rise, 8);  // five records on each 10 ms rise at 500 a second
}

TEST(SimFaults, ReadsReplugAndStep) {
  struct Case {
    std::string text;
    std::optional<SimFault> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"replug@2s", SimFault{SimFaultKind::Replug, 2'000'000, -1}},
      {"replug", SimFault{SimFaultKind::Replug, 0, -1}},
      {"replug@2s:1", std::nullopt},
      {"step@5s", SimFault{SimFaultKind::Step, 5'000'000, 1000}},
      {"step@250ms:40", SimFault{SimFaultKind::Step, 250'000, 40}},
      {"step@soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const std::optional<SimFault> got = ParseSimFault(c.text, &why);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << why;
    if (!got) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->at_us, c.want->at_us);
    EXPECT_EQ(got->arg, c.want->arg);
  }
  EXPECT_NE(SimFaultHelp().find("replug@T"), std::string::npos);
  EXPECT_NE(SimFaultHelp().find("step@T:N"), std::string::npos);
}

// A step counts from the shared origin when there is one, whenever each sensor's stream starts;
// without one, from the stream's start as the other faults do. Either way it is placed ahead, so
// it falls between ticks exactly where it is due.
TEST(SimFaults, AStepCountsFromTheSharedOriginElseFromTheStreamsStart) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> origin_us;
    std::int64_t want_at_us;
  };
  const std::int64_t stream_us = 300'000;
  for (const Case& c : {Case{"shared", 200'000, 1'200'000}, Case{"own", std::nullopt, 1'300'000}}) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    SimulatedSensor scheduled(clock), placed(clock);
    placed.StepAt(c.want_at_us, 500);
    std::string why;
    SimFaultSchedule schedule({*ParseSimFault("step@1s:500", &why)}, scheduled, c.origin_us);
    clock.AdvanceMs(50);
    schedule.MarkStart(clock.NowUs());
    clock.Advance(stream_us - clock.NowUs());
    schedule.MarkStream(clock.NowUs());
    for (SimulatedSensor* s : {&scheduled, &placed}) s->Receive("I0");
    for (SimulatedSensor* s : {&scheduled, &placed}) s->Receive("S");
    for (int tick = 0; tick < 200; ++tick) {
      clock.AdvanceMs(10);
      schedule.BeforeTick(clock.NowUs());
      scheduled.Available();
      placed.Available();
    }
    ASSERT_EQ(scheduled.sent().size(), placed.sent().size());
    ASSERT_GT(scheduled.sent().size(), 900u);
    for (std::size_t i = 0; i < scheduled.sent().size(); ++i) {
      ASSERT_EQ(scheduled.sent()[i].accel_z, placed.sent()[i].accel_z) << "record " << i;
    }
  }
}

}  // namespace
}  // namespace gyrovane::sim
