// The tool's files as their readers meet them: the time columns and what the files say of
// themselves, gaps, replays that give the live run's times, files cut short, and streams ended by
// signals (the built binary, as a service manager or a closed terminal would end it).
#include "cli/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <regex>

#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  ScratchDir dir;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- What a file holds, in each format -------------------------------------------------------

struct FormatCase {
  std::vector<std::string> options;
  // How the file's first line begins, and a part of what comes before the first sample (empty:
  // nothing but the column names).
  const char* first_line;
  const char* metadata;
  // The first sample, whole.
  const char* first_sample;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  for (const std::string& o : c.options) *os << o << ' ';
}

class FileFormat : public Files, public ::testing::WithParamInterface<FormatCase> {};

// On virtual time the UTC clock starts at 2000-01-01, so even the UTC times are the same on
// every run; -q leaves the file as it is.
TEST_P(FileFormat, BeginsWithWhatItHoldsThenTimedSamples) {
  const FormatCase& c = GetParam();
  std::vector<std::string> args = {
      "stream", "--simulate", "--virtual-time", "--gain", "G8", "--count", "3", "-q"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const ToolResult r = Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(c.first_line, 0), 0u) << lines[0];
  const auto samples = SampleLines(r.out);
  ASSERT_EQ(samples.size(), 3u) << r.out;
  EXPECT_EQ(samples[0], c.first_sample);
  const std::string before_samples = r.out.substr(0, r.out.find(samples[0]));
  if (*c.metadata != '\0') {
    EXPECT_TRUE(Has(before_samples, c.metadata)) << r.out;
  } else {
    EXPECT_EQ(before_samples.find('#'), std::string::npos) << r.out;
    EXPECT_EQ(before_samples.find("header"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FileFormat,
    ::testing::Values(
        FormatCase{{},
                   "# gyrovane 1.0.0: samples of a six-axis inertial sensor",
                   "# sensor: SIM00001\n# simulated: yes, the built-in simulated sensor: NOT REAL "
                   "DATA\n# source: simulated sensor, not real data\n# settings: gain G8 (x8), "
                   "filter F0, output rate I100 = 100 records/s\n# utc_start: "
                   "2000-01-01T00:00:00.014633Z\n",
                   "0.011257,0.011837,1,147,2727,1603,9,262,4087,2502"},
        FormatCase{{},
                   "# gyrovane 1.0.0: samples of a six-axis inertial sensor",
                   " GAIN_GYRO_X=16384 ",
                   "0.011257,0.011837,1,147,2727,1603,9,262,4087,2502"},
        FormatCase{{"--time", "utc"},
                   "# gyrovane 1.0.0: samples of a six-axis inertial sensor",
                   "\ntime_utc,arrival_utc,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP\n",
                   "2000-01-01T00:00:00.025890Z,2000-01-01T00:00:00.026470Z,1,147,2727,1603,9,262,"
                   "4087,2502"},
        FormatCase{{"--no-metadata"},
                   "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP",
                   "",
                   "0.011257,0.011837,1,147,2727,1603,9,262,4087,2502"},
        FormatCase{{"--format", "jsonl"},
                   "{\"header\":{\"tool\":\"gyrovane\",\"version\":\"1.0.0\",\"sensor\":"
                   "\"SIM00001\",\"simulated\":true,\"source\":\"simulated sensor, not real "
                   "data\",\"gain\":\"G8\",\"filter\":\"F0\",\"rate\":\"I100\",",
                   "\"utc_start\":\"2000-01-01T00:00:00.014633Z\"",
                   "{\"time_s\":0.011257,\"arrival_s\":0.011837,\"sample\":1,\"GYROX\":147,"
                   "\"GYROY\":2727,\"GYROZ\":1603,\"ACCELX\":9,\"ACCELY\":262,\"ACCELZ\":4087,"
                   "\"TEMP\":2502}"},
        FormatCase{{"--format", "jsonl", "--time", "utc", "--no-metadata"},
                   "{\"time_utc\":\"2000-01-01T00:00:00.025890Z\",\"arrival_utc\":\"2000-01-01T00:"
                   "00:00.026470Z\",\"sample\":1,\"GYROX\":147,\"GYROY\":2727,\"GYROZ\":1603,"
                   "\"ACCELX\":9,\"ACCELY\":262,\"ACCELZ\":4087,\"TEMP\":2502}",
                   "",
                   "{\"time_utc\":\"2000-01-01T00:00:00.025890Z\",\"arrival_utc\":\"2000-01-01T00:"
                   "00:00.026470Z\",\"sample\":1,\"GYROX\":147,\"GYROY\":2727,\"GYROZ\":1603,"
                   "\"ACCELX\":9,\"ACCELY\":262,\"ACCELZ\":4087,\"TEMP\":2502}"}));

TEST_F(Files, ABadTimeFormatIsRefused) {
  const ToolResult r = Run({"stream", "--simulate", "--time", "local"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Has(r.err, "--time local: use seconds or utc")) << r.err;
}

// The output file's name picks the format unless --format is given; hours are a duration.
TEST_F(Files, TheFormatFollowsTheFileNameUnlessGiven) {
  struct Case {
    const char* file;
    std::vector<std::string> options;
    char first;  // the first character of the file: '#' for CSV, '{' for JSON lines
  };
  const Case cases[] = {
      {"run.jsonl", {}, '{'},
      {"run.csv", {}, '#'},
      {"run.txt", {}, '#'},
      {"run.jsonl", {"--format", "csv"}, '#'},
      {"run.csv", {"--format", "jsonl"}, '{'},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"stream", "--simulate", "--virtual-time", "--count", "2",
                                     "-q",     "-o",         Path(c.file)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = ReadFile(dir / c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    EXPECT_EQ(text.front(), c.first) << c.file << " " << ::testing::PrintToString(c.options);
  }
  // record's copy of the samples follows the same rule.
  ASSERT_EQ(Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--count", "2", "-q",
                 "-o", Path("rec.jsonl")})
                .exit_code,
            0);
  EXPECT_EQ(ReadFile(dir / "rec.jsonl").front(), '{');
}

TEST_F(Files, ADurationInHours) {
  // 0.001 h is 3.6 s: 360 samples at 100 a second, on virtual time in a moment.
  const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--rate", "I100",
                            "--duration", "0.001h", "-q", "--no-metadata"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = std::count(r.out.begin(), r.out.end(), '\n') - 1;  // the column names
  EXPECT_NEAR(static_cast<double>(rows), 360, 2) << r.out.substr(0, 200);
}

// --- Gaps --------------------------------------------------------------------------------------

TEST_F(Files, RecordsLostOnTheLineAreAGapOnStderrInJsonLinesAndInTheSummary) {
  const ToolResult r =
      Run({"stream", "--simulate", "--virtual-time", "--rate", "I100", "--duration", "8s",
           "--sim-fault", "drop@4s:30", "--format", "jsonl", "-o", Path("s.jsonl")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(ReadFile(dir / "s.jsonl"));
  std::vector<std::string> gaps;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(gaps),
               [](const std::string& l) { return l.rfind("{\"gap\":", 0) == 0; });
  ASSERT_EQ(gaps.size(), 1u) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(gaps[0], m,
                               std::regex(R"(\{"gap":\{"before_sample":(\d+),"missing":30\}\})")))
      << gaps[0];
  // The gap entry comes just before the sample it names; the sample numbers jump by the records
  // lost, and the sample times by their periods: 31 periods of 10 ms.
  const auto at = std::find(lines.begin(), lines.end(), gaps[0]);
  ASSERT_TRUE(at != lines.begin() && at + 1 != lines.end());
  EXPECT_TRUE(Has(*(at + 1), "\"sample\":" + m[1].str() + ",")) << *(at + 1);
  EXPECT_TRUE(Has(*(at - 1), "\"sample\":" + std::to_string(std::stoi(m[1].str()) - 31) + ","))
      << *(at - 1);
  double before = 0, after = 0;
  ASSERT_EQ(std::sscanf((at - 1)->c_str(), "{\"time_s\":%lf", &before), 1);
  ASSERT_EQ(std::sscanf((at + 1)->c_str(), "{\"time_s\":%lf", &after), 1);
  EXPECT_NEAR(after - before, 0.31, 0.002);
  EXPECT_TRUE(Has(r.err, "gyrovane: gap: 30 records lost before sample " + m[1].str() + " "))
      << r.err;
  EXPECT_TRUE(Has(r.err, " from the simulated sensor, 1 gap (30 records lost)\n")) << r.err;
}

// The plot draws no line across records that were lost: each channel's line starts again after
// the gap, from a CSV (its sample numbers jump) as from JSON lines (a gap entry).
TEST_F(Files, ThePlotBreaksItsLinesAtAGap) {
  for (const char* format : {"csv", "jsonl"}) {
    const std::string samples = Path(std::string("s.") + format);
    const ToolResult r =
        Run({"stream", "--simulate", "--virtual-time", "--rate", "I100", "--duration", "6s",
             "--sim-fault", "drop@3s:30", "--format", format, "-o", samples});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const ToolResult plot = Run({"plot", samples, "-o", Path("s.svg")});
    ASSERT_EQ(plot.exit_code, 0) << plot.err;
    const std::string svg = ReadFile(dir / "s.svg");
    std::size_t paths = 0, broken = 0;
    for (std::size_t at = svg.find("<path d=\""); at != std::string::npos;
         at = svg.find("<path d=\"", at + 1)) {
      ++paths;
      const std::string d = svg.substr(at, svg.find('"', at + 9) - at);
      if (d.find(" M") != std::string::npos) ++broken;
    }
    EXPECT_EQ(paths, 7u) << format;
    EXPECT_EQ(broken, 7u) << format << ": every channel's line breaks at the gap";
  }
}

TEST_F(Files, AStreamWithoutLossesHasNoGap) {
  const ToolResult r = Run({"stream", "--simulate", "--virtual-time", "--rate", "I500",
                            "--duration", "8s", "--format", "jsonl", "-o", Path("s.jsonl")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Has(ReadFile(dir / "s.jsonl"), "\"gap\"")) << r.err;
  EXPECT_FALSE(Has(r.err, "gap")) << r.err;
}

// --- Replays give the live run's times -----------------------------------------------------------

struct RecordCase {
  const char* name;
  std::vector<std::string> options;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplayTimes : public Files, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ReplayTimes, AreTheLiveRunsToTheMicrosecond) {
  std::vector<std::string> args = {"record", Path("c.capture"), "--simulate", "-q",
                                   "-o",     Path("live.csv")};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const ToolResult live = Run(args);
  ASSERT_EQ(live.exit_code, 0) << live.err;
  const ToolResult replay = Run({"replay", Path("c.capture"), "-q", "-o", Path("replay.csv")});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  const std::string live_csv = ReadFile(dir / "live.csv");
  const std::string replay_csv = ReadFile(dir / "replay.csv");
  const auto rows = SampleLines(live_csv);
  ASSERT_GT(rows.size(), 100u);
  EXPECT_EQ(SampleLines(replay_csv), rows);
  // The replay says what the live run said of it, the UTC start included; only the source
  // names the capture.
  const auto utc_start = [](const std::string& csv) {
    const auto at = csv.find("# utc_start: ");
    return at == std::string::npos ? std::string() : csv.substr(at, csv.find('\n', at) - at);
  };
  EXPECT_FALSE(utc_start(live_csv).empty());
  EXPECT_EQ(utc_start(replay_csv), utc_start(live_csv));
  EXPECT_TRUE(Has(replay_csv, "# source: replay of " + Path("c.capture"))) << replay_csv;
  EXPECT_EQ(live.err, replay.err) << "the same gaps and errors";
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, ReplayTimes,
    ::testing::Values(
        // In real time the host's ticks come late by however much the machine is loaded.
        RecordCase{"real_time", {"--rate", "I500", "--count", "1500"}},
        RecordCase{"virtual_time", {"--virtual-time", "--rate", "I250", "--duration", "5s"}},
        RecordCase{"virtual_time_with_a_gap",
                   {"--virtual-time", "--rate", "I100", "--duration", "8s", "--sim-fault",
                    "drop@4s:30"}}));

TEST_F(Files, UtcTimesOfACaptureWithoutAClockReadingAreRefused) {
  // Captures from before the UTC reading replay as before, with seconds.
  const fs::path golden = GOLDEN_DIR;
  ToolResult r = Run({"replay", (golden / "clean.capture").string(), "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\n# utc_start: unknown")) << r.out;
  r = Run({"replay", (golden / "clean.capture").string(), "--time", "utc"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "holds no reading of the real-time clock")) << r.err;
}

// --- Files cut short ---------------------------------------------------------------------------

// `replay` and `plot` take what comes before a torn last line, and say so once.
TEST_F(Files, ATornLastLineIsLeftOutWithOneWarning) {
  ASSERT_EQ(Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--rate", "I500",
                 "--duration", "1s", "-q", "-o", Path("s.csv")})
                .exit_code,
            0);
  struct Cut {
    std::string file;
    std::vector<std::string> command;  // reads `file`
  };
  for (const Cut& cut : {Cut{"c.capture", {"replay", Path("cut.c.capture"), "-q", "--no-metadata"}},
                         Cut{"s.csv", {"plot", Path("cut.s.csv"), "-o", Path("cut.svg")}}}) {
    const std::string whole = ReadFile(dir / cut.file);
    // In the middle of a line about two thirds in, and at the end of the line before it.
    const std::size_t middle = whole.find('\n', whole.size() * 2 / 3) - 7;
    const std::size_t line_start = whole.rfind('\n', middle) + 1;
    WriteFile(dir / ("cut." + cut.file), whole.substr(0, middle));
    const ToolResult torn = Run(cut.command);
    WriteFile(dir / ("cut." + cut.file), whole.substr(0, line_start));
    const std::string torn_svg = ReadFile(dir / "cut.svg");
    const ToolResult clean = Run(cut.command);
    ASSERT_EQ(torn.exit_code, 0) << torn.err;
    EXPECT_EQ(std::count(torn.err.begin(), torn.err.end(), '\n'), 1) << torn.err;
    EXPECT_TRUE(Has(torn.err, "its last line is cut short")) << torn.err;
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(torn.out, clean.out) << cut.file;
    if (cut.file == "s.csv") {
      EXPECT_EQ(torn_svg, ReadFile(dir / "cut.svg"));
    }
  }
}

// --- Streams ended by signals ------------------------------------------------------------------

// Waits, with a generous deadline that never decides the test, until `done` holds.
void WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct SignalCase {
  int signal;
  const char* summary;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << strsignal(c.signal);
}

class EndedBySignal : public Files, public ::testing::WithParamInterface<SignalCase> {};

// A service stopped (SIGTERM) or a terminal closed (SIGHUP) ends a recording as Ctrl-C does:
// through the sensor's delayed close, with every file complete and the summary printed.
TEST_P(EndedBySignal, EndsARecordingWithCompleteFiles) {
  const fs::path capture = dir / "c.capture", csv = dir / "s.csv";
  const ToolResult r =
      RunTool({"record", capture.string(), "--simulate", "--rate", "I500", "-o", csv.string()}, dir,
              [&](pid_t pid) {
                WaitFor([&] { return SampleLines(ReadFile(csv)).size() >= 50; });
                kill(pid, GetParam().signal);
              });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, std::string(" from the simulated sensor (") + GetParam().summary + ")\n"))
      << r.err;
  const std::string text = ReadFile(capture);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::smatch stop;
  ASSERT_TRUE(std::regex_search(text, stop, std::regex(R"(\n\d+ stop (\d+)\n)"))) << "no stop";
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\d+ close\n$)"))) << "not closed";
  const auto rows = SampleLines(ReadFile(csv));
  EXPECT_EQ(std::to_string(rows.size()), stop[1].str());
  // The capture replays to the very samples written.
  const ToolResult replay = Run({"replay", capture.string(), "-q"});
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_EQ(SampleLines(replay.out), rows);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal,
                         ::testing::Values(SignalCase{SIGTERM, "terminated"},
                                           SignalCase{SIGHUP, "hung up"},
                                           SignalCase{SIGINT, "interrupted"}));

