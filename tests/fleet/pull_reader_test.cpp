// Batches read back in any order and any number of copies give each stream's samples once, in
// number order, with a gap wherever numbers jump and at the seam between streams; the selection
// by time, stream and count keeps what it names.
#include "fleet/pull_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace gyrovane::fleet {
namespace {

// Builds small batches in memory with predictable numbers and times, hands them to Assemble with
// optional stream facts and a selection, and compares the sessions that come back by sample number
// and by gap. Since a sample's time follows from its number and its stream, the expected gaps and
// cut points can be worked out by hand. The last test stands apart and feeds StreamFactsOfLine
// single lines of text. The tests share no changing state, so they can run in any order.
constexpr std::int64_t kStart = 1'734'500'000'000'000;
constexpr std::int64_t kPeriod = 10'000;  // 100 samples a second

// Samples `from`..`to` of stream `session`, skipping `skipped`.
Batch Make(std::uint64_t session, std::uint64_t from, std::uint64_t to,
           std::vector<std::uint64_t> skipped = {}) {
  // Each stream starts 1 ms after the one numbered just below it, so stream 2's sample 1 falls at
  // kStart + 12,000 us, while a long stream 1 is still running. A test that wants its streams
  // apart in time has to shift one.
  Batch b{"SIM00001", session, kStart + static_cast<std::int64_t>(session) * 1000, {}};
  for (std::uint64_t n = from; n <= to; ++n) {
    if (std::find(skipped.begin(), skipped.end(), n) != skipped.end()) continue;
    // The time comes from the number, not from the place in the vector, so skipped numbers leave a
    // hole in time as well: without 4 to 6, sample 7 comes 40,000 us after sample 3.
    const std::int64_t t = b.start_utc_us + static_cast<std::int64_t>(n) * kPeriod;
    b.samples.push_back({n, t, t + 700, {static_cast<std::int32_t>(n), 0, 0, 0, 0, 0, 0}});
  }
  return b;
}

std::vector<std::uint64_t> Numbers(const PulledSession& s) {
  std::vector<std::uint64_t> out;
  for (const auto& x : s.samples) out.push_back(x.number);
  return out;
}

std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  // Both ends are included, as in Make, so Range(1, 8) holds eight numbers.
  for (std::uint64_t n = from; n <= to; ++n) out.push_back(n);
  return out;
}

TEST(FleetPull, OrdersAndDeduplicatesAndMarksGaps) {
  const struct {
    const char* what;
    std::vector<Batch> batches;
    std::vector<std::uint64_t> numbers;
    // A gap is named by the first number after the jump: with 4, 5 and 6 absent, it is {7, 3}.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> gaps;  // before, missing
  } cases[] = {
      {"in order", {Make(1, 1, 4), Make(1, 5, 8)}, Range(1, 8), {}},
      {"stored out of order after a resend",
       {Make(1, 5, 8), Make(1, 9, 12), Make(1, 1, 4)},
       Range(1, 12),
       {}},
      {"a batch stored twice", {Make(1, 1, 4), Make(1, 5, 8), Make(1, 5, 8)}, Range(1, 8), {}},
      {"records lost inside a batch",
       {Make(1, 1, 10, {4, 5, 6})},
       {1, 2, 3, 7, 8, 9, 10},
       {{7, 3}}},
      {"a batch missing between two",
       {Make(1, 1, 4), Make(1, 9, 12)},
       {1, 2, 3, 4, 9, 10, 11, 12},
       {{9, 4}}},
  };
  for (const auto& c : cases) {
    const auto sessions = Assemble(c.batches, {}, {});
    // Ends the test on a wrong count, since the lines below index sessions[0].
    ASSERT_EQ(sessions.size(), 1u) << c.what;
    EXPECT_EQ(Numbers(sessions[0]), c.numbers) << c.what;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> gaps;
    for (const auto& g : sessions[0].gaps) gaps.emplace_back(g.before, g.missing);
    EXPECT_EQ(gaps, c.gaps) << c.what;
  }
}

