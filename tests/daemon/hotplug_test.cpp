// Hotplug on the virtual clock: a simulated sensor's cable pulled and put back (the simulator's
// unplug and replug faults) while the daemon's time runs. Its watchers hear it go and come back,
// the stream after it opens with a gap that names the restart, and the other sensors go on as if
// nothing happened; the same on every run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/daemon/virtual_rig.h"

namespace gyrovane::daemon::testing {
namespace {

constexpr std::int32_t kI500 = 0;
constexpr double kPeriodS = 0.002;

// What a watcher was told of one sensor, in order, as short words: every object but samples, and
// one "SAMPLES n" for each run of batches of session n.
std::vector<std::string> Story(const std::vector<Json>& got, const std::string& serial) {
  std::vector<std::string> out;
  for (const Json& j : got) {
    if (j.value("serial", "") != serial) continue;
    const std::string cls = j["class"];
    std::string said = cls;
    if (cls == "SAMPLES" || cls == "STREAM") said += " " + std::to_string(j["session"].get<int>());
    if (cls == "STREAM") said += " " + j["event"].get<std::string>();
    if (j.contains("reason")) said += " " + j["reason"].get<std::string>();
    if (cls == "SENSOR") said += " " + j["event"].get<std::string>();
    if (cls == "GAP" && j.value("restart", false)) said += " restart";
    if (cls == "SETTINGS") said += " " + j["change"].get<std::string>();
    if (out.empty() || out.back() != said) out.push_back(said);
  }
  return out;
}

std::vector<Json> RowsOfSession(const std::vector<Json>& got, const std::string& serial,
                                int session) {
  std::vector<Json> rows;
  for (const Json& j : OfClass(got, "SAMPLES")) {
    if (j["serial"] != serial || j["session"] != session) continue;
    for (const Json& r : j["rows"]) rows.push_back(r);
  }
  return rows;
}

// Pulled at 1 s and put back at 2.5 s, twice over: each time the watcher hears the stream end as
// lost and the sensor go, then come back; each new stream numbers from 1 again and opens with a
// gap naming the restart: the last sample before it, and the periods' worth of time between.
// The daemon gives the sensor its settings again (the replug brings it up at I100), and a
// sensor beside it streams on untouched.
TEST(Hotplug, AnUnpluggedSensorIsToldGoneAndBackAndItsNextStreamOpensWithARestartGap) {
  VirtualRig rig;
  rig.Add({"SIM00001",
           -150,
           {"unplug@1s", "replug@2500ms", "unplug@4s", "replug@5s"},
           {std::nullopt, std::nullopt, kI500},
           std::chrono::milliseconds(500)});
  rig.Add({"SIM00002", 150, {}, {std::nullopt, std::nullopt, kI500}});
  rig.Pump();
  const auto watcher = rig.Connect();
  rig.Send(watcher, R"({"class":"WATCH"})");
  std::vector<Json> got;
  rig.Run(2000);
  for (Json& j : rig.Read(watcher)) got.push_back(std::move(j));
  // While it is out, DEVICES says so and why.
  rig.Send(watcher, R"({"class":"DEVICES"})");
  const auto devices_out = OfClass(rig.Read(watcher), "DEVICES");
  ASSERT_EQ(devices_out.size(), 1u);
  EXPECT_EQ(devices_out[0]["devices"][0]["state"], "lost");
  EXPECT_NE(devices_out[0]["devices"][0]["message"].get<std::string>().find("error"),
            std::string::npos);
  EXPECT_EQ(devices_out[0]["devices"][1]["state"], "streaming");
  rig.Run(6000);
  for (Json& j : rig.Read(watcher)) got.push_back(std::move(j));

  const std::vector<std::string> want = {"SETTINGS watch",    "STREAM 1 start", "SAMPLES 1",
                                         "STREAM 1 end lost", "SENSOR lost",    "SENSOR back",
                                         "STREAM 2 start",    "GAP restart",    "SAMPLES 2",
                                         "STREAM 2 end lost", "SENSOR lost",    "SENSOR back",
                                         "STREAM 3 start",    "GAP restart",    "SAMPLES 3"};
  EXPECT_EQ(Story(got, "SIM00001"), want);

  const auto gaps = OfClass(got, "GAP");
  ASSERT_EQ(gaps.size(), 2u);
  for (int session = 2; session <= 3; ++session) {
    SCOPED_TRACE(session);
    const Json& gap = gaps[static_cast<std::size_t>(session - 2)];
    const auto before = RowsOfSession(got, "SIM00001", session - 1);
    const auto after = RowsOfSession(got, "SIM00001", session);
    ASSERT_FALSE(before.empty());
    ASSERT_GT(after.size(), 200u);
    EXPECT_EQ(gap["session"], session);
    EXPECT_EQ(gap["before"], 1);
    EXPECT_EQ(after.front()[0], 1);
    EXPECT_EQ(gap["time"], after.front()[1]);
    EXPECT_EQ(gap["previous"]["session"], session - 1);
    EXPECT_EQ(gap["previous"]["number"], before.back()[0]);
    EXPECT_EQ(gap["previous"]["time"], before.back()[1]);
    // One clock across the restart: the new stream comes after the cable was back.
    const double seam = after.front()[1].get<double>() - before.back()[1].get<double>();
    EXPECT_GT(seam, session == 2 ? 1.4 : 0.9);
    EXPECT_EQ(gap["missing"], std::llround(seam / kPeriodS) - 1);
    // Numbers from 1 without a break, two milliseconds apart: its rate was given again.
    for (std::size_t i = 1; i < after.size(); ++i) {
      ASSERT_EQ(after[i][0].get<std::uint64_t>(), i + 1);
    }
    const double span = after[200][1].get<double>() - after[0][1].get<double>();
    EXPECT_NEAR(span, 200 * kPeriodS, 0.002);
  }

  // The sensor beside it: one stream, every number, nothing else.
  EXPECT_EQ(Story(got, "SIM00002"),
            (std::vector<std::string>{"SETTINGS watch", "STREAM 1 start", "SAMPLES 1"}));
  const auto rows = RowsBySerial(got).at("SIM00002");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0].get<std::uint64_t>(), rows[i - 1][0].get<std::uint64_t>() + 1);
  }
  EXPECT_GT(rows.size(), 3500u);

  rig.Send(watcher, R"({"class":"DEVICES"})");
  const auto devices = OfClass(rig.Read(watcher), "DEVICES");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["devices"][0]["state"], "streaming");
  EXPECT_EQ(devices[0]["devices"][0]["session"], 3);
  EXPECT_EQ(devices[0]["devices"][0]["settings"]["rate"], "I500");
}

// A sensor that never comes back is tried again and again, and its watchers hear of the loss
// once; DEVICES keeps the words of the loss, not of the attempts.
TEST(Hotplug, ASensorThatStaysAwayIsToldLostOnce) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {"unplug@1s"}, {}, std::chrono::milliseconds(300)});
  rig.Pump();
  const auto watcher = rig.Connect();
  rig.Send(watcher, R"({"class":"WATCH"})");
  rig.Run(5000);
  rig.Send(watcher, R"({"class":"DEVICES"})");
  const auto got = rig.Read(watcher);
  EXPECT_EQ(Story(got, "SIM00001"),
            (std::vector<std::string>{"SETTINGS watch", "STREAM 1 start", "SAMPLES 1",
                                      "STREAM 1 end lost", "SENSOR lost"}));
  const auto lost = OfClass(got, "SENSOR");
  const auto devices = OfClass(got, "DEVICES");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["devices"][0]["state"], "lost");
  EXPECT_EQ(devices[0]["devices"][0]["message"], lost.at(0)["message"]);
}

}  // namespace
}  // namespace gyrovane::daemon::testing
