// The receive pump on the simulated sensor: framing, decoding, the countdowns and the reports.
#include <algorithm>
#include <string>

#include "control/records.h"
#include "tests/support/fixture.h"

namespace gyrovane::testing {
namespace {

// Drives the control tick by tick against a simulated sensor and checks the events the host
// recorded, the control's public fields and its phase. Bytes are injected or streamed by the
// sensor, a tick reads them into the pending buffer, and complete records are taken from its
// front. Tests compare whole event lists, so they call TakeEvents to clear what earlier steps
// raised. Handlers set on the host run inside a tick or a waiting call, which is how nested ticks
// and faults in mid-close are produced. The string below is one 29-character data record: a type
// letter and seven four-digit hex fields.
const std::string kExample = "H00010002FFFF80007FFF000000FF";

// The tag goes in the first field and comes back as GYROX, so a test can tell one record from
// another.
std::string DataRecord(int tag) {
  const auto r = records::EncodeData({tag, 0, 0, 0, 0, 0, 0});
  return {r.data(), r.size()};
}

class PumpTest : public ControlTest {
 protected:
  void SetUp() override { Open(); }
  // Bytes that have all arrived, then one tick.
  void Feed(const std::string& bytes) {
    sensor.Inject(bytes, true);
    host.Tick();
  }
};

TEST_F(PumpTest, DecodesTheExampleRecordAndEmptiesTheBuffer) {
  Feed(kExample);
  EXPECT_EQ(host.TakeEvents(), std::vector{Data()});
  EXPECT_EQ(ctl.GYROX, 1);
  EXPECT_EQ(ctl.GYROY, 2);
  // Fields are 16-bit two's complement: FFFF is -1 and 8000 is -32768, while 00FF stays 255.
  EXPECT_EQ(ctl.GYROZ, -1);
  EXPECT_EQ(ctl.ACCELX, -32768);
  EXPECT_EQ(ctl.ACCELY, 32767);
  EXPECT_EQ(ctl.ACCELZ, 0);
  EXPECT_EQ(ctl.TEMP, 255);
  EXPECT_EQ(ctl.LatestSample(), (records::Sample{1, 2, -1, -32768, 32767, 0, 255}));
  EXPECT_TRUE(ctl.PendingReceive().empty());
}

// A host that decodes runs of plain data records itself (the capture reader) may take over
// only from a tick of a running stream that took a whole read, failed in nothing and left no part
// of a record waiting; it then leaves the control as the run's ticks would have.
TEST_F(PumpTest, ARunOfDataReadsIsAHostsToDecodeOnlyAfterACleanWholeRead) {
  Feed(DataRecord(1));
  EXPECT_EQ(ctl.QuietTicksAfterCleanRead(), 0) << "not streaming";
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  // Without this the running stream would add records of its own, and the cut made below would no
  // longer decide what is left waiting.
  sensor.Silence(10'000'000);  // only the records fed here
  Feed(DataRecord(2) + DataRecord(3));
  EXPECT_EQ(ctl.QuietTicksAfterCleanRead(), pump::kIdleRearm);
  Feed(DataRecord(4).substr(0, 10));
  EXPECT_EQ(ctl.QuietTicksAfterCleanRead(), 0) << "part of a record waits";
  Feed(DataRecord(4).substr(10));
  EXPECT_EQ(ctl.QuietTicksAfterCleanRead(), pump::kIdleRearm);
  host.Tick();
  EXPECT_EQ(ctl.QuietTicksAfterCleanRead(), 0) << "the last tick took nothing";

  const std::int32_t high_water = ctl.lngMaxQueue;
  const records::Sample last{9, 8, 7, 6, 5, 4, 3};
  // Stands in for the ticks a host skipped: it takes the backlog those reads saw and the last
  // sample they decoded.
  ctl.AfterDecodedReads(high_water + 4000, last);
  EXPECT_EQ(ctl.lngMaxQueue, high_water + 4000);
  EXPECT_EQ(ctl.LatestSample(), last);
  ctl.AfterDecodedReads(1, {});
  EXPECT_EQ(ctl.lngMaxQueue, high_water + 4000) << "a high-water mark never falls";
}

TEST_F(PumpTest, WaitsForTheTwentyNinthCharacter) {
  Feed(kExample.substr(0, 28));
  EXPECT_TRUE(host.events.empty());
  // The 28 characters stay buffered across ticks, and the next read is appended to them.
  EXPECT_EQ(ctl.PendingReceive().size(), 28u);
  Feed(kExample.substr(28));
  EXPECT_EQ(host.TakeEvents(), std::vector{Data()});
}

TEST_F(PumpTest, SeveralRecordsInOneTickRaiseOneEventEachInOrder) {
  std::vector<std::int32_t> seen;
  host.on_event = [&](const RecordedEvent& e) {
    // Reading the property inside the handler shows that each record is decoded just before its
    // own event; decoding both first would give 8, 8.
    if (e.id == EventId::INSDataReceived) seen.push_back(ctl.GYROX);
  };
  Feed(DataRecord(7) + DataRecord(8) + DataRecord(9).substr(0, 10));
  EXPECT_EQ(seen, (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(ctl.PendingReceive().size(), 10u);
}

TEST_F(PumpTest, IncompleteSettingsRecordHoldsBackEverythingBehindIt) {
  const auto settings = records::EncodeSettings(sensor.settings());
  // Only the leading S is kept. With three data records and 20 zeros that makes 1 + 87 + 20 = 108
  // characters, one short of a settings record, so the data records count as its body.
  std::string partial(settings.data(), 1);
  partial += DataRecord(1) + DataRecord(2) + DataRecord(3) + std::string(20, '0');
  ASSERT_EQ(partial.size(), 108u);
  ctl.ZERO_GYRO_X = 4242;
  Feed(partial);
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(ctl.ZERO_GYRO_X, 4242);
  Feed("0");
  EXPECT_TRUE(host.events.empty());  // a settings record raises nothing
  // The first field is now the H000 that opens the first data record; it has no leading hex digit
  // and so reads as 0.
  EXPECT_NE(ctl.ZERO_GYRO_X, 4242);
  EXPECT_EQ(st().blnAwaitSettings, kFalse);
}

TEST_F(PumpTest, SettingsRecordFillsEveryCalibrationPropertyAndTheSettings) {
  records::Settings s{};
  // Distinct values, so that two swapped fields would show.
  for (int i = 0; i < 24; ++i) s.calibration[static_cast<std::size_t>(i)] = 100 * i - 1000;
  s.interleave = 9;
  s.filter = 2;
  s.gain = -1;  // stored as it comes, without a range check
  const auto r = records::EncodeSettings(s);
  Feed({r.data(), r.size()});
  for (std::size_t i = 0; i < 24; ++i) {
    const Gyrovane::PublicField& f = Gyrovane::CalibrationFields()[i];
    EXPECT_EQ(ctl.*f.field, s.calibration[i]) << std::string(f.name.begin(), f.name.end());
  }
  // The loop relies on the order of the field table; these two pin its ends by name, 100 * 0 -
  // 1000 and 100 * 23 - 1000.
  EXPECT_EQ(ctl.ZERO_GYRO_X, -1000);
  EXPECT_EQ(ctl.TCGAIN_ACCEL_Z, 1300);
  EXPECT_EQ(ctl.INSInterleave(), 9);
  EXPECT_EQ(ctl.INSFilter(), 2);
  EXPECT_EQ(ctl.INSGain(), -1);
}

TEST_F(PumpTest, SettingsRecordMidStreamIsDecodedAndTheStreamGoesOn) {
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  host.Tick(10);
  sensor.settings().gain = G16;
  sensor.settings().calibration[0] = 777;
  sensor.InjectSettingsRecord();
  // Drops the events of the first ten ticks, so the count below covers only those after the
  // settings record went in.
  host.TakeEvents();
  host.Tick(10);
  EXPECT_EQ(ctl.INSGain(), G16);
  EXPECT_EQ(ctl.ZERO_GYRO_X, 777);
  EXPECT_GE(host.TakeEvents().size(), 8u);  // data records kept coming around it
  EXPECT_TRUE(InPhase(Phase::Streaming));
}

// The code is read as signed before 100 is added: FFFF is -1 and gives 99, 8000 is -32768 and
// gives -32668. The device error keeps the value without the 100.
struct ErrorRecordCase {
  const char* code;
  std::int32_t event;
  std::int32_t device_error;
};
class ErrorRecords : public PumpTest, public ::testing::WithParamInterface<ErrorRecordCase> {};

TEST_P(ErrorRecords, RaiseTheSensorCodePlusOneHundred) {
  // One type character, four of code and 24 of filler make the 29 that an error record needs
  // before it is looked at.
  Feed(std::string("?") + GetParam().code + std::string(24, 'x'));
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(GetParam().event)});
  EXPECT_EQ(st().lngDeviceError, GetParam().device_error);
}
INSTANTIATE_TEST_SUITE_P(Table, ErrorRecords,
                         ::testing::Values(ErrorRecordCase{"0005", 105, 5},
                                           ErrorRecordCase{"FFFF", 99, -1},
                                           ErrorRecordCase{"8000", -32668, -32768}));

TEST_F(ControlTest, ErrorRecordsWhileOpenWaitsAreConsumedSilently) {
  // The sensor's own answer is suppressed, so the settings record injected behind the error record
  // is what lets the open finish.
  sensor.IgnoreSettingsRequest(true);
  bool injected = false;
  host.on_pump = [&] {
    // exchange returns the old flag, so the records go in on the first pump only, however often
    // the open pumps while it waits.
    if (std::exchange(injected, true)) return;
    sensor.InjectErrorRecord(5, true);
    sensor.InjectSettingsRecord(true);
  };
  ASSERT_EQ(ctl.INSOpen(kSerial), 0);
  EXPECT_EQ(host.TakeEvents(), (std::vector{Err(0), Label(u"Gyrovane1   GV000001")}));
  EXPECT_EQ(st().lngDeviceError, 0);
}

TEST_F(ControlTest, DataRecordsAreDecodedWhileOpenWaits) {
  bool injected = false;
  host.on_pump = [&] {
    if (!std::exchange(injected, true)) sensor.Inject(kExample, true);
  };
  ASSERT_EQ(ctl.INSOpen(kSerial), 0);
  EXPECT_EQ(host.events.back(), Data());
  EXPECT_EQ(ctl.TEMP, 255);
}

TEST_F(PumpTest, StrayCharactersAreDroppedAndTheRecordDecodedInTheSameTick) {
  Feed("x\r\n" + kExample);
  EXPECT_EQ(host.TakeEvents(), std::vector{Data()});
  EXPECT_TRUE(ctl.PendingReceive().empty());
}

TEST_F(PumpTest, LowerCaseLettersAreNotRecordTypes) {
  // Taken as a type, the h would claim 29 characters and swallow most of the real record behind
  // it.
  Feed("hs" + kExample);
  EXPECT_EQ(host.TakeEvents(), std::vector{Data()});
}

TEST_F(PumpTest, NoRecordTypeAnywhereEmptiesTheBuffer) {
  // Long enough to be examined: fewer than 29 characters would simply wait in the buffer.
  Feed(std::string(40, 'x'));
  EXPECT_TRUE(ctl.PendingReceive().empty());
  EXPECT_TRUE(host.events.empty());
}

// Resynchronising on all three record types keeps an error or settings record that follows
// line noise when no data record is in the buffer.
TEST_F(PumpTest, ErrorAndSettingsRecordsBehindNoiseAreKept) {
  Feed("xx?0005000000000000000000000000");
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(105)});
  // The open has already read the sensor's settings, so the property is cleared to make sure the
  // check below sees this record's value.
  ctl.GAIN_GYRO_X = 0;
  const auto r = records::EncodeSettings(sensor.settings());
  Feed("zz" + std::string(r.data(), r.size()));
  EXPECT_EQ(ctl.GAIN_GYRO_X, sensor.settings().calibration[6]);
}

