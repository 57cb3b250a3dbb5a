// The capture format and the replay link, in process: what a golden replay rests on.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <utility>

#include "capture/capture_file.h"
#include "capture/recording_link.h"
#include "capture/replay_link.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"
#include "timing/clock.h"

namespace gyrovane::capture {
namespace {

namespace status = link::status;
using link::Port;
using sim::SimulatedLink;

TEST(CaptureBytes, EveryByteSurvivesEscapingAsOneSpaceFreeToken) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string token = EscapeBytes(all);
  // Spaces separate the fields of an entry and a newline ends it, so a raw one inside the bytes
  // would split the entry.
  EXPECT_EQ(token.find_first_of(" \t\r\n"), std::string::npos);
  EXPECT_EQ(UnescapeBytes(token), all);
  // Printable characters stay as they are; the backslash, the space and the carriage return become
  // \x and two upper-case hex digits. The backslash has to be escaped too, or reading back could
  // not tell it from the start of an escape.
  EXPECT_EQ(EscapeBytes("H00\\ \r"), "H00\\x5C\\x20\\x0D");
}

TEST(CaptureBytes, MalformedEscapesAreRefused) {
  // In turn: a lone backslash, no digits, one digit, a digit that is not hex, a letter other than
  // x, and an escape cut short after good bytes. The last must give nullopt as well, not the "ab"
  // before it.
  for (const char* bad : {"\\", "\\x", "\\x4", "\\xZ1", "\\y41", "ab\\x4"}) {
    EXPECT_EQ(UnescapeBytes(bad), std::nullopt) << bad;
  }
}

struct BadFile {
  const char* text;
  const char* error;
};

// googletest finds this by argument-dependent lookup and uses it to print the parameter, so a
// failing case is named by its expected error.
void PrintTo(const BadFile& f, std::ostream* os) {
  *os << f.error;
}

class CaptureFileErrors : public ::testing::TestWithParam<BadFile> {};

// The message is compared whole, so rewording an error in the reader means changing the table
// below.
TEST_P(CaptureFileErrors, SayWhichLineAndWhy) {
  std::istringstream in(GetParam().text);
  std::string error;
  EXPECT_EQ(ReadCapture(in, &error), std::nullopt);
  EXPECT_EQ(error, GetParam().error);
}

// Lines are counted from 1 with the header included. The non-empty texts end in a newline because
// an unfinished last line counts as torn and not as an error. The time of twenty nines does not
// fit in 64 bits and is refused as no time at all, whereas -5 is a valid number that lies before
// the start.
INSTANTIATE_TEST_SUITE_P(
    Files, CaptureFileErrors,
    ::testing::Values(
        BadFile{"", "empty file"},
        BadFile{"gyrovane-capture 2\n",
                "line 1: not a gyrovane capture (no \"gyrovane-capture 1\")"},
        BadFile{"gyrovane-capture 1\nsimulated maybe\n", "line 2: simulated yes or no"},
        BadFile{"gyrovane-capture 1\nx open A\n", "line 2: expected a time in microseconds"},
        BadFile{"gyrovane-capture 1\n0 open A\n5 read\n",
                "line 3: unknown event or wrong number of fields"},
        BadFile{"gyrovane-capture 1\n0 open A\n5 read AB  CD\n",
                "line 3: unknown event or wrong number of fields"},
        BadFile{"gyrovane-capture 1\n0 fail Read four\n", "line 2: expected a status number"},
        BadFile{"gyrovane-capture 1\n0 read \\q\n", "line 2: bad escape in bytes"},
        BadFile{"gyrovane-capture 1\n0 open A\n5 read AB CD\n",
                "line 3: unknown event or wrong number of fields"},
        BadFile{"gyrovane-capture 1\n99999999999999999999 read AB\n",
                "line 2: expected a time in microseconds"},
        BadFile{"gyrovane-capture 1\n-5 read AB\n", "line 2: time runs backwards"},
        BadFile{"gyrovane-capture 1\n9 open A\n8 close\n", "line 3: time runs backwards"}));

// A read entry is read alike however its fields are spaced and its time written.
TEST(CaptureFile, ReadEntriesReadTheSameInAnySpacing) {
  // Leading zeros must not count towards overflow, however many there are, and a carriage return
  // before the newline is not part of the bytes.
  for (const char* line :
       {"7 read A\\x20B", "007 read A\\x20B", " 7  read A\\x20B ", "7 read A\\x20B\r",
        "000000000000000007 read A\\x20B", "0000000000000000007 read A\\x20B"}) {
    std::istringstream in("gyrovane-capture 1\n" + std::string(line) + "\n");
    std::string error;
    const auto cap = ReadCapture(in, &error);
    ASSERT_TRUE(cap.has_value()) << line << ": " << error;
    ASSERT_EQ(cap->events.size(), 1u) << line;
    EXPECT_EQ(cap->events[0].kind, CaptureEvent::Kind::Read) << line;
    EXPECT_EQ(cap->events[0].t_us, 7) << line;
    EXPECT_EQ(cap->events[0].bytes, "A B") << line;
  }
}

// A recorder killed mid-line leaves a last line without its end: everything before it counts,
// the cut line does not, even where it reads as an entry ("9 stop 4" may be "9 stop 42").
struct TornFile {
  // The number of entries expected before the cut; the header is not one of them.
  const char* text;
  std::size_t events;
  bool torn;
};

class CaptureFileEnds : public ::testing::TestWithParam<TornFile> {};

TEST_P(CaptureFileEnds, ALastLineWithoutItsEndIsLeftOut) {
  std::istringstream in(GetParam().text);
  CaptureReader reader(in);
  CaptureEvent e;
  std::size_t events = 0;
  while (reader.Next(&e)) ++events;
  // A torn end stops Next just as the end of the file does, with no error set; only torn() tells
  // the two apart. This holds even for the cut "\x4", which would be malformed as a complete line.
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(events, GetParam().events);
  EXPECT_EQ(reader.torn(), GetParam().torn);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CaptureFileEnds,
    ::testing::Values(TornFile{"gyrovane-capture 1\n0 open A\n5 read H00\n", 2, false},
                      TornFile{"gyrovane-capture 1\n0 open A\n5 read H00", 1, true},
                      TornFile{"gyrovane-capture 1\n0 open A\n9 stop 4", 1, true},
                      TornFile{"gyrovane-capture 1\n0 open A\n5 rea", 1, true},
                      TornFile{"gyrovane-capture 1\n0 open A\n\\x4", 1, true}));

// The stop entry is found from the end of the file, read backwards in pieces: wherever the
// pieces cut the lines, it is the one a reading from the start finds, and reading then goes
// on where it was.
TEST(CaptureStop, IsFoundFromTheEndWhereverThePiecesCutTheLines) {
  // The padding sets how far the stop entry lies from the end of the file. The values close to
  // 65,536 move line ends and the stop entry across a boundary of that size a few bytes at a time.
  for (const std::size_t pad : {0u, 1u, 7u, 100u, 4000u, 65'530u, 65'536u, 70'000u}) {
    for (const bool torn_tail : {false, true}) {
      std::string text = "gyrovane-capture 1\nsimulated no\n0 open A\n";
      // 3000 lines of 38 bytes put 114,000 bytes ahead of the stop entry, so the start of the file
      // is well away from it.
      for (int i = 0; i < 3000; ++i) text += "10 read H0001000200030004000500060007\n";
      text += "20 stop 1234\n20 write E\n";
      // The extra byte keeps the entry valid at pad 0, where "30 read " without any bytes would
      // have too few fields.
      text += "30 read " + std::string(pad + 1, 'x') + "\n";
      if (torn_tail) text += "40 stop 9";
      std::istringstream in(text);
      CaptureReader reader(in);
      CaptureEvent e;
      // One entry is read first so that the search starts from a position inside the file, to
      // which it must return.
      ASSERT_TRUE(reader.Next(&e));
      EXPECT_EQ(e.kind, CaptureEvent::Kind::Open);
      // The torn "40 stop 9" lies nearer to the end than the real entry, but has no newline and so
      // must be passed over.
      EXPECT_EQ(reader.FindStopCount(), 1234u) << "pad " << pad << " torn " << torn_tail;
      std::size_t reads = 0;
      while (reader.Next(&e)) reads += e.kind == CaptureEvent::Kind::Read;
      EXPECT_EQ(reader.error(), "");
      // The 3000 short reads and the padded one: none is lost or read twice after the search.
      EXPECT_EQ(reads, 3001u) << "pad " << pad;
    }
  }
  std::istringstream none("gyrovane-capture 1\n0 open A\n# 20 stop 5\n1 close\n");
  EXPECT_EQ(CaptureReader(none).FindStopCount(), std::nullopt) << "a comment is no stop";
}

// A recording of the simulated sensor read back gives the same events.
TEST(Capture, WhatIsRecordedReadsBack) {
  VirtualClock clock;
  sim::SimulatedSensor sensor(clock, "GV000001");
  SimulatedLink sim_link(std::vector<sim::SimulatedSensor*>{&sensor});
  std::stringstream file;
  Capture meta;
  meta.simulated = true;
  meta.source = "a test";
  RecordingLink rec(sim_link, clock, file, meta);

  // The clock is moved before the open so that a recorder writing absolute times would give 5000
  // for the first entry and not 0.
  clock.AdvanceMs(5);
  std::unique_ptr<Port> h;
  ASSERT_EQ(rec.Open("GV000001", &h), status::kOk);
  std::uint32_t written = 0;
  h->Write("T", &written);
  clock.AdvanceMs(10);
  char buf[200];
  std::uint32_t got = 0;
  h->Read(buf, &got);
  // Makes the next queue poll fail, so that a failure gets recorded between the read and the stop.
  // It comes back as a Fail entry carrying the name of the call and its status.
  sensor.FailNext(sim::Op::BytesQueued, status::kIoError);
  std::uint32_t queued = 0;
  EXPECT_EQ(h->BytesQueued(&queued), status::kIoError);
  rec.NoteStop(0);
  h->Close();
  EXPECT_EQ(file.str().find("\n10000 read "), std::string::npos)
      << "entries wait for Flush, which hands them over in whole lines";
  // Needed before ReadCapture below, which reads the same stream the recorder writes to.
  ASSERT_TRUE(rec.Flush());
  EXPECT_EQ(rec.last_read_us(), 10'000);
  EXPECT_EQ(rec.last_write_us(), 0);

  std::string error;
  const auto cap = ReadCapture(file, &error);
  ASSERT_TRUE(cap) << error;
  EXPECT_TRUE(cap->simulated);
  EXPECT_EQ(cap->source, "a test");
  EXPECT_EQ(cap->Serial(), "GV000001");
  using K = CaptureEvent::Kind;
  // Open, write, read, failed poll, stop and close, in the order the calls were made.
  ASSERT_EQ(cap->events.size(), 6u);
  EXPECT_EQ(cap->events[0].kind, K::Open);
  EXPECT_EQ(cap->events[0].t_us, 0) << "times count from the open";
  EXPECT_EQ(cap->events[1].kind, K::Write);
  EXPECT_EQ(cap->events[1].bytes, "T");
  EXPECT_EQ(cap->events[2].kind, K::Read);
  EXPECT_EQ(cap->events[2].t_us, 10'000);
  EXPECT_EQ(cap->events[2].bytes, std::string(buf, got));
  EXPECT_EQ(got, 109u) << "the settings record";
  EXPECT_EQ(cap->events[3].kind, K::Fail);
  EXPECT_EQ(cap->events[3].text, "GetQueueStatus");
  EXPECT_EQ(cap->events[3].status, status::kIoError);
  EXPECT_EQ(cap->events[4].kind, K::Stop);
  EXPECT_EQ(cap->events[5].kind, K::Close);
}

// The function returns a value, so it cannot use ASSERT_TRUE. On bad text it records a failure and
// hands back an empty Capture, and the test runs on with that.
Capture Parse(const std::string& text) {
  std::istringstream in(text);
  std::string error;
  auto cap = ReadCapture(in, &error);
  EXPECT_TRUE(cap) << error;
  return cap.value_or(Capture{});
}

class Replay : public ::testing::Test {
 protected:
  std::uint32_t Queued() {
    std::uint32_t q = 0;
    EXPECT_EQ(h->BytesQueued(&q), status::kOk);
    return q;
  }
  // Makes a single Read call, so it returns one recorded piece even when more have arrived.
  std::string ReadAll() {
    char buf[256];
    std::uint32_t got = 0;
    EXPECT_EQ(h->Read(buf, &got), status::kOk);
    return std::string(buf, got);
  }
  void Write(const char* bytes) {
    std::uint32_t written = 0;
    ASSERT_EQ(h->Write(bytes, &written), status::kOk);
  }

  // Must stay above link: members are constructed in the order they are declared, and link is
  // given this clock.
  VirtualClock clock;
  // The two writes act as gates. SETTINGS is due 10 ms after "T", and H1 and H2 are due 10 and 20
  // ms after "S", counted from when the test itself writes them. The failed poll lies behind H2.
  ReplayLink link{Parse("gyrovane-capture 1\n"
                        "0 open GV1\n"
                        "0 write T\n"
                        "10000 read SETTINGS\n"
                        "30000 write S\n"
                        "40000 read H1\n"
                        "50000 read H2\n"
                        "70000 fail GetQueueStatus 4\n"
                        "70000 close\n"),
                  clock};
  // The helpers above work on whatever port is held here, so a test that opens another link into h
  // uses them on that link.
  std::unique_ptr<Port> h;
};

TEST_F(Replay, OpensOnlyTheCapturedSerial) {
  EXPECT_EQ(link.Open("GV2", &h), status::kDeviceNotFound);
  EXPECT_EQ(link.LastError(), "the capture is of sensor GV1");
  EXPECT_EQ(link.Open("GV1", &h), status::kOk);
}

TEST_F(Replay, BytesWaitForTheirTimeAndForTheCommandThatAskedForThem) {
  ASSERT_EQ(link.Open("GV1", &h), status::kOk);
  clock.AdvanceMs(50);
  EXPECT_EQ(Queued(), 0u) << "the settings answer a \"T\" this host has not sent";
  Write("T");
  EXPECT_EQ(Queued(), 0u) << "it came 10 ms after the \"T\"";
  clock.AdvanceMs(10);
  EXPECT_EQ(ReadAll(), "SETTINGS");
  clock.AdvanceMs(100);
  EXPECT_EQ(Queued(), 0u) << "no data before \"S\"";
  // Sent at 160 ms on this clock, where the recording has 30 ms. H1 was recorded 10 ms after its
  // "S", so it is due at 170 ms: not after the 9 ms step, but after 1 ms more.
  Write("S");
  clock.AdvanceMs(9);
  EXPECT_EQ(Queued(), 0u);
  clock.AdvanceMs(1);
  EXPECT_EQ(ReadAll(), "H1") << "10 ms after this host's \"S\", as it was live";
  EXPECT_FALSE(link.AtStop());
}

TEST_F(Replay, ReadsComeInTheirRecordedPiecesWithTheirRecordedTimesAndAFailedPollAfterThem) {
  ASSERT_EQ(link.Open("GV1", &h), status::kOk);
  Write("T");
  clock.AdvanceMs(30);
  Write("S");
  clock.AdvanceMs(200);
  // All three have arrived by now; each read takes one, as the live host's reads did.
  for (const auto& [bytes, t_us] :
       {std::pair{"SETTINGS", 10'000}, {"H1", 40'000}, {"H2", 50'000}}) {
    // The queue count covers the next piece alone: 8 for SETTINGS, although 12 bytes have arrived
    // in the three pieces.
    EXPECT_EQ(Queued(), std::strlen(bytes));
    EXPECT_EQ(ReadAll(), bytes);
    // This is the time in the capture, not the 230 ms the clock shows when the piece is taken.
    EXPECT_EQ(link.LastReadTimeUs(), t_us) << bytes;
  }
  std::uint32_t q = 0;
  EXPECT_EQ(h->BytesQueued(&q), status::kIoError);
  EXPECT_EQ(h->BytesQueued(&q), status::kOk) << "the failure was recorded once";
}

TEST_F(Replay, SettingsAndStopCountComeFromTheCapture) {
  ReplayLink other(Parse("gyrovane-capture 1\n0 open A\n0 write T\n1 write G4\n2 write I0\n"
                         "3 write S\n4 write G1\n9 stop 42\n"),
                   clock);
  // Only commands before "S" count as settings, so G1 at time 4 is left out, and so is "T", which
  // asks for the settings and changes none. The start time is that of the "S" entry.
  EXPECT_EQ(other.SettingCommands(), (std::vector<std::string>{"G4", "I0"}));
  EXPECT_EQ(other.StopCount(), 42u);
  EXPECT_EQ(other.StartTimeUs(), 3);
  EXPECT_EQ(other.UtcReading(), std::nullopt) << "a capture from before the real-time clock";
}

TEST_F(Replay, APieceLargerThanTheReadIsTakenInParts) {
  ReplayLink other(Parse("gyrovane-capture 1\n0 open A\n0 write T\n5 read ABCDEFGH\n"), clock);
  ASSERT_EQ(other.Open("A", &h), status::kOk);
  Write("T");
  clock.AdvanceMs(1);
  // Five bytes of an eight-byte piece fit. The other three stay queued and come with the next
  // read, without a further wait.
  char buf[5];
  std::uint32_t got = 0;
  ASSERT_EQ(h->Read(buf, &got), status::kOk);
  EXPECT_EQ(std::string(buf, got), "ABCDE");
  EXPECT_EQ(Queued(), 3u);
  EXPECT_EQ(ReadAll(), "FGH");
  EXPECT_EQ(Queued(), 0u);
}

// Reads taken without the port: what comes next is seen unplayed, each read's due time counts
// from the gate this host passed, and a failure or a stop the replay has reached keeps a reader
// from going past the replay.
TEST_F(Replay, ReadsCanBeTakenAheadOfThePortWhileNothingElseWaits) {
  ASSERT_EQ(link.Open("GV1", &h), status::kOk);
  Write("T");
  clock.AdvanceMs(10);
  EXPECT_FALSE(link.BetweenReads()) << "the settings have arrived and are not taken";
  EXPECT_EQ(ReadAll(), "SETTINGS");
  EXPECT_TRUE(link.BetweenReads());
  clock.AdvanceMs(25);
  Write("S");  // 5 ms later than the recorded host wrote it
  EXPECT_EQ(Queued(), 0u);
  // Index 0 is the next entry not yet played: H1, H2, the failure and the close are 0 to 3, so 4
  // is null. Looking ahead plays nothing.
  const CaptureEvent* next = link.Upcoming(0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->kind, CaptureEvent::Kind::Read);
  EXPECT_EQ(next->bytes, "H1");
  // "S" was written at 35 ms against a recorded 30 ms, so entries behind it shift by 5 ms: 40,000
  // becomes 45,000.
  EXPECT_EQ(link.DueUs(next->t_us), 45'000);
  ASSERT_NE(link.Upcoming(1), nullptr);
  EXPECT_EQ(link.Upcoming(1)->bytes, "H2");
  ASSERT_NE(link.Upcoming(2), nullptr);
  EXPECT_EQ(link.Upcoming(2)->kind, CaptureEvent::Kind::Fail);
  EXPECT_EQ(link.Upcoming(4), nullptr) << "past the capture's end";

  // The clock still stands at 35 ms, before either read is due. TakeReads does not wait for due
  // times, so a caller that must keep to them has to check DueUs first.
  link.TakeReads(2);
  EXPECT_EQ(link.LastReadTimeUs(), 50'000);
  EXPECT_EQ(link.Upcoming(0)->kind, CaptureEvent::Kind::Fail);
  // Moves on to 135 ms, past the failure, which is due at 75 ms after the same shift. Once the
  // poll has returned it, it no longer blocks BetweenReads.
  clock.AdvanceMs(100);
  EXPECT_FALSE(link.BetweenReads()) << "a recorded failure waits";
  std::uint32_t q = 0;
  EXPECT_EQ(h->BytesQueued(&q), status::kIoError);
  EXPECT_TRUE(link.BetweenReads());
  EXPECT_EQ(Queued(), 0u) << "the reads taken are not handed out again";

  // The stop is recorded right after the only read, so AtStop holds as soon as that read is taken
  // and the clock has passed it.
  ReplayLink stopped(Parse("gyrovane-capture 1\n0 open A\n0 write T\n1 read H1\n2 stop 1\n"),
                     clock);
  ASSERT_EQ(stopped.Open("A", &h), status::kOk);
  Write("T");
  clock.AdvanceMs(1);
  EXPECT_EQ(ReadAll(), "H1");
  EXPECT_TRUE(stopped.AtStop());
  EXPECT_FALSE(stopped.BetweenReads()) << "the recorded stream has stopped";
}

// The real-time clock's reading survives the file, and a file cut in the middle of a line
// (a recording that was killed) reads as everything before that line.
TEST(CaptureFile, AUtcReadingReadsBack) {
  std::stringstream file;
  WriteCaptureHeader(file, Capture{});
  WriteCaptureEvent(file, {0, CaptureEvent::Kind::Open, {}, "GV1", 0, 0, 0});
  WriteCaptureEvent(file, {20'000, CaptureEvent::Kind::Utc, {}, {}, 0, 0, 1'797'416'462'123'456});
  // The file holds a readable UTC time with all six decimals, so the microseconds .123456 come
  // back exactly. The entry keeps its own capture time, 20,000, beside it, and UtcReading returns
  // the two as a pair.
  EXPECT_NE(file.str().find("\n20000 utc 2026-12-16T10:21:02.123456Z\n"), std::string::npos)
      << file.str();
  const Capture cap = Parse(file.str());
  ASSERT_EQ(cap.events.size(), 2u);
  EXPECT_EQ(cap.events[1].kind, CaptureEvent::Kind::Utc);
  EXPECT_EQ(cap.events[1].utc_us, 1'797'416'462'123'456);
  EXPECT_FALSE(cap.torn);
  VirtualClock clock;
  EXPECT_EQ(ReplayLink(cap, clock).UtcReading(),
            (std::pair<std::int64_t, std::int64_t>{20'000, 1'797'416'462'123'456}));
}

TEST(CaptureFile, ATornLastLineIsLeftOutAndSaidSo) {
  const std::string whole = "gyrovane-capture 1\n0 open GV1\n10000 read H0001\n";
  // The cuts fall inside the event word, inside the bytes and inside the time. The second would
  // parse as a complete read of H00, so only the absent newline can reveal it.
  for (const std::string& torn : {whole + "20000 rea", whole + "20000 read H00", whole + "2"}) {
    const Capture cap = Parse(torn);
    EXPECT_TRUE(cap.torn) << torn;
    ASSERT_EQ(cap.events.size(), 2u) << torn;
    EXPECT_EQ(cap.events[1].bytes, "H0001");
  }
  EXPECT_FALSE(Parse(whole).torn);
}

}  // namespace
}  // namespace gyrovane::capture
