#include "control/records.h"

#include <gtest/gtest.h>

#include <string>

namespace gyrovane::records {
namespace {

struct FieldCase {
  const char* field;
  std::int16_t value;
};

class FieldDecoding : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldDecoding, ReadsLeadingHexRunAsTwosComplement) {
  EXPECT_EQ(DecodeField(GetParam().field), GetParam().value) << GetParam().field;
}

// The same field at each of a data record's seven places, among fields of digits: a record of
// digits alone is decoded sixteen characters at a time, and any other character sends the
// whole record to the field rule.
TEST_P(FieldDecoding, ReadsTheSameInEveryPlaceOfADataRecord) {
  const std::string field = GetParam().field;
  if (field.size() != kFieldWidth) GTEST_SKIP() << "a data record's fields are four characters";
  for (std::size_t place = 0; place < 7; ++place) {
    std::string rec = "H";
    for (std::size_t i = 0; i < 7; ++i) rec += i == place ? field : std::string("9aB0");
    const Sample s = DecodeData(rec);
    const std::int32_t got[7] = {s.gyro_x,  s.gyro_y,  s.gyro_z, s.accel_x,
                                 s.accel_y, s.accel_z, s.temp};
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(got[i], i == place ? GetParam().value : -0x6550) << rec << " field " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FieldDecoding,
    ::testing::Values(FieldCase{"0000", 0}, FieldCase{"0001", 1}, FieldCase{"7FFF", 32767},
                      FieldCase{"8000", -32768}, FieldCase{"FFFF", -1}, FieldCase{"0FFF", 4095},
                      FieldCase{"00FF", 255}, FieldCase{"12G4", 18}, FieldCase{"G123", 0},
                      FieldCase{"ffff", -1}, FieldCase{"7fFe", 32766}, FieldCase{"1 23", 1},
                      FieldCase{"\t123", 0}, FieldCase{"12\n4", 0x12}, FieldCase{"-001", 0},
                      FieldCase{"ABC", 0xABC},
                      // just outside the digits and letters, and high bytes
                      FieldCase{"/123", 0}, FieldCase{"1:23", 1}, FieldCase{"12@4", 0x12},
                      FieldCase{"123`", 0x123}, FieldCase{"123g", 0x123},
                      FieldCase{"\xB0"
                                "123",
                                0},
                      FieldCase{"1\xE1"
                                "23",
                                1},
                      FieldCase{"aBcD", -0x5433}));

TEST(Records, DecodesTheDataRecordOfTheExample) {
  const std::string rec = "H00010002FFFF80007FFF000000FF";
  ASSERT_EQ(rec.size(), kDataLength);
  EXPECT_EQ(DecodeData(rec), (Sample{1, 2, -1, -32768, 32767, 0, 255}));
}

TEST(Records, SettingsFieldsLandAtFourNMinusTwo) {
  std::string rec = "S";
  for (int n = 1; n <= 27; ++n) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04X", n * 3);
    rec += buf;
  }
  ASSERT_EQ(rec.size(), kSettingsLength);
  const Settings s = DecodeSettings(rec);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(s.calibration[i], (i + 1) * 3) << i;
  EXPECT_EQ(s.interleave, 75);
  EXPECT_EQ(s.filter, 78);
  EXPECT_EQ(s.gain, 81);
}

TEST(Records, ErrorCodeIsSignedAndTheTailIsIgnored) {
  EXPECT_EQ(DecodeErrorCode("?0005zzzzzzzzzzzzzzzzzzzzzzzz"), 5);
  EXPECT_EQ(DecodeErrorCode("?FFFF000000000000000000000000"), -1);
}

TEST(Records, EncodersRoundTrip) {
  const Sample s{-5, 0, 32767, -32768, 1, -1, 2500};
  const auto d = EncodeData(s);
  EXPECT_EQ(DecodeData({d.data(), d.size()}), s);
  Settings set{};
  for (int i = 0; i < 24; ++i) set.calibration[i] = i * 1000 - 9000;
  set.interleave = 9;
  set.filter = 3;
  set.gain = 7;
  const auto e = EncodeSettings(set);
  EXPECT_EQ(DecodeSettings({e.data(), e.size()}), set);
  const auto err = EncodeError(-2);
  EXPECT_EQ(DecodeErrorCode({err.data(), err.size()}), -2);
}

struct FrameCase {
  std::string buffer;
  Front front;
  std::size_t length;
};

class Framing_ : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Framing_, ClassifiesTheFront) {
  const Framing f = Classify(GetParam().buffer);
  EXPECT_EQ(f.front, GetParam().front);
  EXPECT_EQ(f.length, GetParam().length);
}

const std::string kData = "H00010002FFFF80007FFF000000FF";
const std::string kErr = "?0005000000000000000000000000";
const std::string kSettings = "S" + std::string(108, '0');

INSTANTIATE_TEST_SUITE_P(
    Table, Framing_,
    ::testing::Values(FrameCase{"", Front::NeedMore, 0},
                      FrameCase{kData.substr(0, 28), Front::NeedMore, 0},
                      FrameCase{kData, Front::Data, 29}, FrameCase{kErr, Front::Error, 29},
                      FrameCase{kSettings.substr(0, 108) + kData, Front::Settings, 109},
                      FrameCase{kSettings.substr(0, 108), Front::NeedMore, 0},
                      FrameCase{kSettings, Front::Settings, 109},
                      // stray characters in front of a record are skipped in one step
                      FrameCase{"xyz" + kData, Front::Skip, 3},
                      FrameCase{"ab" + kErr, Front::Skip, 2},
                      FrameCase{"q" + kSettings, Front::Skip, 1},
                      // the nearest type character wins, whichever is looked for first
                      FrameCase{"zz" + kErr + kData, Front::Skip, 2},
                      FrameCase{"zz" + kSettings + kData + kErr, Front::Skip, 2},
                      // lower-case letters are not record types
                      FrameCase{"hs" + std::string(30, '0'), Front::Skip, 32},
                      // no type character at all: everything goes
                      FrameCase{std::string(40, '7'), Front::Skip, 40},
                      // fewer than 29 characters are never examined, stray or not
                      FrameCase{"xxxH", Front::NeedMore, 0}));

// What a read left of a record it cut in two: a data record's start counts, anything else not.
TEST(Records, PartialDataBytesCountOnlyTheStartOfADataRecord) {
  EXPECT_EQ(PartialDataBytes(""), 0u);
  EXPECT_EQ(PartialDataBytes("H"), 1u);
  EXPECT_EQ(PartialDataBytes("H00770AA"), 8u);
  EXPECT_EQ(PartialDataBytes("S0000"), 0u);  // a settings record says nothing of sample times
  EXPECT_EQ(PartialDataBytes("?00"), 0u);
  EXPECT_EQ(PartialDataBytes("xH00"), 0u);  // stray bytes first: not a record's start
}

}  // namespace
}  // namespace gyrovane::records