TEST_F(PumpTest, OverfullBufferIsReportedBeforeTheTicksRecordsAreDecoded) {
  sensor.Burst(142);  // 4118 bytes at once: this tick reads 4096, the next the rest
  host.Tick();
  const auto events = host.TakeEvents();
  ASSERT_EQ(events.size(), 1u + 141u);
  EXPECT_EQ(events.front(), Err(12));
  EXPECT_EQ(events.back(), Data());
  // The mark is the amount found queued, not the 4096 the tick read.
  EXPECT_EQ(ctl.lngMaxQueue, 4118);
  // 141 records take 4089 characters, which leaves the first 7 of the last record for the next
  // tick to complete.
  EXPECT_EQ(ctl.PendingReceive().size(), 4096u - 141u * 29u);
  host.Tick();
  EXPECT_EQ(host.TakeEvents(), std::vector{Data()});
  EXPECT_TRUE(ctl.PendingReceive().empty());
  EXPECT_EQ(sensor.over_reads(), 0);
}

TEST_F(PumpTest, ReportedBacklogIsOnlyRaisedNeverLoweredByThePump) {
  sensor.Burst(10);
  host.Tick();
  EXPECT_EQ(ctl.lngMaxQueue, 290);
  sensor.Burst(2);
  host.Tick();
  // Two records are 58 bytes, below the mark of 290 left by ten.
  EXPECT_EQ(ctl.lngMaxQueue, 290);
  ctl.lngMaxQueue = 0;  // the host starts a new high-water mark
  sensor.Burst(1);
  host.Tick();
  EXPECT_EQ(ctl.lngMaxQueue, 29);
}

