// "Did you mean": typing slips find the name, and unrelated words find nothing.
#include "cli/suggestion.h"

#include <gtest/gtest.h>

#include "cli/help_format.h"

namespace gyrovane::cli {
namespace {

const std::vector<std::string> kCommands = {"list",   "info", "stream", "params", "record",
                                            "replay", "plot", "about",  "help"};
const std::vector<std::string> kOptions = {"--count", "--output", "--duration", "--format",
                                           "--rate",  "--gain",   "--filter",   "-o"};

TEST(Suggestion, TypingSlipsAndAbbreviationsFindTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"strem", "stream"},    // a letter left out
      {"streamm", "stream"},  // one added
      {"lisr", "list"},       // one changed
      {"plto", "plot"},       // two swapped
      {"STREAM", "stream"},   // another case
      {"--cout", "--count"},  // options too
      {"--durration", "--duration"},
      {"--outptu", "--output"},
      {"--dur", "--duration"},  // the only name it begins
      {"par", "params"},
  };
  for (const auto& [typed, meant] : cases) {
    const auto& names = typed[0] == '-' ? kOptions : kCommands;
    EXPECT_EQ(ClosestName(typed, names), meant) << typed;
  }
}

TEST(Suggestion, NothingCloseOrTwoEquallyCloseFindNothing) {
  for (const char* typed : {"fly", "x", "", "--bogus", "re", "--", "replot", "-v"}) {
    const auto& names = typed[0] == '-' ? kOptions : kCommands;
    EXPECT_EQ(ClosestName(typed, names), std::nullopt) << typed;
  }
}

TEST(HelpWrap, LongTextsWrapAtWordsAndListEntriesHangUnderTheirText) {
  EXPECT_EQ(Wrap("one two three four", 4, 2, 14), "one two\n  three four");
  // A word longer than the line stays whole.
  EXPECT_EQ(Wrap("abcdefghijklmnop q", 0, 0, 10), "abcdefghijklmnop\nq");
  // A newline starts an indented line; a list entry's continuation aligns with its text.
  EXPECT_EQ(Wrap("codes:\n  0  all is well here\n  1  not", 0, 4, 20),
            "codes:\n      0  all is well\n         here\n      1  not");
}

}  // namespace
}  // namespace gyrovane::cli
