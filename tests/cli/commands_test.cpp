// The tool as its users run it: the built binary, its output, its messages and exit codes.
// Streams run the simulated sensor on its virtual clock wherever timing does not matter, so
// they are instant and the same on every run; a few run in real time, as a user's would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

// Starts the built tool as a separate process and checks what comes out of it: standard output,
// standard error, the files it leaves and its exit code. The Tool fixture supplies the scratch
// directory and the helpers, and the parameterized suites add a table row to it. Several tests
// work in stages, where one run writes a CSV or a capture into the directory and a later run or a
// direct read is compared with it, so the order of runs inside such a test matters. Runs on the
// virtual clock are compared with exact counts and times, while runs in real time get bounds or
// looser checks.
constexpr char kHeader[] = "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP";

// GoogleTest builds a new fixture for each test, so tests share no files, while several runs
// within one test see what the earlier ones wrote.
class Tool : public ::testing::Test {
 protected:
  // For runs that need nothing but arguments. Tests that send a signal, start a shell or attach a
  // terminal call RunTool themselves.
  ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // A run's standard error can be read here as .stderr while the tool is still running; the Ctrl-C
  // test of the open depends on that.
  ScratchDir dir;
};

// --- Help ----------------------------------------------------------------------------------

struct HelpCase {
  // Empty for the tool's own help.
  const char* command;
  const char* mentions;  // an option or word the command's help must show
};

void PrintTo(const HelpCase& c, std::ostream* os) {
  *os << (*c.command ? c.command : "gyrovane") << " shows " << c.mentions;
}

