/*
 * Pins down how text converts between UTF-16 and one-byte or UTF-8 strings, bad input included,
 * and how status codes are named.
 */
#include "link/text.h"

#include <gtest/gtest.h>

#include "link/link.h"

namespace gyrovane::link {
namespace {

TEST(Text, AnsiIsOneBytePerCharacter) {
  EXPECT_EQ(ToAnsi(u"T"), "T");
  EXPECT_EQ(ToAnsi(u"P**\u00e9"), std::string("P**\xe9"));
  EXPECT_EQ(ToAnsi(u"\u20ac"), "?");  // not representable in one byte
  EXPECT_EQ(ToAnsi(u"").size(), 0u);
  // The explicit length 3 keeps the trailing NUL in the comparison.
  EXPECT_EQ(FromAnsi(std::string("H\xff\x00", 3)), std::u16string(u"H\u00ff\0", 3));
}

TEST(Text, Utf8RoundTripsAndRepairsBadInput) {
  // Takes one to four UTF-8 bytes per character; the last is a surrogate pair in UTF-16.
  const std::u16string s = u"Gyro \u00e9\u20ac \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(s)), s);
  EXPECT_EQ(FromUtf8("\xc3"), u"\ufffd");
  EXPECT_EQ(FromUtf8("\xed\xa0\x80"), u"\ufffd");  // an encoded surrogate is not a character
}

TEST(Text, StatusNamesCoverKnownAndUnknownCodes) {
  EXPECT_EQ(StatusName(status::kOk), "OK");
  EXPECT_EQ(StatusName(status::kIoError), "I/O error");
  EXPECT_EQ(StatusName(1234), "unknown status");
}

}  // namespace
}  // namespace gyrovane::link
