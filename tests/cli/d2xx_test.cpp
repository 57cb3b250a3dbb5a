// The tool on the D2XX backend, with the test stand-in for the vendor's library (two simulated
// sensors behind the library's own functions), loaded at run time from an absolute path as a
// user's unusual install would be.
#include <gtest/gtest.h>

#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

// Runs the tool's list, info and stream commands against a D2XX library chosen by path, and checks
// exit codes and both output streams. Each test builds its command line through With, which
// appends the backend options to its own copy of the arguments, then hands it to RunTool with the
// fixture's scratch directory.
std::vector<std::string> With(std::vector<std::string> args, const char* library) {
  args.insert(args.end(), {"--backend", "d2xx", "--d2xx-library", library});
  return args;
}

class D2xxTool : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(D2xxTool, ListsBothSensorsAndStreamsTheOneNamed) {
  ToolResult r = RunTool(With({"list"}, GYROVANE_FAKE_D2XX_PATH), dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("GV000001         d2xx"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GV000002         d2xx"), std::string::npos) << r.out;

  // With two sensors present and no serial given, info must not pick one: it exits with 2 and
  // names both.
  r = RunTool(With({"info"}, GYROVANE_FAKE_D2XX_PATH), dir);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("several sensors are plugged in (GV000001, GV000002)"), std::string::npos)
      << r.err;

  // Naming the second sensor catches a tool that simply opens the first one it finds.
  r = RunTool(With({"stream", "GV000002", "--rate", "I500", "--count", "10", "--format", "jsonl"},
                   GYROVANE_FAKE_D2XX_PATH),
              dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(SampleLines(r.out).size(), 10u) << r.out;
  EXPECT_NE(r.out.find("\"simulated\":false,\"source\":\"through the D2XX library\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("GV000002 (through the D2XX library): gain G1 (x1), filter F0, output rate "
                       "I500 = 500 records/s"),
            std::string::npos)
      << r.err;
}

// The missing function's name must reach the user within a single error line, and the exit code is
// 1, not the 2 of a refused command line.
TEST_F(D2xxTool, ALibraryThatLacksAFunctionIsNamedInTheOneLine) {
  const ToolResult r = RunTool(With({"info", "GV000001"}, GYROVANE_FAKE_D2XX_LACKING_PATH), dir);
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("could not open sensor GV000001"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("FT_SetDivisor"), std::string::npos) << r.err;
}

// A bare file name would leave the system's loader to search its own directories for a match.
TEST_F(D2xxTool, ARelativeLibraryPathIsRefused) {
  const ToolResult r = RunTool(With({"list"}, "libftd2xx.so"), dir);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("absolute path"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace gyrovane::testing
