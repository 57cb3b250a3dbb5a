// The command line as a user meets it: the built binary, a table of command lines with their
// exit codes and the first lines they print, and the help pages of every command.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

// Runs the built tool once for each table row and compares its exit code and printed text with
// what the row expects. The rows are plain structs that the parameterized suites hand to their
// test bodies through GetParam, and the PrintTo functions turn a row into readable text for
// failure messages. Each test makes its own scratch directory and passes it to RunTool along with
// the arguments. FirstLine cuts a stream at its first newline; text without a newline comes back
// whole, because npos as a length means the rest of the string.
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Both streams are checked for every row, so a row that expects text on one of them also states
// what the other holds.
struct LineCase {
  std::vector<std::string> args;  // "{dir}" in one stands for an empty scratch directory
  int exit_code;
  // An empty string demands silence; it does not leave the stream unchecked. Other text is matched
  // within one line, so it cannot contain a newline.
  const char* out;  // the first line of stdout begins with this ("" : stdout is empty)
  const char* err;  // the first line of stderr begins with this ("" : stderr is empty)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. It shows "{dir}" as typed in the table, before the path is filled in.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << "gyrovane";
  for (const std::string& a : c.args) *os << ' ' << a;
}

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, ExitCodeAndFirstLines) {
  const LineCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args;
  // Taken by value because the replacement below edits it, while the row itself is const and
  // belongs to the suite.
  for (std::string a : c.args) {
    // The marker may be part of a longer argument: "@{dir}" becomes "@" followed by the path. One
    // occurrence per argument is replaced, and the 5 below is the marker's length.
    if (const auto at = a.find("{dir}"); at != std::string::npos) {
      a.replace(at, 5, dir.path().string());
    }
    args.push_back(a);
  }
  const ToolResult r = RunTool(args, dir);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  if (*c.out == '\0') {
    EXPECT_EQ(r.out, "");
  } else {
    // rfind with position 0 can match at the very start or not at all, so this is a starts-with
    // test: 0 on a match, npos otherwise.
    EXPECT_EQ(FirstLine(r.out).rfind(c.out, 0), 0u) << r.out;
  }
  if (*c.err == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(FirstLine(r.err).rfind(c.err, 0), 0u) << r.err;
  }
  // A bad command line is one line, and it says which help to read.
  if (c.exit_code == 2) {
    // Rows that end with another code are held to their first line alone.
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
  }
}

const std::vector<std::string> kSim = {"--simulate", "--virtual-time"};

// Every command in its place, `pull` where the program was built with libnats.
constexpr char kNotACommand[] =
    "gyrovane: strem is not a command (did you mean stream?); the commands are list, info, "
    "stream, params, record, replay, "
#ifdef GYROVANE_HAVE_LIBNATS
    "pull, "
#endif
    "plot, convert, allan, calibrate, daemon, serve, about, help";

// Puts the two flags right behind the command, since the tool refuses options that come before it:
// {"stream", "--count", "0"} runs as stream --simulate --virtual-time --count 0. The list must
// hold at least the command, because begin() + 1 is not valid on an empty vector.
std::vector<std::string> Sim(std::vector<std::string> args) {
  args.insert(args.begin() + 1, kSim.begin(), kSim.end());
  return args;
}

