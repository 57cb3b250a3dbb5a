// The tool on the Linux serial backend, on a real pseudo-terminal with the simulated sensor on
// its far side: the path a user's sensor takes, in real time, without --simulate.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/cli/run_tool.h"
#include "tests/link/pty_sensor.h"

namespace gyrovane::testing {
namespace {

namespace fs = std::filesystem;

class SerialTool : public ::testing::Test {
 protected:
  SerialTool() {
    fs::create_directory(dir / "by-id");
    fs::create_symlink(pty.slave_path(), dir / "by-id" / pty.ByIdName());
  }
  std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.end(), {"--backend", "serial", "--serial-dir", (dir / "by-id").string()});
    return args;
  }

  ScratchDir dir;
  PtySensor pty{"GV424242"};
};

TEST_F(SerialTool, ListsOpensAndStreamsTheSensor) {
  ToolResult r = RunTool(With({"list"}), dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("GV424242"), std::string::npos) << r.out;

  // The one sensor there is, found without naming it.
  r = RunTool(With({"info"}), dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("sensor       GV424242\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GAIN_GYRO_X       16384"), std::string::npos) << r.out;

  r = RunTool(With({"stream", "GV424242", "--rate", "I500", "--count", "25"}), dir);
  ASSERT_TRUE(EndedAsOnAnyMachine(r));
  EXPECT_EQ(SampleLines(r.out).size(), 25u) << r.out;
  EXPECT_EQ(r.err.find("simulated"), std::string::npos) << "the tool cannot know it: " << r.err;
  EXPECT_NE(r.out.find("# sensor: GV424242\n# simulated: no\n# source: through the serial driver"),
            std::string::npos)
      << r.out;
}

// The sensor's clock against the host's, in real time on a real terminal: a replay of the
// recording stamps every sample as the live run did, and every stamp is plausible.
TEST_F(SerialTool, ARecordingReplaysWithTheLiveRunsTimes) {
  const std::string capture = (dir / "s.capture").string();
  const ToolResult live = RunTool(With({"record", capture, "--rate", "I500", "--count", "600", "-q",
                                        "-o", (dir / "live.csv").string()}),
                                  dir);
  ASSERT_TRUE(EndedAsOnAnyMachine(live));
  const ToolResult replay = RunTool({"replay", capture, "-q"}, dir);
  ASSERT_TRUE(EndedAsOnAnyMachine(replay));
  const auto rows = SampleLines(ReadFile(dir / "live.csv"));
  ASSERT_EQ(rows.size(), 600u);
  EXPECT_EQ(SampleLines(replay.out), rows);
  double last = -1;
  for (const std::string& row : rows) {
    double time_s = 0, arrival_s = 0;
    ASSERT_EQ(std::sscanf(row.c_str(), "%lf,%lf,", &time_s, &arrival_s), 2) << row;
    EXPECT_GT(time_s, last) << row;
    // Read after it was taken, but for the estimates that close up to half a period apart
    // after the fitted line has moved earlier.
    EXPECT_LT(time_s, arrival_s + 0.001) << row;
    last = time_s;
  }
}

TEST_F(SerialTool, ASensorUnpluggedMidStreamIsReportedAndTheToolEndsWithExitCode3) {
  const fs::path csv = dir / "s.csv";
  const ToolResult r = RunTool(With({"stream", "-o", csv.string()}), dir, [&](pid_t) {
    for (int i = 0; i < 500 && SampleLines(ReadFile(csv)).size() < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pty.Unplug();
  });
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("; the stream has ended after "), std::string::npos) << r.err;
  EXPECT_GE(SampleLines(ReadFile(csv)).size(), 5u);
}

}  // namespace
}  // namespace gyrovane::testing
