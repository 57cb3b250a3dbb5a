// An hour of streaming at 500 records a second on the virtual clock, with a fault every few
// seconds: reads that split records anywhere, line noise, error records, failed reads and
// polls, backlogs beyond the read buffer, silences shorter and longer than the idle limit, a
// settings record in the stream, and stops and restarts by the host.
//
// The sensor tags every record with its sequence number, so each INSDataReceived is checked
// against what was sent: the whole sample must match, numbers must only increase, and a number
// may be skipped only where the pump had closed the link itself (a silent stream or a failed
// poll), which loses what was in flight until the host reopens. After every tick and inside
// every event the connection state must be one the state table allows.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "control/records.h"
#include "tests/support/fixture.h"

namespace gyrovane::testing {
namespace {

constexpr std::int64_t kSimulatedMs = 3600 * 1000;
constexpr std::uint64_t kSeed = 0x5eed'2026;
constexpr link::Status kPollFailure = link::status::kIoError;
constexpr link::Status kReadFailure = link::status::kOtherError;

enum class Fault {
  None,
  SplitReads,
  Noise,
  ErrorRecord,
  FailedRead,
  FailedPoll,
  Burst,
  ShortSilence,
  LongSilence,
  Settings,
  Restart,
  kCount
};
constexpr const char* kFaultNames[] = {"none",         "split-reads", "noise",  "error-record",
                                       "failed-read",  "failed-poll", "burst",  "short-silence",
                                       "long-silence", "settings",    "restart"};

class StreamSoak : public ControlTest {
 protected:
  StreamSoak() {
    sensor.settings().interleave = I500;
    host.on_event = [this](const RecordedEvent& e) {
      if (e.id == EventId::INSDataReceived) OnData();
      if (e.id == EventId::INSError) OnError(e.number);
      CheckState();
    };
  }

  void Fail(std::string what) {
    if (!failure.empty()) return;
    failure = what + " at " + std::to_string(host.clock.NowUs() / 1000) + " ms; last faults:";
    for (const std::string& e : recent) failure += " " + e;
  }

  void CheckState() {
    const std::string why = ctl.StateViolation();
    if (!why.empty()) Fail(why);
  }

  void OnData() {
    ++decoded;
    const auto seq = static_cast<std::uint64_t>(static_cast<std::uint16_t>(ctl.GYROX)) |
                     static_cast<std::uint64_t>(static_cast<std::uint16_t>(ctl.GYROY)) << 16;
    if (seq >= sensor.records_sent()) return Fail("decoded a record that was never sent");
    if (ctl.LatestSample() != sensor.sent()[seq])
      return Fail("a record's values differ from those sent");
    if (any_decoded && seq <= last_seq) return Fail("a record decoded twice or out of order");
    const std::uint64_t expected = any_decoded ? last_seq + 1 : 0;
    if (seq != expected) {
      if (!loss_allowed) return Fail("records lost without a close of the link");
      lost += seq - expected;
    }
    any_decoded = true;
    last_seq = seq;
    loss_allowed = false;
  }

  void OnError(std::int32_t n) {
    if (n == 0) return;  // every successful open
    if (n == pump::kOverflowError) {
      ++overflow_reports;
      return;
    }
    if (n == pump::kSilentStreamError || n == static_cast<std::int32_t>(kPollFailure)) {
      if (n == pump::kSilentStreamError ? !silence_close_due : !poll_failure_due) {
        return Fail("unexpected close report " + std::to_string(n));
      }
      (n == pump::kSilentStreamError ? silence_close_due : poll_failure_due) = false;
      ++pump_closes;
      loss_allowed = true;
      return;
    }
    if (n == static_cast<std::int32_t>(kReadFailure)) {
      if (!read_failure_due) return Fail("unexpected read failure report");
      read_failure_due = false;
      return;
    }
    if (device_errors.empty() || device_errors.front() != n) {
      return Fail("unexpected INSError " + std::to_string(n) + ", expected " +
                  (device_errors.empty() ? "none" : std::to_string(device_errors.front())));
    }
    device_errors.pop_front();
  }

  void Tick() {
    host.Tick();
    host.events.clear();
    CheckState();
  }

  void OpenAndStartStream() {
    if (ctl.INSOpen(kSerial) != 0) return Fail("reopen failed");
    if (ctl.INSStart() != VariantResult(0)) Fail("restart failed");
  }

  bool CalibrationMatchesSensor() {
    const records::Settings& s = sensor.settings();
    for (std::size_t i = 0; i < s.calibration.size(); ++i) {
      if (ctl.*Gyrovane::CalibrationFields()[i].field != s.calibration[i]) return false;
    }
    return ctl.INSInterleave() == s.interleave && ctl.INSFilter() == s.filter &&
           ctl.INSGain() == s.gain;
  }

  std::string Noise(std::mt19937_64& rng) {
    static const std::string kAlphabet =
        "0123456789ABCDEFGIJKLMNOPQRTUVWXYZabcdefghijklmnopqrstuvwxyz "
        "!#$%&*+,-./:;<=>@[]^_{|}~\r\n";
    std::string s(std::uniform_int_distribution<std::size_t>(1, 300)(rng), ' ');
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    for (char& c : s) c = kAlphabet[pick(rng)];
    return s;
  }