// SIGKILL cannot be caught: what a killed run leaves is what it had flushed. Both files are
// flushed a few times a second in whole lines, so what a reader saw before the kill is still
// there after it, and the capture replays to the samples the CSV holds.
TEST_F(Files, AKilledRecordingKeepsWhatItHadWritten) {
  const fs::path capture = dir / "c.capture", csv = dir / "s.csv";
  std::string seen_capture, seen_csv;
  // At 10 records a second the output buffers would take seconds to fill: rows show up only
  // because they are flushed.
  const ToolResult r =
      RunTool({"record", capture.string(), "--simulate", "--rate", "I10", "-q", "-o", csv.string()},
              dir, [&](pid_t pid) {
                WaitFor([&] { return SampleLines(ReadFile(csv)).size() >= 5; });
                seen_csv = ReadFile(csv);
                seen_capture = ReadFile(capture);
                kill(pid, SIGKILL);
              });
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  ASSERT_GE(SampleLines(seen_csv).size(), 5u);
  const std::string kept_capture = ReadFile(capture), kept_csv = ReadFile(csv);
  EXPECT_EQ(kept_capture.substr(0, seen_capture.size()), seen_capture);
  EXPECT_EQ(kept_csv.substr(0, seen_csv.size()), seen_csv);
  EXPECT_EQ(kept_capture.back(), '\n') << "whole lines only";
  EXPECT_EQ(kept_csv.back(), '\n') << "whole lines only";

  const ToolResult replay = Run({"replay", capture.string(), "-q"});
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_EQ(replay.err, "");
  const auto replayed = SampleLines(replay.out), written = SampleLines(kept_csv);
  // Both were flushed on the same tick; a kill between the two flushes leaves one a flush
  // behind the other.
  ASSERT_GE(replayed.size(), 5u);
  const std::size_t common = std::min(replayed.size(), written.size());
  EXPECT_EQ(std::vector(replayed.begin(), replayed.begin() + common),
            std::vector(written.begin(), written.begin() + common));
}