// WithParamInterface adds GetParam without a second ::testing::Test base, which TestWithParam
// would bring in next to the one Tool already has.
class HelpTest : public Tool, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpTest, EachCommandExplainsItself) {
  const HelpCase& c = GetParam();
  std::vector<std::string> args;
  // An empty command has to add no argument at all; pushing it would hand the tool an empty word
  // as its command.
  if (*c.command != '\0') args.push_back(c.command);
  args.push_back("--help");
  const ToolResult r = Run(args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
  // Help that was asked for is a result, so it belongs on stdout and leaves stderr empty.
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HelpTest,
    ::testing::Values(HelpCase{"", "Exit codes"}, HelpCase{"list", "--simulate"},
                      HelpCase{"info", "SERIAL"}, HelpCase{"stream", "--count"},
                      HelpCase{"stream", "code:0-9"}, HelpCase{"stream", "unplug@T"},
                      HelpCase{"params", "@FILE"}, HelpCase{"record", "FILE"},
                      HelpCase{"replay", "--output"}, HelpCase{"plot", ".svg"},
                      HelpCase{"about", "About"}));

// --- Bad command lines: exit 2 and exactly one line that says what is wrong ----------------------

struct BadCase {
  std::vector<std::string> args;
  // May stand anywhere in the message, unlike the prefixes used for whole lines elsewhere.
  const char* says;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << "gyrovane";
  for (const std::string& a : c.args) *os << ' ' << a;
}

class BadArgumentsTest : public Tool, public ::testing::WithParamInterface<BadCase> {};

// Checks the form that all usage errors share: exit code 2, one line that begins with the
// program's name, and nothing on stdout that a pipeline could mistake for data.
TEST_P(BadArgumentsTest, OneLineAndExitCode2) {
  const ToolResult r = Run(GetParam().args);
  EXPECT_EQ(r.exit_code, 2);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("gyrovane: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// Several rows look for a valid choice instead of the bad one: --gain 3 must bring up G8 and
// --filter F4 the whole list F0 to F3, so the message has to tell the user what would work. code:8
// is one past the top of code:0-7.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadArgumentsTest,
    ::testing::Values(BadCase{{}, "a command is needed"}, BadCase{{"fly"}, "fly is not a command"},
                      BadCase{{"stream", "--simulate", "--bogus"}, "--bogus"},
                      BadCase{{"stream", "--simulate", "--rate", "I7"}, "--rate I7"},
                      BadCase{{"stream", "--simulate", "--gain", "3"}, "G8"},
                      BadCase{{"stream", "--simulate", "--gain", "code:8"}, "code:0-7"},
                      BadCase{{"stream", "--simulate", "--rate", "7"}, "I100"},
                      BadCase{{"stream", "--simulate", "--filter", "F4"}, "F0 F1 F2 F3"},
                      BadCase{{"stream", "--simulate", "--duration", "soon"}, "--duration soon"},
                      BadCase{{"stream", "--simulate", "--count", "0"}, "--count"},
                      BadCase{{"stream", "--simulate", "--format", "xml"}, "xml"},
                      BadCase{{"stream", "--simulate", "--sim-fault", "meteor@1s"}, "meteor"},
                      BadCase{{"stream", "--simulate", "--sim-fault", "unplug@later"}, "duration"},
                      BadCase{{"stream", "--sim-fault", "unplug@1s"}, "needs --simulate"},
                      BadCase{{"stream", "--simulate", "--backend", "serial"}, "--simulate"},
                      BadCase{{"info", "--backend", "carrier-pigeon"}, "carrier-pigeon"},
                      BadCase{{"info", "--simulate", "A", "B"}, "B"},
                      BadCase{{"params", "--simulate", "X1"}, "begins with P or N"},
                      BadCase{{"plot", "a.csv", "-o", "a.png"}, ".svg"},
                      BadCase{{"replay"}, "FILE"}));

// --- No sensor, or the wrong one -------------------------------------------------------------

TEST_F(Tool, WithoutSensorOrSimulateSaysHowToProceed) {
  // An empty device directory and the serial backend: no machine's hardware can interfere. Every
  // command that opens a sensor says it in the command line's words, the live view's too.
  for (const char* command : {"stream", "info", "serve"}) {
    // No serial number is given, so the tool has to search, and the folder it searches is empty.
    const ToolResult r = Run({command, "--backend", "serial", "--serial-dir", dir.path().string()});
    EXPECT_EQ(r.exit_code, 1) << command;
    ASSERT_EQ(r.ErrLines().size(), 1u) << command << ": " << r.err;
    EXPECT_NE(r.err.find("no sensor found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--simulate"), std::string::npos) << command << ": " << r.err;
    // The hint must be one a command line user can follow, so this name may not appear in it.
    EXPECT_EQ(r.err.find("gyrovane.list_sensors"), std::string::npos) << command << ": " << r.err;
    EXPECT_EQ(r.out, "") << "no data may appear without a sensor";
  }
}

// Finding nothing is a valid answer for list: exit code 0, with the remark on stderr so that a
// script reading stdout gets no lines at all.
TEST_F(Tool, ListWithoutSensorsSaysSoAndListsOnlyTheSimulatedOneWhenAsked) {
  ToolResult r = Run({"list", "--backend", "serial", "--serial-dir", dir.path().string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no sensor found"), std::string::npos) << r.err;

  r = Run({"list", "--backend", "serial", "--serial-dir", dir.path().string(), "--simulate"});
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = Lines(r.out);
  // The column names and one sensor. The assertion has to stop the test on any other count,
  // because lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[1].find("SIM00001"), std::string::npos);
  EXPECT_NE(lines[1].find("not real data"), std::string::npos);
}

TEST_F(Tool, ListShowsSensorsOfTheSerialDriverWithTheirPorts) {
  // The serial backend finds sensors by the by-id names the kernel gives FTDI adapters, each a
  // link to its terminal.
  std::filesystem::create_directory(dir / "by-id");
  // The temporary stream creates the file and closes it at once, leaving it empty; listing needs
  // the name to exist, not a working device.
  std::ofstream(dir / "ttyUSB7");
  // Everything shown in the row comes from this name and its target: GV123456 is the part before
  // "-if00-port0", the text before it becomes the description with spaces for underscores, and the
  // port is the file the link points to.
  std::filesystem::create_symlink(dir / "ttyUSB7",
                                  dir / "by-id" / "usb-FTDI_FT232R_USB_UART_GV123456-if00-port0");
  const ToolResult r =
      Run({"list", "--backend", "serial", "--serial-dir", (dir / "by-id").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The column names are compared up to the last one, which keeps the check on the widths: 16, 10,
  // 14 and 10 characters with a space after each.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" DESCRIPTION")),
            "SERIAL           BACKEND    PORT           USB ID    ");
  // Not a USB device's terminal, so sysfs gives it no identifiers.
  EXPECT_EQ(lines[1], fmt::format("{:<16} {:<10} {:<14} {:<10} {}", "GV123456", "serial",
                                  (dir / "ttyUSB7").string(), "-", "FTDI FT232R USB UART"));
}

TEST_F(Tool, ADeviceFolderThatCannotBeReadIsReportedTheSameByListAndTheOthers) {
  std::ofstream(dir / "a-file");
  // Each folder comes with the reason the system or the tool gives for it; the second is a plain
  // file where a directory is expected.
  const std::vector<std::pair<std::string, std::string>> folders = {
      {(dir / "absent").string(), "does not exist: no USB serial adapter is plugged in"},
      {(dir / "a-file").string(), "cannot be read: Not a directory"}};
  for (const auto& [folder, why] : folders) {
    std::string said;
    for (const char* command : {"list", "info", "stream"}) {
      const ToolResult r = Run({command, "--backend", "serial", "--serial-dir", folder});
      // list has answered its question even when nothing is there, while the other two cannot do
      // their work without a sensor.
      EXPECT_EQ(r.exit_code, std::string(command) == "list" ? 0 : 1) << command;
      ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
      // The whole line is compared, so the three commands must agree to the letter.
      EXPECT_EQ(r.ErrLines()[0], "gyrovane: no sensor found (serial: " + folder + " " + why +
                                     "); plug one in, or add --simulate to use the built-in "
                                     "simulated sensor")
          << command;
    }
  }
}

// No --backend is given, so the tool chooses for itself: the D2XX library is named but missing,
// and the sensor in the serial folder must still be found.
TEST_F(Tool, TheAutomaticBackendPassesOverAMissingD2xxLibraryWithoutAWordUnlessVerbose) {
  std::filesystem::create_directory(dir / "by-id");
  std::ofstream(dir / "by-id" / "usb-FTDI_FT232R_USB_UART_GV123456-if00-port0");
  // Kept apart from the command because the same options serve all three runs below.
  const std::vector<std::string> auto_serial = {"--d2xx-library", (dir / "libabsent.so").string(),
                                                "--serial-dir", (dir / "by-id").string()};
  std::vector<std::string> args = {"list"};
  args.insert(args.end(), auto_serial.begin(), auto_serial.end());
  ToolResult r = Run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("GV123456"), std::string::npos) << r.out;

  args.push_back("-v");
  r = Run(args);
  // at(0) throws when there are no lines, which GoogleTest reports as a failure; indexing an empty
  // vector would be undefined.
  EXPECT_EQ(
      r.ErrLines().at(0).rfind("gyrovane: d2xx: library " + (dir / "libabsent.so").string(), 0), 0u)
      << r.err;

  // Replaces the command alone; the backend options and the -v added above stay for this run. Its
  // exit code is left open, since the entry in the folder is an ordinary file and no terminal.
  args[0] = "info";
  r = Run(args);
  EXPECT_NE(r.err.find("; using the serial backend"), std::string::npos) << r.err;
}

// Choosing one of two sensors silently could record the wrong one, so the tool refuses. It counts
// as a usage error, exit code 2, because naming a serial number on the command line settles it.
TEST_F(Tool, SeveralSensorsAndNoSerialNumberAsksForOne) {
  std::filesystem::create_directory(dir / "by-id");
  std::ofstream(dir / "by-id" / "usb-FTDI_FT232R_USB_UART_GVAAAAAA-if00-port0");
  std::ofstream(dir / "by-id" / "usb-FTDI_FT232R_USB_UART_GVBBBBBB-if00-port0");
  const ToolResult r =
      Run({"stream", "--backend", "serial", "--serial-dir", (dir / "by-id").string()});
  EXPECT_EQ(r.exit_code, 2);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("several sensors are plugged in (GVAAAAAA, GVBBBBBB): name one"),
            std::string::npos)
      << r.err;
}

// The simulated sensor does not answer to just any serial number, so even with --simulate a wrong
// one is an error.
TEST_F(Tool, OpeningAnUnknownSerialFailsInOneLine) {
  const ToolResult r = Run({"info", "--simulate", "--virtual-time", "GV999999"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("could not open sensor GV999999"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Tool, ASerialNumberWithASpaceIsToldThatSerialNumbersHaveNone) {
  // The serial number is a single argument with a space inside, as a quoted word in a shell would
  // arrive, so it is not taken for two arguments.
  const ToolResult r =
      Run({"info", "GV 1234", "--backend", "serial", "--serial-dir", dir.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("could not open sensor GV 1234"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("spaces are not part of serial numbers on the serial driver's devices"),
            std::string::npos)
      << r.err;
}

TEST_F(Tool, TheSimulatedSensorsNumberWithoutSimulateHintsAtIt) {
  const ToolResult r =
      Run({"info", "SIM00001", "--backend", "serial", "--serial-dir", dir.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("SIM00001 is the built-in simulated sensor: add --simulate"),
            std::string::npos)
      << r.err;
}

// Runs in real time on purpose: on the virtual clock the two seconds would be over before a signal
// could arrive. -v is needed as well, since the loop below waits for a line that the link log
// prints.
TEST_F(Tool, CtrlCDuringTheOpenEndsTheCommandAtOnceAsInterrupted) {
  // A sensor that never answers keeps the open waiting for two seconds, unless interrupted.
  const ToolResult r =
      RunTool({"info", "--simulate", "--sim-fault", "no-answer", "-v"}, dir, [&](pid_t pid) {
        // Once the request for the settings has gone out, press Ctrl-C.
        for (int i = 0; i < 500 && ReadFile(dir / ".stderr").find("Write T") == std::string::npos;
             ++i) {
          // Up to 500 rounds of 10 ms, about five seconds. If the line does not turn up the signal
          // is sent anyway, and the checks below decide.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGINT);
      });
  // The shell's convention for a process ended by a signal: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(r.exit_code, 130) << r.err;
  ASSERT_FALSE(r.ErrLines().empty());
  // The link log fills the lines before it, so the message is looked for at the end.
  EXPECT_EQ(r.ErrLines().back(), "gyrovane: interrupted while the sensor was being opened");
  // Error 13 is the time-out. Seeing it would mean that the open ran its full two seconds in spite
  // of the signal.
  EXPECT_EQ(r.err.find("error 13"), std::string::npos) << r.err;
}

TEST_F(Tool, ASensorThatNeverAnswersTimesOutWithError13) {
  const ToolResult r = Run({"info", "--simulate", "--virtual-time", "--sim-fault", "no-answer"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("the sensor did not answer within 2 seconds (error 13)"), std::string::npos)
      << r.err;
}

// --- -v: the link's calls as they happen -----------------------------------------------------

bool HasLine(const ToolResult& r, const std::string& line) {
  // Compares whole lines, so the time, the call and its status must all be right. Mentions below
  // finds a fragment anywhere, which suits checks that something is absent.
  const auto lines = r.ErrLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Mentions(const ToolResult& r, const std::string& text) {
  return r.err.find(text) != std::string::npos;
}

TEST_F(Tool, VerboseShowsEveryLinkCallAndItsStatusInTheCaptureFormatsWords) {
  // A sensor that never answers: the request goes out, and nothing is ever read.
  ToolResult r = Run({"info", "--simulate", "--virtual-time", "--sim-fault", "no-answer", "-v"});
  EXPECT_EQ(r.exit_code, 1);
  // front() on an empty vector is undefined, so the test has to stop here if nothing was printed.
  ASSERT_FALSE(r.ErrLines().empty());
  EXPECT_EQ(r.ErrLines().front(), "gyrovane: link 0.000 OpenEx SIM00001: ok");
  EXPECT_TRUE(HasLine(r, "gyrovane: link 0.000 SetDivisor 500000 baud: ok")) << r.err;
  EXPECT_TRUE(HasLine(r, "gyrovane: link 0.000 SetDataCharacteristics 8N1: ok")) << r.err;
  EXPECT_TRUE(HasLine(r, "gyrovane: link 0.000 Write T (1 byte): ok")) << r.err;
  // The times are those of the virtual clock, which is why they can be written out: the link is
  // closed just after the two-second limit for an answer has passed.
  EXPECT_TRUE(HasLine(r, "gyrovane: link 2.012 Close: ok")) << r.err;
  // The spaces on both sides confine the match to the call's own name in a log line.
  EXPECT_FALSE(Mentions(r, " Read ")) << r.err;

  // A pulled cable: the call that failed, with its status in words; the polls that found
  // bytes waiting only at -vv.
  r = Run({"stream", "--simulate", "--virtual-time", "--sim-fault", "unplug@50ms", "-q", "-v"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(HasLine(r, "gyrovane: link 0.067 GetQueueStatus: 4, I/O error")) << r.err;
  // A record is an H and seven groups of four characters: 1 + 7 x 4 = 29 bytes, the size shown in
  // brackets.
  EXPECT_TRUE(HasLine(r, "gyrovane: link 0.026 Read H000800AA0067000901060FF709C6 (29 bytes): ok"))
      << r.err;
  // Polls that succeed would bury the other calls, so -v leaves them out and the second run, with
  // -vv, must show the same poll.
  EXPECT_FALSE(Mentions(r, "GetQueueStatus 29 bytes: ok")) << r.err;
  r = Run({"stream", "--simulate", "--virtual-time", "--sim-fault", "unplug@50ms", "-q", "-vv"});
  EXPECT_TRUE(HasLine(r, "gyrovane: link 0.026 GetQueueStatus 29 bytes: ok")) << r.err;

  // Without -v, none of it.
  r = Run({"stream", "--simulate", "--virtual-time", "--count", "3", "-q"});
  // -q silences the usual notes, so anything left here would have come from the link log.
  EXPECT_EQ(r.err, "");
}

// --- info ------------------------------------------------------------------------------------

TEST_F(Tool, InfoPrintsSettingsInWordsAndTheCalibrationTable) {
  const ToolResult r = Run({"info", "--simulate"});  // real time, as the README runs it
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("gain G1 (x1), filter F0, output rate I100 = 100 records/s"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SIM00001 (simulated sensor, not real data)"), std::string::npos);
  // Four groups of six axes, so 24 names are looked up.
  for (const char* group : {"ZERO", "GAIN", "TCZERO", "TCGAIN"}) {
    for (const char* axis : {"GYRO_X", "GYRO_Y", "GYRO_Z", "ACCEL_X", "ACCEL_Y", "ACCEL_Z"}) {
      // The two spaces in front matter: without them GAIN_GYRO_X would also be found inside
      // TCGAIN_GYRO_X, and a missing row could go unnoticed. The space behind closes the name.
      EXPECT_NE(r.out.find(std::string("  ") + group + "_" + axis + " "), std::string::npos)
          << group << "_" << axis;
    }
  }
  // The simulated sensor's factory gain of the X gyroscope.
  EXPECT_NE(r.out.find("GAIN_GYRO_X       16384"), std::string::npos) << r.out;
}

// --- stream ----------------------------------------------------------------------------------

TEST_F(Tool, StreamWritesAHeaderAndExactlyCountRows) {
  const ToolResult r =
      Run({"stream", "--simulate", "--virtual-time", "--rate", "I500", "--count", "20"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(r.out);
  const auto header = std::find(lines.begin(), lines.end(), kHeader);
  // The iterator is the end of one range and the start of another below, so it must point at a
  // real line.
  ASSERT_NE(header, lines.end()) << r.out;
  // Whatever comes before the column names must be a comment line, so that a CSV reader that skips
  // "#" finds the names first.
  EXPECT_TRUE(std::all_of(lines.begin(), header, [](const std::string& l) { return l[0] == '#'; }));
  const auto rows = SampleLines(r.out);
  ASSERT_EQ(rows.size(), 20u);
  // The column names and 20 rows make 21 lines, which also shows that nothing follows the last
  // row.
  EXPECT_EQ(lines.end() - header, 21);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::istringstream row(rows[i]);
    std::string time, arrival, number;
    std::getline(row, time, ',');
    std::getline(row, arrival, ',');
    std::getline(row, number, ',');
    // Samples are numbered from 1, so row 0 carries number 1.
    EXPECT_EQ(number, std::to_string(i + 1)) << rows[i];
    // Nine commas separate the ten columns named in kHeader.
    EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 9) << rows[i];
  }
  // Simulated data is labelled as such, on stderr and in the file.
  EXPECT_NE(r.err.find("simulated sensor, not real data"), std::string::npos) << r.err;
  // The newline in front requires the label to begin a line of its own in the metadata.
  EXPECT_NE(r.out.find("\n# simulated: yes"), std::string::npos) << r.out;
}

TEST_F(Tool, StreamInRealTimeToAFileAsJsonLines) {
  const ToolResult r = Run({"stream", "--simulate", "--rate", "I500", "--count", "20", "--format",
                            "jsonl", "--output", Path("s.jsonl")});
  // How this run ends depends partly on how busy the machine is, so it is not held to exit code 0
  // the way the virtual runs are.
  ASSERT_TRUE(EndedAsOnAnyMachine(r));
  EXPECT_EQ(r.out, "");
  const auto all = Lines(ReadFile(dir / "s.jsonl"));
  // One header object and 20 samples. SampleLines drops the header, which is why it gives 20 for
  // the same file.
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all[0].rfind("{\"header\":{\"tool\":\"gyrovane\",", 0), 0u) << all[0];
  const auto lines = SampleLines(ReadFile(dir / "s.jsonl"));
  ASSERT_EQ(lines.size(), 20u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    EXPECT_EQ(l.rfind("{\"time_s\":", 0), 0u) << l;
    EXPECT_NE(l.find(",\"arrival_s\":"), std::string::npos) << l;
    // The comma behind the number keeps sample 1 from matching 10 or 19.
    EXPECT_NE(l.find("\"sample\":" + std::to_string(i + 1) + ","), std::string::npos) << l;
    for (const char* key : {"GYROX", "GYROY", "GYROZ", "ACCELX", "ACCELY", "ACCELZ", "TEMP"}) {
      EXPECT_NE(l.find(std::string("\"") + key + "\":"), std::string::npos) << key;
    }
    EXPECT_EQ(l.back(), '}');
  }
  // No status line when stderr is not a terminal: only whole lines, no carriage returns.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

// A stream of a given length keeps the samples taken in it, as a real run does: on the virtual
// clock a tick falls exactly on the deadline, while the record taken then is still on the line.
struct DurationCase {
  const char* duration;
  const char* rate;
  // The duration times the rate, with no sample lost at the deadline.
  std::size_t samples;
};

void PrintTo(const DurationCase& c, std::ostream* os) {
  *os << c.duration << " at " << c.rate;
}

class DurationTest : public Tool, public ::testing::WithParamInterface<DurationCase> {};

// Runs stream and record with the same settings, because both have to wait for the record still on
// the line when the time is up.
TEST_P(DurationTest, AVirtualRunKeepsEverySampleTakenInItsDuration) {
  const DurationCase& c = GetParam();
  for (const char* command : {"stream", "record"}) {
    std::vector<std::string> args = {command,    "--simulate", "--virtual-time", "--duration",
                                     c.duration, "--rate",     c.rate,           "-q"};
    if (std::string(command) == "record") {
      // The capture's name goes directly behind the command, ahead of the options.
      args.insert(args.begin() + 1, Path("c.capture"));
      // Sends the samples to stdout, so that the rows of both commands can be counted in the same
      // way.
      args.insert(args.end(), {"-o", "-"});
    }
    const ToolResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(SampleLines(r.out).size(), c.samples) << command;
  }
}

// The counts follow from the rate: 0.5 s at 100 a second is 50 and 2 s at 50 a second is 100. The
// last row gives a bare 3, which is read as seconds: 3 samples at one a second.
INSTANTIATE_TEST_SUITE_P(Rates, DurationTest,
                         ::testing::Values(DurationCase{"500ms", "I100", 50},
                                           DurationCase{"1s", "I10", 10},
                                           DurationCase{"2s", "I50", 100},
                                           DurationCase{"3", "I1", 3}));

TEST_F(Tool, SettingsAreSentBeforeTheStreamAndReportedInWords) {
  // The same settings by name, by the figure the name carries, and by the protocol's code.
  const std::vector<std::vector<std::string>> spellings = {
      {"G8", "2", "i500"}, {"8", "F2", "500"}, {"code:4", "CODE:2", "code:0"}};
  // Each entry holds gain, filter and rate in this order. Names and the word code are accepted in
  // either case, and each spelling must lead to the same G4, F2 and I0 on the line.
  for (const auto& typed : spellings) {
    const ToolResult r = Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--gain",
                              typed[0], "--filter", typed[1], "--rate", typed[2], "--count", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("gain G8 (x8), filter F2, output rate I500 = 500 records/s"),
              std::string::npos)
        << typed[0] << " " << r.err;
    // Each round records to the same path, so this is the capture of the spelling just tried.
    const std::string capture = ReadFile(dir / "c.capture");
    const auto g = capture.find(" write G4\n");
    const auto f = capture.find(" write F2\n");
    const auto i = capture.find(" write I0\n");
    const auto s = capture.find(" write S\n");
    ASSERT_NE(g, std::string::npos) << typed[0] << "\n" << capture;
    ASSERT_NE(f, std::string::npos);
    ASSERT_NE(i, std::string::npos);
    // The latest of the three writes still has to come before the start command; their order among
    // themselves is left open.
    EXPECT_LT(std::max({g, f, i}), s) << "the settings go out before the stream starts";
  }
}

// Records lost on the line: the stream and the replay of its capture write the same rows, one
// gap stands where the records were lost, and every sample after it keeps its true number and a
// time where that number puts it.
struct LossCase {
  // Goes into the test's name together with the loss, so the pair must differ from row to row.
  const char* rate;
  const char* fault;
  // Must repeat the number after the colon in the fault: drop@2s:30 loses 30.
  std::uint64_t lost;
};

class LossTest : public Tool, public ::testing::WithParamInterface<LossCase> {};

// Records with a fault while writing the live rows to a file, replays the capture to a second
// file, and then checks the numbering and the times on the live rows, which stand for both once
// they are found equal.
TEST_P(LossTest, SamplesAfterALossKeepTheirNumbersAndTimesLiveAndReplayed) {
  const LossCase& c = GetParam();
  const ToolResult r =
      Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--rate", c.rate,
           "--sim-fault", c.fault, "--duration", "6s", "-o", Path("live.csv")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ToolResult replay = Run({"replay", Path("c.capture"), "-q", "-o", Path("replayed.csv")});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  const std::vector<std::string> live = SampleLines(ReadFile(dir / "live.csv"));
  // Whole rows are compared, so times and values must agree as well as numbers.
  ASSERT_EQ(live, SampleLines(ReadFile(dir / "replayed.csv")));

  std::vector<double> times;
  std::vector<std::uint64_t> numbers;
  for (const std::string& row : live) {
    std::istringstream in(row);
    std::string time, arrival, number;
    std::getline(in, time, ',');
    std::getline(in, arrival, ',');
    std::getline(in, number, ',');
    times.push_back(std::stod(time));
    numbers.push_back(std::stoull(number));
  }
  // Guards the arithmetic below against a nearly empty run. The slowest row has 6 s at 50 a
  // second, about 300 samples less 7.
  ASSERT_GT(numbers.size(), 100u);
  EXPECT_EQ(numbers.front(), 1u);
  std::size_t jumps = 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    // Consecutive numbers are the normal case; what gets past this line is a gap.
    if (numbers[i] == numbers[i - 1] + 1) continue;
    ++jumps;
    // With 30 records lost, sample n is followed by n + 31, so the difference is the loss plus
    // one.
    EXPECT_EQ(numbers[i] - numbers[i - 1], c.lost + 1) << "before sample " << numbers[i];
    // The space after the number keeps "sample 20" from matching a message about sample 201.
    EXPECT_NE(r.err.find(fmt::format("gap: {} records lost before sample {} ", c.lost, numbers[i])),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(jumps, 1u);
  // Divided by the span of the numbers, not by the count of rows. Counting rows would leave out
  // the lost records and make the period too long.
  const double period =
      (times.back() - times.front()) / static_cast<double>(numbers.back() - numbers.front());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const double expected = times.front() + static_cast<double>(numbers[i] - 1) * period;
    // Half a period is the largest error that still points to the right number: at I100 that is
    // about 5 ms, while a sample placed one number off would be out by about 10 ms.
    ASSERT_LT(std::abs(times[i] - expected), period / 2) << "sample " << numbers[i];
  }
}

INSTANTIATE_TEST_SUITE_P(DropFault, LossTest,
                         ::testing::Values(LossCase{"I100", "drop@2s:30", 30},
                                           LossCase{"I500", "drop@3s:100", 100},
                                           LossCase{"I50", "drop@2500ms:7", 7}),
                         [](const ::testing::TestParamInfo<LossCase>& p) {
                           // GoogleTest wants letters, digits and underscores in a name, which
                           // rules out the fault's "@" and ":". The first row becomes I100_30.
                           return std::string(p.param.rate) + "_" + std::to_string(p.param.lost);
                         });

TEST_F(Tool, ASensorUnpluggedMidStreamEndsWithItsErrorAndExitCode3) {
  const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--duration", "5s",
                            "--sim-fault", "unplug@300ms", "-o", Path("s.csv")});
  EXPECT_EQ(r.exit_code, 3);
  // Counted from the file and then put into the expected message, so the summary has to agree with
  // what was actually written.
  const std::size_t rows = SampleLines(ReadFile(dir / "s.csv")).size();
  ASSERT_GE(rows, 1u);
  EXPECT_NE(r.err.find("the sensor was unplugged or its link failed (error 4: I/O error); the "
                       "stream has ended after " +
                       std::to_string(rows) + " samples"),
            std::string::npos)
      << r.err;
  // The samples before the unplug are all there, up to about 300 ms at I100.
  EXPECT_GE(rows, 28u);
  EXPECT_LE(rows, 31u);
}

// Unlike a pulled cable, silence gives no failing call, so it takes a full second without data
// before the tool can tell. The stream's length of 5 s leaves time for that after the fault.
TEST_F(Tool, ASensorThatFallsSilentEndsWithError11) {
  const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--duration", "5s",
                            "--sim-fault", "silence@200ms"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("the sensor stopped sending for one second (error 11); the stream has "
                       "ended after"),
            std::string::npos)
      << r.err;
}

TEST_F(Tool, ErrorsThatDoNotEndTheStreamArePrintedInWordsAndGiveExitCode4) {
  const ToolResult r =
      Run({"stream", "--simulate", "--virtual-time", "--duration", "400ms", "--rate", "I20",
           "--sim-fault", "error@100ms:7", "--sim-fault", "burst@200ms:150"});
  // The stream ran to its end, so this is neither 0 nor the 3 of a stream that was cut off.
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find(" from the simulated sensor, 2 errors\n"), std::string::npos) << r.err;
  // The sensor's own numbers are reported with 100 added: its 7 is error 107.
  EXPECT_NE(r.err.find("gyrovane: the sensor reported its error 7 (error 107)\n"),
            std::string::npos)
      << r.err;
  // The burst puts 150 records of 29 bytes into the buffer at once, 4350 bytes, which is just over
  // the limit of 4095.
  EXPECT_NE(r.err.find("gyrovane: the receive buffer held more than 4095 characters (error 12)\n"),
            std::string::npos)
      << r.err;
}

TEST_F(Tool, AnErrorRaisedOnTickAfterTickIsPrintedOnceAndCounted) {
  // 400 records at once: the buffer stays above its limit for two reads in a row.
  const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--duration", "400ms",
                            "--rate", "I20", "--sim-fault", "burst@100ms:400", "-q"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  // The complete list is compared: the message once, and then a count in place of its repetition.
  // The burst of 400 records is 11600 bytes, far more than in the test above.
  EXPECT_EQ(r.ErrLines(),
            (std::vector<std::string>{
                "gyrovane: the receive buffer held more than 4095 characters (error 12)",
                "gyrovane: error 12 came 1 more time in a row"}));
}

TEST_F(Tool, CtrlCEndsTheStreamThroughTheDelayedClose) {
  const std::filesystem::path csv = dir / "s.csv";
  const ToolResult r = RunTool({"stream", "--simulate", "-o", csv.string()}, dir, [&](pid_t pid) {
    // Wait until samples flow, then press Ctrl-C.
    for (int i = 0; i < 500 && SampleLines(ReadFile(csv)).size() < 3; ++i) {
      // At most 500 rounds of 10 ms. The file is read afresh in each round, so the loop also
      // depends on the tool flushing rows while it streams.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGINT);
  });
  EXPECT_TRUE(EndedAsOnAnyMachine(r));
  EXPECT_NE(r.err.find("(interrupted)"), std::string::npos) << r.err;
  // The rows seen before the signal must still be in the file after the shutdown.
  EXPECT_GE(SampleLines(ReadFile(csv)).size(), 3u);
}

// The script needs bash, because PIPESTATUS is what gives the exit code of the first program in a
// pipe. The scratch path follows the script as an argument and so arrives in it as $0.
TEST_F(Tool, AReaderThatClosesThePipeEndsTheStreamCleanly) {
  // `gyrovane stream | head`: without a limit, only the closed pipe can end this stream.
  const ToolResult r =
      RunTool({"-c",
               std::string("'") + GYROVANE_EXE +
                   "' stream --simulate --virtual-time 2>\"$0/err\" | head -n 3 >/dev/null; "
                   "echo ${PIPESTATUS[0]} >\"$0/status\"",
               dir.path().string()},
              dir, nullptr, "/bin/bash");
  // This is the exit code of the shell itself; the tool's own was written to the status file.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "status"), "0\n");
  const std::string err = ReadFile(dir / "err");
  EXPECT_NE(err.find("(output closed)"), std::string::npos) << err;
  // A pipe's reader gets the samples at every tick, so the stream hears of the close once the
  // pipe's 64 KiB are full: about 1,400 rows. Held for a file's few flushes a second, they would
  // fill the 256 KiB buffer first, 6,000 rows and more.
  const std::size_t summary = err.find(" samples in ");
  ASSERT_NE(summary, std::string::npos) << err;
  // Steps back from the words to the character before the digits, so that the number can be cut
  // out. If the digits start the text, npos + 1 wraps to 0, which is right as well.
  const std::size_t number = err.find_last_not_of("0123456789", summary - 1) + 1;
  const std::size_t samples = std::stoul(err.substr(number, summary - number));
  // The limit lies between the roughly 1,400 rows of a pipe served at every tick and the 6,000 of
  // a buffer that fills first, so it tells the two apart.
  EXPECT_LT(samples, 3000u) << err;
}

TEST_F(Tool, AFullDiskFailsTheStreamInOneLineAfterClosingTheSensor) {
  const ToolResult r =
      Run({"stream", "--simulate", "--virtual-time", "--count", "5", "-q", "-o", "/dev/full"});
  // Every write to /dev/full fails for lack of space. With -q the failure is the one line left on
  // stderr.
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
      << r.err;
}

TEST_F(Tool, OnATerminalAStatusLineShowsRateQueueErrorsAndFace) {
  // stderr on a pseudo-terminal, as in an interactive shell.
  int controller = -1, terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  std::string seen;
  // The terminal has to be drained while the tool runs. Its buffer is small, and a tool blocked on
  // writing to it would not finish.
  std::thread reader([&] {
    char buf[4096];
    // Ends on 0 and on an error alike; Linux reports an error here once the last open end of the
    // terminal is closed.
    for (ssize_t n; (n = read(controller, buf, sizeof buf)) > 0;) seen.append(buf, n);
  });
  const ToolResult r = RunTool({"stream", "--simulate", "--duration", "700ms", "--sim-fault",
                                "error@100ms:5", "-o", Path("s.csv")},
                               dir, nullptr, nullptr, terminal);
  // The order matters. While this process holds the terminal open the reader's read does not end
  // and join would wait for good; after join the text can be read without a race, and the
  // controller is no longer in use.
  close(terminal);
  reader.join();
  close(controller);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(seen.find(" samples/s  queue high-water "), std::string::npos) << seen;
  // The sensor's error; on a machine too busy to tick in time, the receive buffer's too.
  const bool overflowed = seen.find("error 12") != std::string::npos;
  // The number shown has to fit the errors that were really reported, so the expected text is
  // chosen from what was seen.
  EXPECT_NE(seen.find(overflowed ? "errors 2  streaming" : "errors 1  streaming"),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("face"), std::string::npos) << seen;
  // A report clears the status line before it is printed, so it starts a line of its own.
  EXPECT_NE(seen.find("\x1b[Kgyrovane: the sensor reported its error 5 (error 105)"),
            std::string::npos)
      << seen;
}

TEST_F(Tool, AnUnwritableOutputFailsInOneLine) {
  // The folders on the way to the file do not exist, and the tool must report that without
  // creating them.
  const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--count", "3", "-o",
                            (dir / "no" / "such" / "dir.csv").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// --- params ----------------------------------------------------------------------------------

std::string Parameters(int stars) {
  // Each value is its own index, so Parameters(3) is "P0*1*2*". For 27 values the length is 1 + 10
  // x 2 + 17 x 3 = 72 bytes.
  std::string p = "P";
  for (int i = 0; i < stars; ++i) p += std::to_string(i) + "*";
  return p;
}

struct ParamsCase {
  std::string text;
  int exit_code;
  std::string says;  // on stdout for success, in the one stderr line otherwise
};

// Rows with 40,000 characters would flood the output, so long ones are cut to 37 characters and
// three dots, 40 in all.
void PrintTo(const ParamsCase& c, std::ostream* os) {
  *os << (c.text.size() > 40 ? c.text.substr(0, 37) + "..." : c.text);
}

class ParamsTest : public Tool, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(ParamsTest, ReportsTheResultInWords) {
  const ParamsCase& c = GetParam();
  const ToolResult r = Run({"params", c.text, "--simulate", "--virtual-time"});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  // A result goes to stdout and a failure to stderr, so the row's text is searched for where it
  // belongs.
  if (c.exit_code == 0) {
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  } else {
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// The number of stars is checked first and gives exit code 2. The last row has the right 27 and is
// too long all the same, so it gets past that check and fails later with exit code 1.
INSTANTIATE_TEST_SUITE_P(
    Strings, ParamsTest,
    ::testing::Values(
        ParamsCase{Parameters(27), 0,
                   "parameters sent: " + std::to_string(Parameters(27).size()) +
                       " bytes, result 0; the sensor reported no error\n"},
        ParamsCase{"N" + Parameters(27).substr(1), 0, "result 0"},
        ParamsCase{"Z", 0, "parameters sent: 1 byte, result 0"},
        // Only the Z goes out, whatever follows it.
        ParamsCase{"Zero*", 0, "parameters sent: 1 byte (Z alone: what follows it is not sent)"},
        ParamsCase{Parameters(26), 2, "the parameter string: expected 27 '*', found 26"},
        ParamsCase{Parameters(28), 2, "expected 27 '*', found 28"},
        ParamsCase{std::string("P") + std::string(40000, '*'), 2, "found 40000"},
        ParamsCase{Parameters(27) + std::string(40000, 'x'), 1, "Overflow"}));

TEST_F(Tool, AWrongParameterCountIsRefusedBeforeTheSensorIsOpened) {
  // No sensor at all: a check made after the open would report that instead.
  const ToolResult r =
      Run({"params", Parameters(3), "--backend", "serial", "--serial-dir", dir.path().string()});
  // With no sensor in the folder, a check made too late would end with 1 and other words.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.ErrLines(),
            std::vector<std::string>{"gyrovane: the parameter string: expected 27 '*', found 3; "
                                     "see gyrovane params --help"});
}

TEST_F(Tool, ParamsReadsTheFirstLineOfAFile) {
  // The file has Windows line ends, and neither the carriage return nor the second line may be
  // sent: the byte count below is that of the bare string.
  WriteFile(dir / "p.txt", Parameters(27) + "\r\nsecond line ignored\n");
  const ToolResult r = Run({"params", "@" + Path("p.txt"), "--simulate", "--virtual-time"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("parameters sent: " + std::to_string(Parameters(27).size()) + " bytes"),
            std::string::npos)
      << r.out;

  const ToolResult missing = Run({"params", "@" + Path("none.txt"), "--simulate"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.ErrLines(),
            std::vector<std::string>{"gyrovane: cannot read " + Path("none.txt") +
                                     ": No such file or directory"});
}

// --- record and replay -------------------------------------------------------------------------

TEST_F(Tool, ALiveRecordingReplaysToTheSameSamples) {
  // In real time, as a user records: the replay must decode what the live stream decoded.
  const ToolResult live = Run({"record", Path("c.capture"), "--simulate", "--rate", "I500",
                               "--count", "20", "-o", Path("live.csv")});
  // A real-time run, so its exit code is not pinned to 0; the replay below is judged in the same
  // way.
  ASSERT_TRUE(EndedAsOnAnyMachine(live));
  const ToolResult replay = Run({"replay", Path("c.capture")});
  ASSERT_TRUE(EndedAsOnAnyMachine(replay));
  const auto live_rows = SampleLines(ReadFile(dir / "live.csv"));
  EXPECT_EQ(live_rows.size(), 20u);
  // Full rows are compared, so the capture must hold enough to rebuild the arrival times along
  // with the values.
  EXPECT_EQ(SampleLines(replay.out), live_rows) << "the same samples, at the same times";
  // A capture of the simulated sensor stays labelled as simulated when replayed.
  EXPECT_NE(replay.err.find("simulated sensor, not real data"), std::string::npos) << replay.err;
}

// The name was given and valid, yet a sensor that does not answer must not leave an empty or
// half-written capture behind.
TEST_F(Tool, ARecordingThatCannotOpenLeavesNoCapture) {
  const ToolResult r = Run(
      {"record", Path("c.capture"), "--simulate", "--virtual-time", "--sim-fault", "no-answer"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "c.capture"));
}

TEST_F(Tool, ReplayIsDeterministic) {
  ASSERT_TRUE(
      EndedAsOnAnyMachine(Run({"record", Path("c.capture"), "--simulate", "--count", "10"})));
  const ToolResult a = Run({"replay", Path("c.capture"), "--format", "jsonl"});
  const ToolResult b = Run({"replay", Path("c.capture"), "--format", "jsonl"});
  ASSERT_TRUE(EndedAsOnAnyMachine(a));
  // Makes sure there is something to compare, since two empty outputs would be equal too.
  EXPECT_EQ(SampleLines(a.out).size(), 10u);
  // The metadata is compared as well; both runs name the same capture, so it does not differ.
  EXPECT_EQ(a.out, b.out);
}

TEST_F(Tool, ARealtimeReplayGivesTheSamplesAtTheirRecordedPace) {
  // Recorded on the virtual clock, so this takes no real time although its records span 400 ms.
  ASSERT_EQ(Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--rate", "I50",
                 "--duration", "400ms", "-q"})
                .exit_code,
            0);
  const ToolResult fast = Run({"replay", Path("c.capture"), "-q"});
  // A steady clock, so that a change of the system's time during the run cannot distort the
  // result.
  const auto start = std::chrono::steady_clock::now();
  const ToolResult paced = Run({"replay", Path("c.capture"), "-q", "--realtime"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(paced.exit_code, 0) << paced.err;
  EXPECT_EQ(SampleLines(paced.out), SampleLines(fast.out)) << "times and all";
  // 400 ms at 50 samples a second.
  EXPECT_EQ(SampleLines(paced.out).size(), 20u);
  // Sleeping to each record's time cannot take less than the recording lasted, however slow
  // the machine; an instant replay takes next to nothing.
  EXPECT_GE(took, std::chrono::milliseconds(400));
}

TEST_F(Tool, ReplayRefusesWhatIsNotACapture) {
  // The record on the third line is stamped 3 after one stamped 5, which is what the message must
  // point out, with the number of the line.
  WriteFile(dir / "bad.capture", "gyrovane-capture 1\n5 open GV1\n3 read H\n");
  ToolResult r = Run({"replay", Path("bad.capture")});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("line 3: time runs backwards"), std::string::npos) << r.err;

  r = Run({"replay", Path("missing.capture")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

// Committed captures of the simulated sensor, with faults, and the replay output they must give.
class GoldenReplayTest : public Tool, public ::testing::WithParamInterface<const char*> {};

// Each name stands for four files: the .capture to replay, and the .exit, .csv and .stderr that
// hold the complete expected result. A change to the rows or to the wording of a message needs
// these files updated too.
TEST_P(GoldenReplayTest, MatchesTheExpectedOutput) {
  const std::filesystem::path golden = GOLDEN_DIR;
  const std::string name = GetParam();
  // Without metadata: it names the capture by its path, which differs from checkout to checkout.
  const ToolResult r =
      Run({"replay", (golden / (name + ".capture")).string(), "-q", "--no-metadata"});
  // The .exit file ends with a newline, so one is added to the number.
  EXPECT_EQ(std::to_string(r.exit_code) + "\n", ReadFile(golden / (name + ".exit")));
  EXPECT_EQ(r.out, ReadFile(golden / (name + ".csv")));
  EXPECT_EQ(r.err, ReadFile(golden / (name + ".stderr")));
}

// The faulty captures keep the messages and exit codes of a replay fixed, which the clean one
// cannot do.
INSTANTIATE_TEST_SUITE_P(Captures, GoldenReplayTest,
                         ::testing::Values("clean", "unplug", "silence", "sensor-error", "burst"));

// --- files -------------------------------------------------------------------------------------

// Every file that cannot be used is named with the system's own reason, in one line.
TEST_F(Tool, FilesThatCannotBeUsedAreNamedWithTheSystemsReason) {
  // The samples and the capture made here are inputs to the cases below, so the test stops if
  // either run fails.
  ASSERT_EQ(
      Run({"stream", "--simulate", "--virtual-time", "--count", "5", "-q", "-o", Path("s.csv")})
          .exit_code,
      0);
  ASSERT_EQ(Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--count", "5", "-q"})
                .exit_code,
            0);
  WriteFile(dir / "header.csv", "# gyrovane\n" + std::string(kHeader) + "\n");
  std::filesystem::create_directory(dir / "folder.svg");
  // The link gives the full device a name ending in .svg, since plot refuses other names before it
  // writes anything.
  std::filesystem::create_symlink("/dev/full", dir / "full.svg");
  // A second name for the same file. Comparing paths would not notice it, so the tool has to
  // compare the files themselves.
  std::filesystem::create_hard_link(dir / "c.capture", dir / "linked.capture");
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the one line on stderr begins with this
  };
  // The record case spells one path in two ways, with "/./" in the second, and the replay case
  // uses the hard link. Both are usage errors with exit code 2, while files the system refuses
  // give 1.
  const std::vector<Case> cases = {
      {{"plot", d + "/missing.csv", "-o", d + "/a.svg"},
       1,
       "gyrovane: cannot read " + d + "/missing.csv: No such file or directory"},
      {{"plot", d, "-o", d + "/a.svg"}, 1, "gyrovane: cannot read " + d + ": Is a directory"},
      {{"plot", d + "/s.csv", "-o", d + "/folder.svg"},
       1,
       "gyrovane: cannot write " + d + "/folder.svg: Is a directory"},
      {{"plot", d + "/s.csv", "-o", d + "/full.svg"},
       1,
       "gyrovane: cannot write " + d + "/full.svg: No space left on device"},
      // sysfs takes no new files, whoever asks.
      {{"plot", d + "/s.csv", "-o", "/sys/gyrovane.svg"},
       1,
       "gyrovane: cannot write /sys/gyrovane.svg: "},
      {{"plot", d + "/header.csv", "-o", d + "/a.svg"},
       1,
       "gyrovane: " + d + "/header.csv: no samples in it, only the column names: nothing to plot"},
      {{"stream", "--simulate", "--virtual-time", "--count", "5", "-q", "-o", d},
       1,
       "gyrovane: cannot write " + d + ": Is a directory"},
      {{"record", d + "/c.capture", "--simulate", "--virtual-time", "--count", "5", "-o",
        d + "/./c.capture"},
       2,
       "gyrovane: " + d + "/c.capture is both the capture and --output"},
      {{"replay", d + "/c.capture", "-o", d + "/linked.capture"},
       2,
       "gyrovane: " + d + "/c.capture is both the capture and --output"},
  };
  for (const Case& c : cases) {
    const ToolResult r = Run(c.args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.exit_code, c.exit_code) << line << "\n" << r.err;
    // Stops at the first case that fails this, because the next line reads element 0.
    ASSERT_EQ(r.ErrLines().size(), 1u) << line << "\n" << r.err;
    EXPECT_EQ(r.ErrLines()[0].rfind(c.err, 0), 0u) << line << "\n" << r.err;
  }
  // Neither file of a refused pair was touched.
  EXPECT_EQ(ReadFile(dir / "linked.capture").rfind("gyrovane-capture", 0), 0u);
}

TEST_F(Tool, PlotReadsJsonLinesAndTheStandardInputAndWritesTheStandardOutput) {
  ASSERT_EQ(Run({"stream", "--simulate", "--virtual-time", "--count", "7", "-q", "--format",
                 "jsonl", "-o", Path("s.jsonl")})
                .exit_code,
            0);
  ToolResult r = Run({"plot", Path("s.jsonl"), "-o", Path("j.svg")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The number in the title shows that every sample of the input was read.
  EXPECT_NE(ReadFile(dir / "j.svg").find("(7 samples)"), std::string::npos);

  // A capture is replayed and its samples drawn.
  ASSERT_EQ(
      Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--count", "11", "-q"})
          .exit_code,
      0);
  // Through a folder of its own under TMPDIR, left behind neither when it works nor when the
  // capture is refused.
  const std::filesystem::path tmp = dir / "tmp";
  std::filesystem::create_directory(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The tool inherits the environment of this process, so it sees the TMPDIR set above. The
  // variable outlasts the run and has to be removed again before the test ends.
  r = Run({"plot", Path("c.capture"), "-o", Path("c.svg")});
  // Checked before the exit code, so that leftovers are reported even when the plot itself fails.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ReadFile(dir / "c.svg").find("(11 samples)"), std::string::npos);
  WriteFile(dir / "bad.capture", "gyrovane-capture 1\n5 open GV1\n3 read H\n");
  r = Run({"plot", Path("bad.capture"), "-o", Path("bad.svg")});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  // The capture is the good one from before; this time the temporary folder is what cannot be
  // used.
  r = Run({"plot", Path("c.capture"), "-o", Path("c.svg")});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("gyrovane: cannot replay " + Path("c.capture") + ": ", 0), 0u) << r.err;

  // A pipeline, as a user types it.
  r = RunTool(
      {"-c", std::string(GYROVANE_EXE) + " stream --simulate --virtual-time --count 9 -q | " +
                 GYROVANE_EXE + " plot - -o -"},
      dir, nullptr, "/bin/sh");
  // Without pipefail a shell returns the exit code of the last program in the pipe, so this is
  // plot's.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("<?xml", 0), 0u) << r.out.substr(0, 100);
  EXPECT_NE(r.out.find("the standard input (9 samples)"), std::string::npos);
}

// --- plot and about ----------------------------------------------------------------------------

TEST_F(Tool, PlotDrawsSevenLinesInAnSvg) {
  ASSERT_EQ(Run({"stream", "--simulate", "--virtual-time", "--count", "50", "-o", Path("s.csv")})
                .exit_code,
            0);
  const ToolResult r = Run({"plot", Path("s.csv"), "--output", Path("s.svg")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string svg = ReadFile(dir / "s.svg");
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
  // "</svg>" and its newline are 7 characters. On text shorter than that the subtraction would
  // wrap and substr would throw.
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  std::size_t paths = 0;
  // Starts at the first path that begins with a move, then steps one character past each match to
  // find the next.
  for (auto p = svg.find("<path d=\"M"); p != std::string::npos; p = svg.find("<path", p + 1)) {
    ++paths;
  }
  // One line for each measured column: three of the gyroscope, three of the accelerometer, and the
  // temperature.
  EXPECT_EQ(paths, 7u);
  for (const char* name :
       {"Gyroscope", "Accelerometer", "Temperature", "GYROX", "ACCELZ", "TEMP"}) {
    EXPECT_NE(svg.find(name), std::string::npos) << name;
  }
  // Every tag that opens is closed: a cheap check that the document is well formed.
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '<'), std::count(svg.begin(), svg.end(), '>'));
}

TEST_F(Tool, PlotRefusesAFileThatIsNotAStreamCsv) {
  WriteFile(dir / "x.csv", "time,value\n1,2\n");
  const ToolResult r = Run({"plot", Path("x.csv"), "-o", Path("x.svg")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("expected the header"), std::string::npos) << r.err;
  // The input is judged before the output is created, so a refused file leaves no empty image.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.svg"));
}

TEST_F(Tool, AboutPrintsTheAboutTexts) {
  const ToolResult r = Run({"about"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("About Gyrovane"), std::string::npos) << r.out;
  // The --version row in the command line table spells out the same number, so the two change
  // together.
  EXPECT_NE(r.out.find("Version 1.0.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("without warranty"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace gyrovane::testing
