// The control's numbers in words, and the settings and durations people type.
#include "sensor/words.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "timing/durations.h"

namespace gyrovane::sensor {
namespace {

// Sentences are compared whole, so a change of wording in ErrorInWords has to be made here too.
// From 100 up the number is the sensor's own error plus 100: 105 reads as its error 5. 99 lies
// just below that range and is still worded as a link status.
TEST(Words, EveryKindOfErrorNumberSaysWhatItMeansAndKeepsItsNumber) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {11, "the sensor stopped sending for one second (error 11)"},
      {12, "the receive buffer held more than 4095 characters (error 12)"},
      {13, "the sensor did not answer within 2 seconds (error 13)"},
      {100, "the sensor reported its error 0 (error 100)"},
      {105, "the sensor reported its error 5 (error 105)"},
      // A pulled cable shows as a failed read: a lost sensor, not only a status.
      {4, "the sensor was unplugged or its link failed (error 4: I/O error)"},
      {2, "the sensor was not found (error 2: device not found)"},
      {3, "the link to the sensor was not open (error 3: device not opened)"},
      {18, "the link to the sensor failed (error 18: other error)"},
      {99, "the link to the sensor failed (error 99: unknown status)"},
  };
  for (const auto& [number, words] : cases) EXPECT_EQ(ErrorInWords(number), words);
}

// The arguments are codes in the order gain, filter, rate, not the figures in the names: gain code
// 4 is G8, rate code 3 is I100.
TEST(Words, SettingsReadBackAsTheyAreWritten) {
  EXPECT_EQ(SettingsInWords(4, 2, 3), "gain G8 (x8), filter F2, output rate I100 = 100 records/s");
  EXPECT_EQ(SettingsInWords(7, 3, 2),
            "gain G20 (x20), filter F3, output rate I166 = 166 records/s");
  // What a sensor might report outside the enumerations is shown, not hidden.
  EXPECT_EQ(SettingsInWords(9, -1, 12), "gain G? (9), filter F? (-1), output rate I? (12)");
  // Each code is turned into its name and parsed back to itself. The bound is inclusive because
  // max() is a valid code too, 7 (G20) for the gain.
  for (const protocol::Setting* s : protocol::kSettings) {
    for (std::int32_t v = 0; v <= s->max(); ++v) EXPECT_EQ(ParseSetting(*s, SettingName(*s, v)), v);
  }
}

TEST(Words, SettingsAsTyped) {
  struct Case {
    const protocol::Setting* setting;
    const char* text;
    // The code expected, or empty where the text must be refused.
    std::optional<std::int32_t> value;
  };
  // Figures and codes overlap, and the rows fix which one wins. A gain typed as 2 is G2, whose
  // code is 1; taken as a code it would be G4. 7 is a valid gain code but no gain's figure, so it
  // is refused.
  const Case cases[] = {
      // Names, in any case.
      {&protocol::kGain, "g16", G16},
      {&protocol::kRate, "i1", I1},
      // A plain number is the figure the name carries, never the position in the table.
      {&protocol::kGain, "8", G8},
      {&protocol::kGain, "2", G2},
      {&protocol::kGain, "1", G1},
      {&protocol::kGain, "20", G20},
      {&protocol::kFilter, "2", F2},
      {&protocol::kFilter, "0", F0},
      {&protocol::kRate, "1", I1},
      {&protocol::kRate, "5", I5},
      {&protocol::kRate, "100", I100},
      {&protocol::kRate, "500", I500},
      {&protocol::kRate, "166", I166},
      // The protocol's code only in its explicit form.
      {&protocol::kGain, "code:4", G8},
      {&protocol::kGain, "CODE:0", G1},
      {&protocol::kRate, "code:1", I250},
      {&protocol::kFilter, "code:3", F3},
      // Figures no name carries, codes outside the table, and anything else.
      {&protocol::kGain, "3", std::nullopt},
      {&protocol::kGain, "7", std::nullopt},
      {&protocol::kGain, "code:8", std::nullopt},
      {&protocol::kGain, "code:", std::nullopt},
      {&protocol::kGain, "code:-1", std::nullopt},
      {&protocol::kGain, "code: 4", std::nullopt},
      {&protocol::kGain, "code:G8", std::nullopt},
      {&protocol::kGain, "", std::nullopt},
      {&protocol::kGain, "G3", std::nullopt},
      {&protocol::kGain, "-1", std::nullopt},
      {&protocol::kGain, "G", std::nullopt},
      {&protocol::kGain, "4x", std::nullopt},
      {&protocol::kGain, " 8", std::nullopt},
      {&protocol::kGain, "G8 ", std::nullopt},
      {&protocol::kFilter, "4", std::nullopt},
      {&protocol::kRate, "I3", std::nullopt},
      {&protocol::kRate, "10", I10},
      {&protocol::kRate, "167", std::nullopt},
      {&protocol::kRate, "1000", std::nullopt},
      {&protocol::kRate, "-1", std::nullopt},
      {&protocol::kRate, "I", std::nullopt},
      {&protocol::kRate, "I1000", std::nullopt},
      {&protocol::kRate, "code:10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSetting(*c.setting, c.text), c.value) << c.setting->what << " " << c.text;
  }
}

TEST(Words, EveryFormOfASettingIsNamedInItsHelp) {
  EXPECT_EQ(SettingAccepted(protocol::kGain),
            "G1 G2 G4 G5 G8 G10 G16 G20, the figure alone (8 for G8) or the protocol's code as "
            "code:0-7 (code:4 for G8)");
  // The examples each text gives are read back as it says.
  for (const protocol::Setting* s : protocol::kSettings) {
    // The middle of the table, which has to match the example the help text gives: for the gain (7
    // + 1) / 2 = 4, the G8 named above.
    const std::int32_t example = (s->max() + 1) / 2;
    // Dropping the first character leaves the bare figure, G8 becoming 8, which relies on names
    // having a one-letter prefix.
    EXPECT_EQ(ParseSetting(*s, s->Name(example).substr(1)), example) << s->what;
    EXPECT_EQ(ParseSetting(*s, fmt::format("code:{}", example)), example) << s->what;
  }
}

// A bare number counts as seconds, m is minutes and ms milliseconds, and the result is in
// microseconds. Two hours come to 7.2 billion, more than 32 bits hold.
TEST(Words, Durations) {
  EXPECT_EQ(timing::ParseDurationUs("3"), 3'000'000);
  EXPECT_EQ(timing::ParseDurationUs("1.5s"), 1'500'000);
  EXPECT_EQ(timing::ParseDurationUs("250ms"), 250'000);
  EXPECT_EQ(timing::ParseDurationUs("2m"), 120'000'000);
  EXPECT_EQ(timing::ParseDurationUs("2h"), 7'200'000'000);
  // A unit needs a number directly before it, without a space. 1e400 is beyond the range of a
  // double, and nan is no length of time.
  for (const char* bad : {"", "s", "ms", "soon", "-1s", "1d", "1e400", "nan", "2 s"}) {
    EXPECT_EQ(timing::ParseDurationUs(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace gyrovane::sensor