// Expected text is a prefix, so a row may stop as soon as its message is unmistakable. Limits are
// probed one step outside: port 65536 against 65535, and 18446744073709551616, which is 2^64,
// against the largest 64-bit count. Rows that expect "cannot read /" rely on the scratch path
// being absolute.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        // Help and version.
        LineCase{{"--version"}, 0, "gyrovane 1.0.0", ""},
        LineCase{{"--help"}, 0, "Usage: gyrovane COMMAND [OPTIONS]", ""},
        LineCase{{"help"}, 0, "Usage: gyrovane COMMAND [OPTIONS]", ""},
        LineCase{{"help", "stream"}, 0, "Usage: gyrovane stream [SERIAL] [OPTIONS]", ""},
        LineCase{{"stream", "-h"}, 0, "Usage: gyrovane stream [SERIAL] [OPTIONS]", ""},
        LineCase{{"help", "params"}, 0, "Usage: gyrovane params PARAMETERS [SERIAL] [OPTIONS]", ""},
        // Commands and options that do not exist, with what was probably meant.
        LineCase{{}, 2, "", "gyrovane: a command is needed: list, info, stream"},
        LineCase{{"strem"}, 2, "", kNotACommand},
        LineCase{{"fly"}, 2, "", "gyrovane: fly is not a command; the commands are list,"},
        LineCase{
            {"help", "strem"}, 2, "", "gyrovane: strem is not a command (did you mean stream?)"},
        LineCase{{"help", "bogus"},
                 2,
                 "",
                 "gyrovane: bogus is not a command; the commands are list, info, stream"},
        LineCase{{"stream", "--bogus"},
                 2,
                 "",
                 "gyrovane: --bogus: unknown option; see gyrovane stream --help"},
        LineCase{{"stream", "--cout", "5"},
                 2,
                 "",
                 "gyrovane: --cout: unknown option (did you mean --count?); see gyrovane stream "
                 "--help"},
        LineCase{{"--simulate", "info"},
                 2,
                 "",
                 "gyrovane: --simulate: unknown option; options go after the command, as in "
                 "gyrovane info --simulate; see gyrovane info --help"},
        LineCase{{"info", "--simulate", "A", "B"},
                 2,
                 "",
                 "gyrovane: B: unexpected argument; info takes no more; see gyrovane info --help"},
        LineCase{{"replay"},
                 2,
                 "",
                 "gyrovane: replay needs FILE: a capture written by gyrovane record; see gyrovane "
                 "replay --help"},
        LineCase{{"stream", "--simulate", "--count"},
                 2,
                 "",
                 "gyrovane: --count needs a value (N); see gyrovane stream --help"},
        // Counts: one short line each, whatever was typed.
        LineCase{Sim({"stream", "--count", "0"}), 2, "",
                 "gyrovane: --count 0: the count must be at least 1; see gyrovane stream --help"},
        LineCase{Sim({"stream", "--count", "-1"}), 2, "",
                 "gyrovane: --count -1: the count must be at least 1; see gyrovane stream --help"},
        LineCase{Sim({"stream", "--count", "abc"}), 2, "",
                 "gyrovane: --count abc: not a whole number of samples; see gyrovane stream "
                 "--help"},
        LineCase{Sim({"stream", "--count", "18446744073709551616"}), 2, "",
                 "gyrovane: --count 18446744073709551616: more than the largest count, "
                 "18446744073709551615; see gyrovane stream --help"},
        LineCase{Sim({"record", "c.capture", "--duration", "soon"}), 2, "",
                 "gyrovane: --duration soon: not a duration such as 500ms, 10s, 2m or 2h; see "
                 "gyrovane record --help"},
        LineCase{Sim({"serve", "--port", "65536"}), 2, "",
                 "gyrovane: --port 65536: not a port; use a number from 0 to 65535; see gyrovane "
                 "serve --help"},
        // A fault takes one value: the serial number after it stays the serial number.
        LineCase{Sim({"stream", "--sim-fault", "unplug@1s", "SIM00001", "--count", "2", "-q"}), 0,
                 "# gyrovane ", ""},
        LineCase{Sim({"stream", "--sim-fault", "unplug@1s", "GV000009", "--count", "2"}), 1, "",
                 "gyrovane: could not open sensor GV000009"},
        // Commands that work.
        LineCase{Sim({"info"}), 0, "sensor       SIM00001 (simulated sensor, not real data)", ""},
        LineCase{{"list", "--simulate", "--backend", "serial", "--serial-dir", "{dir}"},
                 0,
                 "SERIAL",
                 ""},
        LineCase{{"about"}, 0, "About Gyrovane", ""},
        LineCase{{"--bash-completion"}, 0, "# bash completion for gyrovane", ""},
        // Nothing to open, and files that cannot be used: the reason in one line.
        LineCase{{"list", "--backend", "serial", "--serial-dir", "{dir}"},
                 0,
                 "",
                 "gyrovane: no sensor found; plug one in, or add --simulate to use the built-in "
                 "simulated sensor"},
        LineCase{{"plot", "{dir}", "-o", "x.svg"}, 1, "", "gyrovane: cannot read /"},
        LineCase{{"replay", "{dir}"}, 1, "", "gyrovane: cannot read /"},
        LineCase{{"params", "--simulate", "@{dir}"}, 1, "", "gyrovane: cannot read /"},
        LineCase{{"plot", "x.csv", "-o", "x.png"},
                 2,
                 "",
                 "gyrovane: --output x.png: the plot is an SVG image; name it something.svg, or - "
                 "for the standard output; see gyrovane plot --help"}));

// --- Help pages --------------------------------------------------------------------------------

struct HelpPage {
  // Empty for the tool's own page, which plain `help` prints.
  const char* command;
  // False requires that the page has no "Examples:" line, as for about.
  bool examples;
  // Compared as a whole vector, so the order on the page counts too.
  std::vector<int> exit_codes;  // the codes its footer lists; none: no footer
};

