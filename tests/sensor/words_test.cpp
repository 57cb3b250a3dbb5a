// The control's numbers in words, and the settings and durations people type.
#include "sensor/words.h"

#include <gtest/gtest.h>

#include "timing/durations.h"

namespace gyrovane::sensor {
namespace {

TEST(Words, EveryKindOfErrorNumber) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {11, "11: the sensor stopped sending for one second"},
      {12, "12: receive buffer above 4095 characters"},
      {13, "13: the sensor did not answer within 2 seconds"},
      {100, "100: sensor error 0"},
      {105, "105: sensor error 5"},
      {4, "4: link: I/O error"},
      {2, "2: link: device not found"},
      {18, "18: link: other error"},
      {99, "99: link: unknown status"},
  };
  for (const auto& [number, words] : cases) EXPECT_EQ(ErrorInWords(number), words);
}

TEST(Words, SettingsReadBackAsTheyAreWritten) {
  EXPECT_EQ(SettingsInWords(4, 2, 3), "gain G8 (x8), filter F2, output rate I100 = 100 records/s");
  EXPECT_EQ(SettingsInWords(7, 3, 2),
            "gain G20 (x20), filter F3, output rate I166 = 166 records/s");
  // What a sensor might report outside the enumerations is shown, not hidden.
  EXPECT_EQ(SettingsInWords(9, -1, 12), "gain G? (9), filter F? (-1), output rate I? (12)");
  for (const protocol::Setting* s : protocol::kSettings) {
    for (std::int32_t v = 0; v <= s->max(); ++v) EXPECT_EQ(ParseSetting(*s, SettingName(*s, v)), v);
  }
}

TEST(Words, SettingsAsTyped) {
  EXPECT_EQ(ParseSetting(protocol::kGain, "g16"), 6);
  EXPECT_EQ(ParseSetting(protocol::kGain, "7"), 7);
  EXPECT_EQ(ParseSetting(protocol::kRate, "i1"), 9);
  for (const char* bad : {"", "G3", "8", "-1", "G", "4x", " 4", "G8 "}) {
    EXPECT_EQ(ParseSetting(protocol::kGain, bad), std::nullopt) << bad;
  }
  for (const char* bad : {"", "I3", "10", "-1", "I", "I1000", "100"}) {
    EXPECT_EQ(ParseSetting(protocol::kRate, bad), std::nullopt) << bad;
  }
}

TEST(Words, Durations) {
  EXPECT_EQ(timing::ParseDurationUs("3"), 3'000'000);
  EXPECT_EQ(timing::ParseDurationUs("1.5s"), 1'500'000);
  EXPECT_EQ(timing::ParseDurationUs("250ms"), 250'000);
  EXPECT_EQ(timing::ParseDurationUs("2m"), 120'000'000);
  EXPECT_EQ(timing::ParseDurationUs("2h"), 7'200'000'000);
  for (const char* bad : {"", "s", "ms", "soon", "-1s", "1d", "1e400", "nan", "2 s"}) {
    EXPECT_EQ(timing::ParseDurationUs(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace gyrovane::sensor