  // Starts an episode's fault and returns how long the episode must last at least, in ms, so
  // that faults do not overlap. The report limit is the one thing undone when it ends.
  std::int64_t StartFault(Fault f, std::mt19937_64& rng) {
    const auto uniform = [&](std::int64_t lo, std::int64_t hi) {
      return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    switch (f) {
      case Fault::SplitReads:
        sensor.SetReportLimit(static_cast<std::uint32_t>(uniform(1, 300)));
        break;
      case Fault::Noise:
        sensor.Inject(Noise(rng));
        break;
      case Fault::ErrorRecord: {
        // Codes whose reports cannot be mistaken for the pump's own numbers (0 to 99).
        const auto code =
            static_cast<std::int32_t>(uniform(0, 1) ? uniform(0, 32767) : uniform(-32768, -101));
        device_errors.push_back(code + pump::kDeviceErrorOffset);
        sensor.InjectErrorRecord(code);
        break;
      }
      case Fault::FailedRead:
        read_failure_due = true;
        sensor.FailNext(sim::Op::Read, kReadFailure);
        break;
      case Fault::FailedPoll:
        poll_failure_due = true;
        sensor.FailNext(sim::Op::BytesQueued, kPollFailure);
        break;
      case Fault::Burst:
        // More than the 4096-byte read buffer takes in one tick.
        sensor.Burst(static_cast<int>(uniform(142, 600)));
        break;
      case Fault::ShortSilence: {
        const std::int64_t ms = uniform(50, 700);
        sensor.Silence(ms * 1000);
        return ms;
      }
      case Fault::LongSilence: {
        silence_close_due = true;
        ++long_silences;
        // Long enough for the idle limit (1 s), short enough to end before the reopened stream
        // would time out again (1.25 s after the start of the silence plus 1 s).
        const std::int64_t ms = uniform(1200, 2000);
        sensor.Silence(ms * 1000);
        return ms + 500;  // the close, the reset and the reopen all lie inside the silence
      }
      case Fault::Settings:
        for (auto& v : sensor.settings().calibration) {
          v = static_cast<std::int32_t>(uniform(-32768, 32767));
        }
        sensor.InjectSettingsRecord();
        break;
      case Fault::Restart:
        if (ctl.INSClose() != VariantResult(0)) Fail("delayed close failed");
        OpenAndStartStream();
        break;
      case Fault::None:
      case Fault::kCount:
        break;
    }
    return 0;
  }

  bool any_decoded = false;
  bool loss_allowed = false;
  bool silence_close_due = false;
  bool poll_failure_due = false;
  bool read_failure_due = false;
  std::uint64_t last_seq = 0;
  std::uint64_t decoded = 0;
  std::uint64_t lost = 0;
  int pump_closes = 0;
  int long_silences = 0;
  int overflow_reports = 0;
  std::deque<std::int32_t> device_errors;
  std::string failure;
  std::deque<std::string> recent;  // the last few episodes, for a failure's message
};

TEST_F(StreamSoak, AnHourOfFaultsLosesOnlyWhatThePumpsOwnClosesDrop) {
  std::mt19937_64 rng(kSeed);
  OpenAndStartStream();
  ASSERT_TRUE(failure.empty()) << failure;
  int episodes = 0;
  int fault_counts[static_cast<int>(Fault::kCount)] = {};

  while (host.clock.NowUs() / 1000 < kSimulatedMs && failure.empty()) {
    const auto fault = static_cast<Fault>(
        std::uniform_int_distribution<int>(0, static_cast<int>(Fault::kCount) - 1)(rng));
    ++fault_counts[static_cast<int>(fault)];
    ++episodes;
    recent.push_back(std::string(kFaultNames[static_cast<int>(fault)]) + "@" +
                     std::to_string(host.clock.NowUs() / 1000));
    if (recent.size() > 4) recent.pop_front();
    const std::int64_t start_ms = host.clock.NowUs() / 1000;
    const std::int64_t at_least = StartFault(fault, rng);
    const std::int64_t end_ms =
        start_ms + std::max(at_least, std::uniform_int_distribution<std::int64_t>(300, 3000)(rng));
    while (host.clock.NowUs() / 1000 < end_ms && failure.empty()) {
      Tick();
      // After the pump's own close and its reset, the host opens and starts again.
      if (ctl.phase() == Phase::Closed) OpenAndStartStream();
    }
    sensor.SetReportLimit(0);
    if (fault == Fault::Settings && !CalibrationMatchesSensor()) {
      Fail("the settings record in the stream was not decoded");
    }
  }
  ASSERT_TRUE(failure.empty()) << failure;

  // Stop: the delayed close decodes what is still on its way.
  ASSERT_EQ(ctl.INSClose(), VariantResult(0));
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(ctl.phase(), Phase::Closed);
  EXPECT_EQ(last_seq + 1, sensor.records_sent()) << "the last records before the stop were lost";
  EXPECT_EQ(decoded + lost, sensor.records_sent());
  EXPECT_TRUE(CalibrationMatchesSensor());
  EXPECT_TRUE(device_errors.empty()) << device_errors.size() << " error records never reported";
  EXPECT_FALSE(read_failure_due || poll_failure_due || silence_close_due)
      << "a failure or silence went unreported";
  EXPECT_EQ(pump_closes, long_silences + fault_counts[static_cast<int>(Fault::FailedPoll)]);
  EXPECT_GT(overflow_reports, 0) << "no backlog ever exceeded the read buffer";
  // What a close loses: what was in flight, plus the quarter second until the reset and the
  // reopen, at 500 records a second.
  EXPECT_LE(lost, static_cast<std::uint64_t>(pump_closes) * 250);
  EXPECT_EQ(link.stale_handle_calls(), 0);
  EXPECT_EQ(sensor.over_reads(), 0);
  // Every record of the hour, sent at 500 a second, minus those the silences skipped.
  EXPECT_GT(sensor.records_sent(), 1'500'000u);
  RecordProperty("episodes", episodes);
  RecordProperty("records_sent", static_cast<int>(sensor.records_sent()));
  RecordProperty("records_lost_at_pump_closes", static_cast<int>(lost));
}

}  // namespace
}  // namespace gyrovane::testing
