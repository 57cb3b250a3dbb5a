// --profile in stream, record and replay: physical columns beside the counts, the profile named
// in the metadata, and counts said to be counts without one.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

// Runs the built tool in a scratch directory and checks the text it writes when a sensor profile
// turns counts into physical values. The fixture writes the profile first; a test then streams
// simulated samples directly, or records a capture and feeds it through replay, convert and plot,
// each step reading the file the one before it wrote. No expected samples are stored: physical
// columns are recomputed from the counts in the same row. Runs without a profile, or with a faulty
// one, are checked for their wording and exit code.
constexpr char kCounts[] = "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP";

// std::stod throws on an empty or non-numeric cell, so a malformed row ends the test instead of
// passing as 0. An empty cell after a final comma yields no field and shows up only as a short
// count.
std::vector<double> Fields(const std::string& line) {
  std::vector<double> f;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) f.push_back(std::stod(cell));
  return f;
}

// GoogleTest builds a new fixture for each test, so every test has its own directory with
// bench.toml already in it, and file names can repeat between tests.
class ProfileColumns : public ::testing::Test {
 protected:
  ProfileColumns() {
    // Offsets and a misalignment that mixes x into y, so a column taken from the wrong axis or
    // without the matrix shows.
    WriteFile(dir / "bench.toml",
              "name = \"bench\"\n"
              "[gyro]\nunit = \"deg/s\"\nscale = [0.5, 0.25, 2]\noffset = [100, -50, 7]\n"
              "misalignment = [[1, 0, 0], [0.5, 1, 0], [0, 0, 1]]\n"
              "[accel]\nunit = \"g\"\nscale = [0.001, 0.001, 0.001]\noffset = [0, 0, 96]\n"
              "[temperature]\nunit = \"degC\"\nscale = 0.01\noffset = 0\n");
  }
  ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, dir); }
  // The child process keeps the test's working directory, not dir, so file arguments need the full
  // path.
  std::string P(const std::string& name) const { return (dir / name).string(); }

  // Each row's physical columns are the profile's conversion of its own counts.
  static void ExpectConverted(const std::vector<std::string>& rows) {
    // Without this an empty list would pass, as the loop would check nothing. A failed ASSERT
    // leaves only this function; the calling test carries on.
    ASSERT_FALSE(rows.empty());
    for (const std::string& row : rows) {
      const std::vector<double> f = Fields(row);
      // 17 is time, arrival and sample, then 7 counts from index 3 and 7 physical values from
      // index 10. It must hold before the pointers below are used, since phys[6] is f[16].
      ASSERT_EQ(f.size(), 17u) << row;
      const double* raw = &f[3];
      const double* phys = &f[10];
      // The offset comes off before scaling, so y's offset of -50 is added. Counts x = 110 and y =
      // -10 give ux = 5 and uy = 10; the matrix then leaves x at 5 and makes y 0.5 * 5 + 10 =
      // 12.5.
      const double ux = 0.5 * (raw[0] - 100), uy = 0.25 * (raw[1] + 50);
      EXPECT_NEAR(phys[0], ux, 1e-6) << row;
      EXPECT_NEAR(phys[1], 0.5 * ux + uy, 1e-6) << row;
      EXPECT_NEAR(phys[2], 2 * (raw[2] - 7), 1e-6) << row;
      // Accelerometer z is the axis with an offset: a count of 1096 gives 0.001 * 1000 = 1 g. One
      // count is worth 0.001 here, hence a tighter tolerance than for the gyro.
      EXPECT_NEAR(phys[5], 0.001 * (raw[5] - 96), 1e-9) << row;
      EXPECT_NEAR(phys[6], 0.01 * raw[6], 1e-9) << row;
    }
  }

  ScratchDir dir;
};

TEST_F(ProfileColumns, StreamWritesPhysicalColumnsAndNamesTheProfile) {
  const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--count", "40", "--profile",
                            P("bench.toml"), "-o", P("run.csv"), "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string csv = ReadFile(dir / "run.csv");
  EXPECT_NE(csv.find("\n# units: GYROX..TEMP are counts; the sensor profile bench: "
                     "gyrox_deg_s..gyroz_deg_s in deg/s, accelx_g..accelz_g in g, temp_c in "
                     "degC\n"),
            std::string::npos)
      << csv.substr(0, 1200);
  // The line breaks at both ends make this match the whole column line, so an extra, missing or
  // reordered column fails.
  EXPECT_NE(csv.find(std::string("\n") + kCounts +
                     ",gyrox_deg_s,gyroy_deg_s,gyroz_deg_s,accelx_g,accely_g,accelz_g,temp_c\n"),
            std::string::npos);
  const auto rows = SampleLines(csv);
  // ExpectConverted accepts any number of rows above zero, so the count is checked separately.
  EXPECT_EQ(rows.size(), 40u);
  ExpectConverted(rows);
}

