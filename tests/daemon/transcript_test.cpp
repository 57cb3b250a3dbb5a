// Transcripts: recorded sessions of the simulated sensor (the command line's golden captures)
// replayed through the daemon on the virtual clock, and a simulated sensor pulled out and put
// back, and what a watching client is sent compared line for line with a golden file. A change
// in what clients see shows up here as a diff.
// To write the golden files anew after a change made on purpose (read their diff before
// committing them):
//   GYROVANE_UPDATE_GOLDEN=1 build/tests/daemon/gyrovane_daemon_tests --gtest_filter='Transcript*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "sensor/capture_source.h"
#include "tests/daemon/virtual_rig.h"

namespace gyrovane::daemon::testing {
namespace {

const std::filesystem::path kSource = GYROVANE_SOURCE_DIR;

std::string TranscriptOf(const std::string& name) {
  const std::filesystem::path capture = kSource / "tests/cli/golden" / (name + ".capture");
  auto in = std::make_unique<std::ifstream>(capture, std::ios::binary);
  EXPECT_TRUE(*in) << capture;
  auto source = std::make_unique<sensor::ReplaySource>(
      std::make_unique<capture::CaptureReader>(std::move(in)), name + ".capture", false);
  // The settings the recorded host chose, as `gyrovane replay` asks them again.
  const sensor::RecordedRequest recorded = sensor::RecordedRequestOf(source->replay());
  VirtualRig rig;
  rig.Add(std::move(source), Settings{recorded.gain, recorded.filter, recorded.rate});
  rig.Pump();  // opened, and its settings read
  const auto client = rig.Connect();
  rig.Send(client, R"({"class":"WATCH"})");
  std::string out;
  for (int step = 0; step < 400; ++step) {
    rig.Run(10);
    for (const std::string& line : rig.Lines(client)) out += line + "\n";
  }
  rig.Send(client, R"({"class":"DEVICES"})");
  for (const std::string& line : rig.Lines(client)) out += line + "\n";
  return out;
}

// A simulated sensor at 500 samples a second, pulled out at 1 s and put back at 2.5 s, the
// daemon trying it again every half second; the watcher takes every 25th sample, so the file
// shows the events around them at a glance.
std::string HotplugTranscript() {
  VirtualRig rig;
  rig.Add({"SIM00001",
           100,
           {"unplug@1s", "replug@2500ms"},
           {std::nullopt, std::nullopt, 0},
           std::chrono::milliseconds(500)});
  rig.Pump();
  const auto client = rig.Connect();
  rig.Send(client, R"({"class":"WATCH","every":25})");
  std::string out;
  for (int step = 0; step < 400; ++step) {
    rig.Run(10);
    for (const std::string& line : rig.Lines(client)) out += line + "\n";
  }
  rig.Send(client, R"({"class":"DEVICES"})");
  for (const std::string& line : rig.Lines(client)) out += line + "\n";
  return out;
}

// `got` against tests/daemon/golden/NAME.jsonl, line by line.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::filesystem::path golden = kSource / "tests/daemon/golden" / (name + ".jsonl");
  if (std::getenv("GYROVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << got;
    GTEST_SKIP() << "wrote " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden << " is missing";
  std::ostringstream want;
  want << in.rdbuf();
  std::istringstream got_lines(got), want_lines(want.str());
  std::string g, w;
  for (int line = 1;; ++line) {
    const bool more_g = static_cast<bool>(std::getline(got_lines, g));
    const bool more_w = static_cast<bool>(std::getline(want_lines, w));
    if (!more_g && !more_w) break;
    ASSERT_EQ(g, w) << golden << ":" << line;
  }
}

class Transcript : public ::testing::TestWithParam<const char*> {};

TEST_P(Transcript, MatchesItsGoldenFile) {
  const std::string name = GetParam();
  const std::string got = TranscriptOf(name);
  // The same on every run, as it must be to be compared at all.
  ASSERT_EQ(got, TranscriptOf(name));
  ExpectGolden(name, got);
}

TEST(HotplugTranscript, MatchesItsGoldenFile) {
  const std::string got = HotplugTranscript();
  ASSERT_EQ(got, HotplugTranscript());
  ExpectGolden("hotplug", got);
}

// The samples a client gets are those `gyrovane replay` gives from the same capture: the same
// numbers, values and times, counted from the stream's start.
TEST_P(Transcript, GivesTheRowsOfTheReplay) {
  const std::string name = GetParam();
  std::istringstream lines(TranscriptOf(name));
  double start = -1;
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) {
    const Json j = Json::parse(line);
    if (j["class"] == "STREAM" && j["event"] == "start") start = j["time"].get<double>();
    if (j["class"] != "SAMPLES") continue;
    for (const Json& r : j["rows"]) {
      char text[200];
      std::snprintf(text, sizeof(text), "%.6f,%.6f,%llu,%d,%d,%d,%d,%d,%d,%d",
                    r[1].get<double>() - start, r[2].get<double>() - start,
                    static_cast<unsigned long long>(r[0].get<std::uint64_t>()), r[3].get<int>(),
                    r[4].get<int>(), r[5].get<int>(), r[6].get<int>(), r[7].get<int>(),
                    r[8].get<int>(), r[9].get<int>());
      rows.push_back(text);
    }
  }
  std::ifstream csv(kSource / "tests/cli/golden" / (name + ".csv"));
  std::vector<std::string> want;
  for (std::string line; std::getline(csv, line);) {
    if (!line.empty() && line[0] != '#' && line.rfind("time_s", 0) != 0) want.push_back(line);
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(rows, want);
}

INSTANTIATE_TEST_SUITE_P(Captures, Transcript,
                         ::testing::Values("clean", "unplug", "silence", "sensor-error", "burst"),
                         [](const auto& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace gyrovane::daemon::testing