// A stream at the line rate writes some 80 KB of rows a second and flushes them a few times a
// second. Between two flushes the rows wait in the file's buffer, so that each flush hands the
// file whole lines and a killed run leaves none cut short: 64 KiB written through an output
// file reach it only when it is flushed, the standard output (redirected to a file) as much as a
// file of its own. Each case runs in a child, whose standard output it may take over.
TEST_F(Files, RowsReachTheFileOnlyWhenFlushed) {
  const std::string row = "12.345678,12.350000,24692,1,12,-7,40,4090,-3,2600\n";
  const std::size_t rows = 64 * 1024 / row.size();
  const fs::path file = dir / "rows.csv";
  for (const std::string name : {"-", "rows.csv"}) {
    SCOPED_TRACE(name);
    fs::remove(file);
    std::fflush(stdout);  // the test's own lines stay out of the child's output
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Reopened, the standard output is as fresh as a new process's, whose buffer can be set.
      if (name == "-" && std::freopen(file.c_str(), "w", stdout) == nullptr) _exit(3);
      cli::OutputFile out(name == "-" ? "-" : file.string());
      for (std::size_t i = 0; i < rows; ++i) std::fputs(row.c_str(), out.file());
      // 1: the file had rows before the flush; 2: not all of them after it.
      if (fs::file_size(file) != 0) _exit(1);
      out.Finish();
      _exit(fs::file_size(file) == rows * row.size() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written before the flush, 2: not all after it";
  }
}

}  // namespace
}  // namespace gyrovane::testing