TEST_F(PumpTest, FailedReadIsReportedOnEveryTickAndLeavesTheLinkOpen) {
  sensor.Inject(kExample, true);
  // Fails the next two reads with error 4. The injected record stays queued in the sensor
  // meanwhile, and the third tick decodes it.
  sensor.FailNext(sim::Op::Read, 4, 2);
  host.Tick(2);
  EXPECT_EQ(host.TakeEvents(), (std::vector{Err(4), Err(4)}));
  EXPECT_TRUE(InPhase(Phase::Open));
  host.Tick();
  EXPECT_EQ(host.TakeEvents(), std::vector{Data()});
}

TEST_F(PumpTest, NestedTicksDoNotRepeatAReadFailureOrOverflowReport) {
  int nested_errors = 0;
  host.on_event = [&](const RecordedEvent& e) {
    if (e.id != EventId::INSError) return;
    const std::int32_t n = e.number;
    if (n != 4 && n != 12) return;
    // Only events added after this point come from the nested ticks.
    const auto before = host.events.size();
    for (int i = 0; i < 5; ++i) host.ProcessPendingMessages();  // a handler that pumps
    for (auto k = before; k < host.events.size(); ++k) {
      if (host.events[k].id == EventId::INSError) ++nested_errors;
    }
  };
  sensor.Inject(kExample, true);
  // A count of -1 keeps reads failing, so the nested ticks meet the same failure while its report
  // is still being handled.
  sensor.FailNext(sim::Op::Read, 4, -1);
  host.Tick();
  EXPECT_EQ(nested_errors, 0);
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(4)});

  // Lifts the standing read failure, so that the overflow is what gets reported next.
  sensor.FailNext(sim::Op::Read, 0, 0);
  sensor.Burst(200);  // well above the threshold for several ticks
  host.Tick();
  EXPECT_EQ(nested_errors, 0);
  EXPECT_EQ(host.events.front(), Err(12));
}

