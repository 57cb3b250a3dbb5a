// The tool on the Linux serial backend, on a real pseudo-terminal with the simulated sensor on
// its far side: the path a user's sensor takes, in real time, without --simulate.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/cli/run_tool.h"
#include "tests/link/pty_sensor.h"

namespace gyrovane::testing {
namespace {

namespace fs = std::filesystem;

std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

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
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LineCount(r.out), 26u) << r.out;
  EXPECT_EQ(r.err.find("simulated"), std::string::npos) << "the tool cannot know it: " << r.err;
}

TEST_F(SerialTool, ASensorUnpluggedMidStreamIsReportedAndTheToolEndsWithExitCode3) {
  const fs::path csv = dir / "s.csv";
  const ToolResult r = RunTool(With({"stream", "-o", csv.string()}), dir, [&](pid_t) {
    for (int i = 0; i < 500 && LineCount(ReadFile(csv)) < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pty.Unplug();
  });
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("; the stream has ended after "), std::string::npos) << r.err;
  EXPECT_GE(LineCount(ReadFile(csv)), 5u);
}

}  // namespace
}  // namespace gyrovane::testing