TEST(FleetPull, StreamsFollowInTheirOrderWithTheSeamAsAGap) {
  // Stream 2 begins well after stream 1's last sample.
  Batch second = Make(2, 1, 5);
  // Puts stream 2's first sample at kStart + 1,762,000 us; stream 1's last, number 50, is at
  // kStart + 501,000 us.
  for (auto& s : second.samples) s.time_us += 1'750'000;
  StreamFacts facts;
  facts.session = 1;
  facts.start_utc_us = kStart;
  facts.rate = 100;  // I100
  facts.source = "simulated";
  // Stream 2 is passed first and only stream 1 has facts, so the checks cover both the ordering
  // and a stream whose facts are unknown.
  const auto sessions = Assemble({second, Make(1, 1, 50)}, {facts}, {});
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].facts.session, 1u);
  EXPECT_TRUE(sessions[0].facts_known);
  EXPECT_EQ(sessions[0].facts.source, "simulated");
  EXPECT_FALSE(sessions[1].facts_known);
  EXPECT_TRUE(sessions[0].gaps.empty());
  ASSERT_EQ(sessions[1].gaps.size(), 1u);
  EXPECT_EQ(sessions[1].gaps[0].before, 1u);
  // As many samples as the rate gives between the two, less the one that ends the seam.
  const auto& last = sessions[0].samples.back();
  const auto& next = sessions[1].samples.front();
  // Here 1,261,000 us / 10,000 us gives 126 whole periods, less one makes 125 missing.
  EXPECT_EQ(sessions[1].gaps[0].missing,
            static_cast<std::uint32_t>((next.time_us - last.time_us) / kPeriod - 1));
}

TEST(FleetPull, SelectsBySessionSinceAndCount) {
  const std::vector<Batch> batches = {Make(1, 1, 20), Make(2, 1, 20)};
  {
    Selection only_two;
    only_two.session = 2;
    const auto s = Assemble(batches, {}, only_two);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].facts.session, 2u);
    EXPECT_TRUE(s[0].gaps.empty());  // no seam without the stream before it
  }
  {
    Selection since;
    since.since_utc_us = batches[0].samples[9].time_us;  // stream 1's sample 10
    // The bound itself is kept, so sample 10 comes first, and numbers 1 to 9, cut by the
    // selection, are not reported as a gap.
    const auto s = Assemble({batches[0]}, {}, since);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(Numbers(s[0]), Range(10, 20));
    EXPECT_TRUE(s[0].gaps.empty());
  }
  {
    Selection first25;
    // The count runs across streams in stream order, although the two interleave in time: all 20
    // samples of stream 1, then 5 of stream 2.
    first25.count = 25;
    const auto s = Assemble(batches, {}, first25);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(Numbers(s[0]), Range(1, 20));
    EXPECT_EQ(Numbers(s[1]), Range(1, 5));
  }
}

TEST(FleetPull, ReadsAStreamsStartFromItsEventLine) {
  const auto facts = StreamFactsOfLine(
      R"({"class":"STREAM","event":"start","serial":"S","session":17,"start_utc_us":5,)"
      R"("source":"tty","simulated":false,"settings":{"gain":2,"filter":1,"rate":100},)"
      R"("calibration":[["ZERO_GYRO_X",12]]})");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session, 17u);
  EXPECT_EQ(facts->start_utc_us, 5);
  EXPECT_EQ(facts->gain, 2);
  EXPECT_EQ(facts->rate, 100);
  ASSERT_EQ(facts->calibration.size(), 1u);
  EXPECT_EQ(facts->calibration[0].second, 12);
  // The class matches here and only the event differs; such a line gives an empty result, as does
  // text that is not JSON.
  EXPECT_FALSE(StreamFactsOfLine(R"({"class":"STREAM","event":"end","session":17})"));
  EXPECT_FALSE(StreamFactsOfLine("not json"));
}

}  // namespace
}  // namespace gyrovane::fleet