TEST_F(PumpTest, SilentStreamIsReportedOnTheHundredthTickAndResetTwentyFiveLater) {
  sensor.Silence(60'000'000);
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  host.TakeEvents();
  host.Tick(99);
  EXPECT_TRUE(host.events.empty());
  host.Tick();
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(11)});
  EXPECT_TRUE(InPhase(Phase::AwaitingReset));
  EXPECT_FALSE(link.IsOpen(sensor));
  // The report closes the link at once, but colour and timer stay as they were for 24 more ticks;
  // the 25th does the reset, 125 ticks after the start.
  host.Tick(24);
  EXPECT_EQ(ctl.BackColor(), INSGREEN);
  EXPECT_TRUE(host.timer);
  host.Tick();
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_EQ(host.face, INSRED);
  EXPECT_FALSE(host.timer);
  EXPECT_TRUE(InPhase(Phase::Closed));
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(link.stale_handle_calls(), 0);  // closed once, never touched again
}

// A stream is silent only after the longer of a second and three periods of its output rate: at
// the slowest rates a record comes once a second or less often.
struct SlowRate {
  enuINSInterleave rate;
  int limit_ticks;
};
class SilenceLimit : public PumpTest, public ::testing::WithParamInterface<SlowRate> {};

// A tick is 10 ms. At one record a second three periods are 3 s, or 300 ticks; at two they are
// 150. At five they would be only 60 ticks, so the one-second minimum of 100 applies. The limit
// runs from the last record's event, not from the moment the sensor falls silent.
TEST_P(SilenceLimit, HealthyStreamIsNeverSilentAndARealSilenceIsReportedAtTheLimit) {
  ASSERT_EQ(ctl.setINSInterleave(GetParam().rate), VariantResult(0));
  std::int64_t last_data_ms = -1, silent_ms = -1;
  host.on_event = [&](const RecordedEvent& e) {
    if (e.id == EventId::INSDataReceived) last_data_ms = host.MonotonicMs();
    // Keeps the time of the first silence report only; -1 means none so far.
    if (e.id == EventId::INSError && e.number == 11 && silent_ms < 0) {
      silent_ms = host.MonotonicMs();
    }
  };
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  host.Tick(2000);
  EXPECT_EQ(silent_ms, -1);
  ASSERT_GE(last_data_ms, 0);

  sensor.Silence(60'000'000);
  // Has to exceed the longest limit in the table, 300 ticks.
  host.Tick(400);
  EXPECT_EQ(silent_ms - last_data_ms, GetParam().limit_ticks * pump::kTickMs);
}
INSTANTIATE_TEST_SUITE_P(Rates, SilenceLimit,
                         ::testing::Values(SlowRate{I1, 300}, SlowRate{I2, 150}, SlowRate{I5, 100},
                                           SlowRate{I500, 100}));

