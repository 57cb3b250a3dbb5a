/*
 * Tests how text from a request becomes a typed value or an error, and how tokens are made and
 * compared. CheckView and CheckSetting return a Checked, which holds a value when the text is
 * accepted and an error to show when it is not. The tests mostly walk tables of accepted and
 * refused inputs, and a failure prints the input concerned. They share no state, so their order
 * does not matter.
 */
#include "serve/request_checks.h"

#include <gtest/gtest.h>

#include <set>

namespace gyrovane::serve {
namespace {

TEST(Token, IsNewEachTimeAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = NewToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // A set drops duplicates, so 20 entries after 20 calls mean no token came twice.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Token, MatchesOnlyItself) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool ok;
  };
  // Each refused row differs in one way: empty, last letter in upper case, first digit changed,
  // one character short, one too long. A matching prefix is therefore not enough.
  for (const Case& c : std::vector<Case>{{token, true},
                                         {"", false},
                                         {"0123456789abcdef0123456789abcdeF", false},
                                         {"1123456789abcdef0123456789abcdef", false},
                                         {token.substr(0, 31), false},
                                         {token + "0", false}}) {
    EXPECT_EQ(TokenMatches(token, c.given), c.ok) << c.given;
  }
  // A server without a token refuses everything, the empty token too.
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST(View, TakesPlotWidthsAndWindowsInRange) {
  struct Case {
    const char* width;
    const char* window;
    bool ok;
  };
  // The accepted rows include both ends of each range, 50 to 8192 pixels and 5 to 600 seconds.
  // Width must be a whole number, while the window may be a decimal: 2.5e2 reads as 250. A nan
  // compares false with both limits, so it needs its own row.
  for (const Case& c : std::vector<Case>{{"800", "10", true},
                                         {"50", "5", true},
                                         {"8192", "600", true},
                                         {"1200", "2.5e2", true},
                                         {"49", "10", false},
                                         {"8193", "10", false},
                                         {"800.5", "10", false},
                                         {"", "10", false},
                                         {"800", "4.9", false},
                                         {"800", "601", false},
                                         {"800", "nan", false},
                                         {"800", "inf", false},
                                         {"800", "10s", false},
                                         {"-800", "10", false}}) {
    const Checked<View> v = CheckView(c.width, c.window);
    EXPECT_EQ(v.value.has_value(), c.ok) << c.width << " " << c.window;
    EXPECT_EQ(v.error.empty(), c.ok) << v.error;
  }
  const Checked<View> v = CheckView("640", "30");
  ASSERT_TRUE(v.value);
  EXPECT_EQ(v.value->width_px, 640);
  EXPECT_DOUBLE_EQ(v.value->window_s, 30);
}

TEST(Setting, TakesNamesAndValuesAsTheCommandLineDoes) {
  struct Case {
    const protocol::Setting* setting;
    const char* text;
    std::optional<std::int32_t> value;
  };
  // The value is the setting's code, not the number in its name: G8, g8 and 8 all give 4. A bare 7
  // names no gain, but code:7 passes the code itself.
  for (const Case& c : std::vector<Case>{{&protocol::kGain, "G8", 4},
                                         {&protocol::kGain, "g8", 4},
                                         {&protocol::kGain, "8", 4},
                                         {&protocol::kGain, "7", std::nullopt},
                                         {&protocol::kGain, "code:7", 7},
                                         {&protocol::kGain, "G3", std::nullopt},
                                         {&protocol::kFilter, "F2", 2},
                                         {&protocol::kFilter, "", std::nullopt},
                                         {&protocol::kRate, "I500", 0},
                                         {&protocol::kRate, "I1", 9},
                                         {&protocol::kRate, "I100; drop", std::nullopt}}) {
    const Checked<std::int32_t> v = CheckSetting(*c.setting, c.text);
    EXPECT_EQ(v.value, c.value) << c.text;
    // A refusal must say which setting it concerns.
    if (!c.value) {
      EXPECT_NE(v.error.find(c.setting->what), std::string::npos) << v.error;
    }
  }
}

}  // namespace
}  // namespace gyrovane::serve
