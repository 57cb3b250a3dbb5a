// A batch survives its trip through the bytes whatever its shape, and the reader refuses what is
// not a batch with words that say why, rather than reading garbage into samples.
#include "fleet/batch_payload.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fleet/subjects.h"

namespace gyrovane::fleet {
namespace {

// The values mix signs and differ with `base`, so a lost sign or two swapped fields shows up in
// the comparison.
sensor::StampedSample Sample(std::uint64_t number, std::int64_t time_us, std::int64_t arrival_us,
                             std::int32_t base) {
  return {number, time_us, arrival_us, {base, -base, base + 1, 8192, -8192, 16384, -40}};
}

// `what` labels the case in failure messages; `batch` is both the input and the expected result.
struct RoundTrip {
  const char* what;
  Batch batch;
};

TEST(FleetPayload, RoundTripsEveryShape) {
  constexpr std::int64_t kUtc = 1'734'500'000'000'000;  // December 2024, in microseconds
  // The extreme case sits at the edge of 32-bit offsets. Its numbers 1 and 2^32 lie 4294967295
  // apart, the most an unsigned 32-bit offset holds, and its times span 2000001000 us, just under
  // 2^31. The serial of 255 characters is the longest accepted; 256 is refused further down.
  const RoundTrip cases[] = {
      {"one sample", {"A1B2C3D4", 1, kUtc, {Sample(1, kUtc + 10, kUtc + 700, 5)}}},
      {"a run of consecutive samples",
       {"SIM00001",
        1734500000000123,
        kUtc,
        {Sample(100, kUtc + 64'000, kUtc + 64'700, 1), Sample(101, kUtc + 64'640, kUtc + 65'100, 2),
         Sample(102, kUtc + 65'280, kUtc + 65'100, 3)}}},
      {"a gap inside the batch: numbers jump",
       {"SIM00002", 7, kUtc, {Sample(5, kUtc, kUtc, 0), Sample(9, kUtc + 2'560, kUtc + 3'000, 0)}}},
      {"extreme values and times before the stream's start",
       {"X",
        ~std::uint64_t{0},
        -5,
        {{1, -1'000, -2'000, {INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN, INT32_MAX}},
         {(std::uint64_t{1} << 32), 2'000'000'000, -2'000'000, {}}}}},
      {"the longest serial", {std::string(255, 'S'), 3, kUtc, {Sample(1, kUtc, kUtc, 9)}}},
  };
  for (const RoundTrip& c : cases) {
    const std::string bytes = EncodeBatch(c.batch);
    // There is no padding or separator: the size follows from the serial's length and the row
    // count alone.
    EXPECT_EQ(bytes.size(),
              kBatchHeaderBytes + c.batch.serial.size() + c.batch.samples.size() * kBatchRowBytes)
        << c.what;
    std::string error;
    const std::optional<Batch> back = DecodeBatch(bytes, &error);
    // An assertion that ends the test, because the next line dereferences `back`.
    ASSERT_TRUE(back) << c.what << ": " << error;
    EXPECT_EQ(*back, c.batch) << c.what;
  }
}

TEST(FleetPayload, TheLayoutIsLittleEndianAsDocumented) {
  // Each byte of the session differs, so any wrong byte order shows. The two-letter serial puts
  // the first row at byte 52 + 2 = 54.
  const Batch batch{"AB", 0x0102030405060708, 0, {Sample(0x1122, 0, 0, 0x01020304)}};
  const std::string bytes = EncodeBatch(batch);
  EXPECT_EQ(bytes.substr(0, 4), "GYVB");
  EXPECT_EQ(bytes[4], 1);                                 // version
  EXPECT_EQ(bytes[5], 2);                                 // serial's length
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0x08);  // session, low byte first
  EXPECT_EQ(static_cast<unsigned char>(bytes[15]), 0x01);
  // The header carries the first sample's number in full; rows carry only their distance from it.
  EXPECT_EQ(static_cast<unsigned char>(bytes[24]), 0x22);  // first sample's number
  EXPECT_EQ(static_cast<unsigned char>(bytes[25]), 0x11);
  // The literal pins the size, which the tests written with the constant would not notice
  // changing.
  EXPECT_EQ(kBatchHeaderBytes, 52u);
  EXPECT_EQ(bytes.substr(52, 2), "AB");
  // The row: number offset 0, time and arrival offsets 0, then gyro x.
  EXPECT_EQ(static_cast<unsigned char>(bytes[54 + 12]), 0x04);
  // Three offsets fill the row's first 12 bytes, so gyro x takes bytes 66 to 69, high byte last.
  EXPECT_EQ(static_cast<unsigned char>(bytes[54 + 15]), 0x01);
}

TEST(FleetPayload, RefusesWhatIsNotABatch) {
  // Each damaged copy below changes one thing in this batch, so a refusal can be traced to that
  // change.
  const std::string good =
      EncodeBatch({"SIM00001", 1, 0, {Sample(1, 0, 0, 1), Sample(2, 1, 1, 2)}});
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  std::string later_version = good;
  later_version[4] = 2;
  std::string zero_rows = good;
  // Bytes 32 to 35 hold the row count; the two rows themselves stay in place.
  for (int i = 32; i < 36; ++i) zero_rows[static_cast<std::size_t>(i)] = 0;
  std::string out_of_order = good;
  // The offset was 2 - 1 = 1. At 0 the second row repeats the first one's number, so numbers must
  // strictly rise: a duplicate is refused too.
  out_of_order[kBatchHeaderBytes + 8 + kBatchRowBytes] = 0;  // second row's number offset: 0
  // `words` is only a part of the expected message. The JSON line has 19 bytes, so its length is
  // refused before its magic is looked at.
  const struct {
    const char* what;
    std::string bytes;
    const char* words;
  } cases[] = {
      {"empty", "", "shorter than a batch's header"},
      {"a JSON line", R"({"class":"SAMPLES"})", "shorter than a batch's header"},
      {"another magic", wrong_magic, "not a batch of samples"},
      {"a later layout", later_version, "layout version 2"},
      {"cut short", good.substr(0, good.size() - 1), "should be"},
      {"a byte too many", good + "x", "should be"},
      {"no rows", zero_rows, "of 0 rows"},
      {"rows out of order", out_of_order, "out of number order at row 1"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(DecodeBatch(c.bytes, &error)) << c.what;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.what << ": " << error;
  }
}

TEST(FleetPayload, EncodingRefusesBatchesItCannotHold) {
  // Without samples there is no first number for the header.
  EXPECT_THROW(EncodeBatch({"S", 1, 0, {}}), std::invalid_argument);
  EXPECT_THROW(EncodeBatch({std::string(256, 'S'), 1, 0, {Sample(1, 0, 0, 0)}}),
               std::invalid_argument);
  // The second number lies below the first, so its offset would be -1.
  EXPECT_THROW(EncodeBatch({"S", 1, 0, {Sample(2, 0, 0, 0), Sample(1, 0, 0, 0)}}),
               std::invalid_argument);
  // Only the second sample's time is out of range: 2^32 us, about 71.6 minutes after the first, is
  // more than 32 bits hold.
  EXPECT_THROW(
      EncodeBatch({"S", 1, 0, {Sample(1, 0, 0, 0), Sample(2, std::int64_t{1} << 32, 0, 0)}}),
      std::invalid_argument);
}

TEST(FleetSubjects, NamesFollowThePrefix) {
  // Dots separate the tokens of a NATS subject, so those in a host name become underscores to keep
  // it one token.
  EXPECT_EQ(DefaultPrefix("rig-7.lab.example"), "gyrovane.rig-7_lab_example");
  EXPECT_EQ(DefaultPrefix(""), "gyrovane.localhost");
  EXPECT_EQ(SamplesSubject("gyrovane.site1", "A1B2"), "gyrovane.site1.A1B2.samples");
  EXPECT_EQ(EventsSubject("gyrovane.site1", "A1B2"), "gyrovane.site1.A1B2.events");
  // The serial is the token before the last; a subject of one token has none and gives an empty
  // string.
  EXPECT_EQ(SerialOfSubject("gyrovane.site1.A1B2.samples"), "A1B2");
  EXPECT_EQ(SerialOfSubject("samples"), "");
  // Only the prefix's first token names the stream, in capitals, so prefixes that share it share a
  // stream.
  EXPECT_EQ(StreamName("gyrovane.site1"), "GYROVANE");
  EXPECT_EQ(StreamName("lab-x.a.b"), "LAB-X");
  EXPECT_EQ(StreamSubjects("lab-x.a.b"), "lab-x.>");
  EXPECT_EQ(BatchId("A1B2", 17, 4001), "A1B2.17.4001");
  // The `e` keeps an event's id apart from a batch's with the same serial and numbers.
  EXPECT_EQ(EventId("A1B2", 99, 3), "A1B2.e.99.3");
  const struct {
    const char* prefix;
    bool good;
  } prefixes[] = {{"gyrovane.site1", true}, {"a", true},    {"", false},
                  {"a..b", false},          {".a", false},  {"a.", false},
                  {"a b", false},           {"a.*", false}, {"a.>", false}};
  // An empty answer means the prefix is usable. Empty tokens, spaces and the wildcards `*` and `>`
  // are refused.
  for (const auto& p : prefixes) EXPECT_EQ(PrefixProblem(p.prefix).empty(), p.good) << p.prefix;
}

}  // namespace
}  // namespace gyrovane::fleet