TEST_F(PumpTest, OpenButIdleLinkIsNeverReportedSilent) {
  // Ten times the shortest limit: silence is counted only while streaming.
  host.Tick(1000);
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(InPhase(Phase::Open));
}

// Unlike a failed read, which leaves the link open, a failure to ask how many bytes are queued
// closes it within the same tick. The open colour stays until the reset.
TEST_F(PumpTest, FailedPollClosesAtOnceAndResetsTwentyFiveTicksLater) {
  sensor.FailNext(sim::Op::BytesQueued, 4);
  host.Tick();
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(4)});
  EXPECT_FALSE(link.IsOpen(sensor));
  host.Tick(24);
  EXPECT_EQ(ctl.BackColor(), INSYELLOW);
  EXPECT_TRUE(host.events.empty());
  host.Tick();
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_FALSE(host.timer);
  EXPECT_EQ(link.stale_handle_calls(), 0);
}

TEST_F(PumpTest, UnpluggedSensorIsReportedOnceNotOnEveryNestedTick) {
  int depth = 0;
  host.on_event = [&](const RecordedEvent& e) {
    // The depth bound stops the handler from pumping for ever should the report repeat.
    if (e.id == EventId::INSError && ++depth < 3) host.ProcessPendingMessages();
  };
  sensor.Unplug();
  host.Tick();
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(4)});
}

TEST_F(PumpTest, DelayedCloseKeepsDecodingForTwentyFourTicksThenResets) {
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  int decoded_during_close = 0;
  int ticks = 0;
  // INSClose pumps by itself until the countdown ends, so this counts its ticks.
  host.on_pump = [&] {
    ++ticks;
    // The whole record is decoded during the countdown, while the five characters after it are
    // still incomplete at the reset and are thrown away.
    if (ticks == 10) sensor.Inject(kExample + kExample.substr(0, 5), true);
  };
  host.on_event = [&](const RecordedEvent& e) {
    if (e.id == EventId::INSDataReceived && ctl.phase() == Phase::Closing) ++decoded_during_close;
  };
  sensor.Burst(1);
  ctl.lngMaxQueue = 77;
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(ticks, 25);
  EXPECT_GE(decoded_during_close, 1);
  EXPECT_TRUE(ctl.PendingReceive().empty());  // the partial record is lost
  EXPECT_EQ(ctl.lngMaxQueue, 0);
  EXPECT_TRUE(InPhase(Phase::Closed));
  EXPECT_FALSE(link.IsOpen(sensor));
  EXPECT_EQ(sensor.commands().back(), "E");
}

TEST_F(PumpTest, FailedPollDuringDelayedCloseRestartsTheCountdownAndClosesOnce) {
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  int ticks = 0;
  host.on_pump = [&] {
    if (++ticks == 10) sensor.FailNext(sim::Op::BytesQueued, 18);
  };
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  // The failure on the tenth tick starts a fresh count of 25, so the close takes 35 ticks instead
  // of 25.
  EXPECT_EQ(ticks, 10 + 25);
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(18)});
  EXPECT_EQ(link.stale_handle_calls(), 0);
  EXPECT_EQ(ctl.BackColor(), INSRED);
}

TEST_F(PumpTest, StreamingDecodesEverySentRecordOnceAndInOrder) {
  sensor.SetReportLimit(203);  // reads end at every possible byte of a record over time
  ASSERT_EQ(ctl.setINSInterleave(I500), VariantResult(0));
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  std::vector<std::int32_t> tags;
  host.on_event = [&](const RecordedEvent& e) {
    // The sensor's running record number is split over two fields, low half in GYROX. The mask is
    // needed because GYROX is signed: a low half of FFFF reads as -1 and would otherwise set the
    // whole upper half as well.
    if (e.id == EventId::INSDataReceived) tags.push_back((ctl.GYROY << 16) | (ctl.GYROX & 0xFFFF));
  };
  host.Tick(300);
  // Guards the loop below, which would pass on an empty list.
  ASSERT_GT(sensor.records_sent(), 1000u);
  // Tag i at place i rules out a lost, repeated or reordered record in one check.
  for (std::size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], static_cast<std::int32_t>(i));
  EXPECT_GE(tags.size() + 4, sensor.records_sent());  // at most what is still on the wire
  EXPECT_EQ(sensor.over_reads(), 0);
}

}  // namespace
}  // namespace gyrovane::testing