void PrintTo(const HelpPage& p, std::ostream* os) {
  *os << (*p.command ? p.command : "gyrovane");
}

class HelpPageTest : public ::testing::TestWithParam<HelpPage> {};

// Reads the page once, line by line, checking each line's width and wording on the way and
// collecting the section facts, which are compared with the row after the loop.
TEST_P(HelpPageTest, FitsATerminalEndsWithExamplesAndListsOnlyTheCodesThatApply) {
  const HelpPage& p = GetParam();
  ScratchDir dir;
  const ToolResult r = RunTool(
      *p.command ? std::vector<std::string>{"help", p.command} : std::vector<std::string>{"help"},
      dir);
  // Without a page there is nothing to parse, so the test stops here.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<int> codes;
  bool in_codes = false, examples = false;
  for (std::string line; std::getline(in, line);) {
    // This counts bytes, so a character outside ASCII takes up more than one of the 80.
    EXPECT_LE(line.size(), 80u) << line;
    // What the parser calls its value types is not shown to users.
    for (const char* word : {"TEXT", "UINT", "INT", "REQUIRED", ":POSITIVE", " in [", "FLOAT"}) {
      // A plain, case-sensitive search: a capitalized word that merely contains one of these, such
      // as POINT, fails as well.
      EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
    if (line == "Examples:") examples = true;
    // The flag stays set to the end of the page, so a later line of the same shape as a code line
    // would be collected too.
    if (line == "Exit codes:") {
      in_codes = true;
    } else if (in_codes && line.size() > 3 && line[0] == ' ' && line[2] != ' ') {
      // A code starts in the third column at the latest, while wrapped text is indented deeper and
      // is skipped. stoi passes over the leading spaces and stops after the digits, so "  130
      // text" gives 130; a line of this shape without a number would make it throw.
      codes.push_back(std::stoi(line));
    }
  }
  EXPECT_EQ(examples, p.examples) << r.out;
  EXPECT_EQ(codes, p.exit_codes) << r.out;
}

// The row with the empty command lists every code found in the other rows, so a code added to one
// command belongs there as well.
INSTANTIATE_TEST_SUITE_P(
    Commands, HelpPageTest,
    ::testing::Values(
        HelpPage{"", true, {0, 1, 2, 3, 4, 130}}, HelpPage{"list", true, {0, 2}},
        HelpPage{"info", true, {0, 1, 2, 130}}, HelpPage{"stream", true, {0, 1, 2, 3, 4, 130}},
        HelpPage{"params", true, {0, 1, 2, 130}}, HelpPage{"record", true, {0, 1, 2, 3, 4, 130}},
        HelpPage{"replay", true, {0, 1, 2, 3, 4}}, HelpPage{"plot", true, {0, 1, 2}},
        HelpPage{"serve", true, {0, 1, 2, 130}}, HelpPage{"convert", true, {0, 1, 2, 3, 4}},
        HelpPage{"about", false, {}}, HelpPage{"help", true, {}}));

TEST(HelpPages, ValueNamesSayWhatToType) {
  ScratchDir dir;
  const std::string help = RunTool({"stream", "--help"}, dir).out;
  // The two leading spaces and the space or newline at the end tie a match to an entry of the
  // option list with exactly this value name, not to a mention in running text.
  for (const char* entry :
       {"  SERIAL ", "  --duration DURATION ", "  --count N ", "  -o, --output FILE ",
        "  --serial-dir DIR ", "  --sim-fault FAULT ", "  --gain GAIN ",
        "  --format csv|jsonl|mcap\n", "  --compression zstd|lz4|none\n"}) {
    EXPECT_NE(help.find(entry), std::string::npos) << entry << "\n" << help;
  }
  // Every unit a duration takes, hours too, and every form of a setting, read across the
  // wrapping.
  std::string flat;
  for (const char c : help) {
    const bool space = c == ' ' || c == '\n';
    // Each run of spaces and newlines becomes one space, and leading ones are dropped: "2m,\n
    // 2h" turns into "2m, 2h". The phrases below are then found wherever the page happens to wrap.
    if (!space || (!flat.empty() && flat.back() != ' ')) flat += space ? ' ' : c;
  }
  for (const char* words : {"500ms, 10s, 2m, 2h", "the figure alone (8 for G8)", "code:0-7",
                            "(20 for I20)", "(.csv, .jsonl, .mcap)"}) {
    EXPECT_NE(flat.find(words), std::string::npos) << words << "\n" << help;
  }
  EXPECT_NE(RunTool({"serve", "--help"}, dir).out.find("  --port PORT "), std::string::npos);
}

}  // namespace
}  // namespace gyrovane::testing