TEST_F(ProfileColumns, ReplayOfACaptureAddsThemTooAndJsonLinesNameThem) {
  // Recorded without a profile: the physical columns below can come only from the one given to
  // replay.
  ASSERT_EQ(Run({"record", P("run.capture"), "--simulate", "--virtual-time", "--count", "30", "-q"})
                .exit_code,
            0);
  const ToolResult r =
      Run({"replay", P("run.capture"), "--profile", P("bench.toml"), "-o", P("r.csv"), "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectConverted(SampleLines(ReadFile(dir / "r.csv")));

  const ToolResult j = Run({"replay", P("run.capture"), "--profile", P("bench.toml"), "--format",
                            "jsonl", "-o", P("r.jsonl"), "-q"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const auto lines = Lines(ReadFile(dir / "r.jsonl"));
  ASSERT_GT(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"profile\":\"bench\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(",\"gyrox_deg_s\":"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",\"temp_c\":"), std::string::npos) << lines[1];

  // What the tool writes with a profile, it reads back.
  EXPECT_EQ(Run({"plot", P("r.csv"), "-o", P("r.svg")}).exit_code, 0);
  EXPECT_EQ(Run({"plot", P("r.jsonl"), "-o", P("j.svg")}).exit_code, 0);
}

// Physical values follow from the counts and the profile, so convert writes them again only
// with the profile; without it, a file that holds them is refused rather than thinned.
TEST_F(ProfileColumns, ConvertCarriesThemThroughMcapOnlyWithTheProfile) {
  ASSERT_EQ(Run({"record", P("run.capture"), "--simulate", "--virtual-time", "--count", "30", "-q"})
                .exit_code,
            0);
  ASSERT_EQ(Run({"replay", P("run.capture"), "--profile", P("bench.toml"), "-o", P("r.csv"), "-q"})
                .exit_code,
            0);
  // The order matters: the second pass makes r.mcap from r.csv, and the conversion back after the
  // loop reads it.
  for (const std::string& input : {std::string("r.csv"), std::string("r.mcap")}) {
    if (input == "r.mcap") {
      // Uncompressed, so the searches below can find the text in the file's raw bytes.
      const ToolResult m = Run({"convert", P("r.csv"), "--profile", P("bench.toml"),
                                "--compression", "none", "-o", P("r.mcap"), "-q"});
      ASSERT_EQ(m.exit_code, 0) << m.err;
      const std::string bytes = ReadFile(dir / "r.mcap");
      EXPECT_NE(bytes.find(",\"gyrox_deg_s\":"), std::string::npos);
      EXPECT_NE(bytes.find("\"gyrox_deg_s\": {\"type\": \"number\""), std::string::npos);
      EXPECT_NE(bytes.find("the sensor profile bench: gyrox_deg_s..gyroz_deg_s in deg/s"),
                std::string::npos);
    }
    const ToolResult refused = Run({"convert", P(input), "-o", P("counts.jsonl")});
    EXPECT_EQ(refused.exit_code, 2) << input << refused.err;
    EXPECT_NE(refused.err.find("holds physical values of a sensor profile"), std::string::npos)
        << refused.err;
    // Both passes name the same output, so a file left by the first would fail the second too.
    EXPECT_FALSE(std::filesystem::exists(dir / "counts.jsonl"));
  }
  const ToolResult back =
      Run({"convert", P("r.mcap"), "--profile", P("bench.toml"), "-o", P("back.csv"), "-q"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  // Compared as text, so the trip through MCAP must reproduce every digit. SampleLines drops the
  // metadata and column names, which this comparison therefore leaves out.
  EXPECT_EQ(SampleLines(ReadFile(dir / "back.csv")), SampleLines(ReadFile(dir / "r.csv")));
  ExpectConverted(SampleLines(ReadFile(dir / "back.csv")));
}

TEST_F(ProfileColumns, WithoutAProfileValuesAreCountsAndSaySo) {
  const ToolResult r =
      Run({"stream", "--simulate", "--virtual-time", "--count", "5", "--format", "jsonl", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("\"profile\":null,\"units\":\"GYROX..TEMP are counts, as the sensor "
                          "sends them (no sensor profile)\""),
            std::string::npos)
      << lines[0];
  const ToolResult c = Run({"stream", "--simulate", "--virtual-time", "--count", "5", "-q"});
  EXPECT_NE(c.out.find("\n# units: GYROX..TEMP are counts, as the sensor sends them (no sensor "
                       "profile)\n"),
            std::string::npos);
  // The line break straight after TEMP shows that no physical column follows.
  EXPECT_NE(c.out.find(std::string("\n") + kCounts + "\n"), std::string::npos);
}

TEST_F(ProfileColumns, ABadProfileIsRefusedWithItsLineAndKeyBeforeAnythingIsWritten) {
  WriteFile(dir / "bad.toml", "[gyro]\nunit = \"rad/s\"\nscale = [0.001, 0, 0.001]\n");
  WriteFile(dir / "unit.toml", "[accel]\nunit = \"furlong\"\nscale = [1, 1, 1]\n");
  for (const auto& [file, says] : std::vector<std::pair<std::string, std::string>>{
           {"bad.toml", "bad.toml:3: gyro.scale"}, {"unit.toml", "unit.toml:2: accel.unit"}}) {
    const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--count", "5", "--profile",
                              P(file), "-o", P("out.csv")});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  }
}

}  // namespace
}  // namespace gyrovane::testing
