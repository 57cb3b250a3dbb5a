// UTC times as ISO 8601 text: each written time reads back, across leap days, centuries and 1970.
#include "timing/utc_time.h"

#include <gtest/gtest.h>

namespace gyrovane::timing {
namespace {

struct UtcCase {
  std::int64_t utc_us;
  const char* text;
};

class UtcText : public ::testing::TestWithParam<UtcCase> {};

// Both directions are compared with the same text, so the table has to spell out all six fraction
// digits that FormatUtc writes.
TEST_P(UtcText, IsWrittenAndReadBack) {
  EXPECT_EQ(FormatUtc(GetParam().utc_us), GetParam().text);
  EXPECT_EQ(ParseUtc(GetParam().text), GetParam().utc_us);
}

// The value -1 must round down into 1969 rather than towards zero, and 10'000 us needs its leading
// zero as .010000. The 2100 case is the last microsecond before 1 March, as that century year has
// no 29 February.
INSTANTIATE_TEST_SUITE_P(
    Times, UtcText,
    ::testing::Values(UtcCase{0, "1970-01-01T00:00:00.000000Z"},
                      UtcCase{-1, "1969-12-31T23:59:59.999999Z"},
                      UtcCase{946'684'800'010'000, "2000-01-01T00:00:00.010000Z"},
                      UtcCase{951'782'400'000'001, "2000-02-29T00:00:00.000001Z"},
                      UtcCase{4'107'542'399'999'999, "2100-02-28T23:59:59.999999Z"},
                      UtcCase{1'797'416'462'123'456, "2026-12-16T10:21:02.123456Z"}));

TEST(UtcText, ShorterFractionsReadAndAnythingElseIsRefused) {
  EXPECT_EQ(ParseUtc("2026-12-16T10:21:02Z"), 1'797'416'462'000'000);
  // Fraction digits count by their place: .5 is 500'000 us, not 5.
  EXPECT_EQ(ParseUtc("2026-12-16T10:21:02.5Z"), 1'797'416'462'500'000);
  // Mostly one flaw each, such as a missing Z, a point without digits, month 13 or a seventh
  // fraction digit.
  for (const char* bad : {"", "2026-12-16", "2026-12-16T10:21:02", "2026-12-16T10:21:02.Z",
                          "2026-13-16T10:21:02Z", "2026-12-16 10:21:02Z", "2026-12-16T10:21:02+01",
                          "2026-12-16T10:21:02.1234567Z", "2026-12-16T25:21:02Z"}) {
    EXPECT_EQ(ParseUtc(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace gyrovane::timing
