// The daemon publishing to a real nats-server that the test starts on loopback, and `gyrovane
// pull` reading back: every sample once, in order, with no gap, through a server that stops and
// comes back, a daemon killed and started again, and the leader of a replicated stream killed on
// a cluster of three; a stream whose limits refuse the batches, a server that cannot be reached
// and credentials it refuses each give a clear report, and the daemon goes on serving its own
// clients.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "fleet/spool.h"
#include "sensor/temporary_folder.h"
#include "tests/daemon/socket_client.h"
#include "tests/fleet/nats_cluster.h"
#include "tests/fleet/nats_server.h"
#include "timing/utc_time.h"

namespace gyrovane::fleet::testing {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A pulled JSON lines file: its header, its samples' numbers in file order, and its gaps.
struct Pulled {
  Json header;
  std::vector<std::uint64_t> numbers;
  std::vector<std::int64_t> arrivals_utc_us;  // with --time utc
  std::vector<Json> gaps;
  std::string err;
  int code = -1;
};

class FleetNats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("nats-server"))
      GTEST_SKIP() << "nats-server is not installed (Debian: nats-server)";
  }

  fs::path Path(const std::string& name) const { return temp_.path() / name; }

  // The daemon with `args`, its spool in the test's state folder.
  std::unique_ptr<ChildProcess> Daemon(std::vector<std::string> args, const std::string& log) {
    std::vector<std::string> all = {GYROVANE_EXE, "daemon", "--socket", Path("d.sock").string()};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(
        all, Path(log + ".out"), Path(log + ".err"),
        std::vector<std::string>{"STATE_DIRECTORY=" + Path("state").string()});
  }

  Pulled Pull(const std::string& url, const std::string& serial,
              std::vector<std::string> extra = {}) {
    const fs::path out = Path("pulled-" + serial + ".jsonl");
    std::vector<std::string> args = {GYROVANE_EXE, "pull", serial,      "--nats",
                                     url,          "-o",   out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Pulled p;
    {
      ChildProcess pull(args, Path("pull.out"), Path("pull.err"));
      p.code = pull.Wait(std::chrono::seconds(60));
    }
    p.err = ReadAll(Path("pull.err"));
    std::istringstream lines(ReadAll(out));
    std::string line;
    while (std::getline(lines, line)) {
      const Json j = Json::parse(line, nullptr, false);
      if (j.contains("gap")) {
        p.gaps.push_back(j);
      } else if (j.contains("sample")) {
        p.numbers.push_back(j["sample"].get<std::uint64_t>());
        if (j.contains("arrival_utc")) {
          p.arrivals_utc_us.push_back(*timing::ParseUtc(j["arrival_utc"].get<std::string>()));
        }
      } else if (p.header.is_null()) {
        p.header = j;
      }
    }
    return p;
  }

  // Waits (a minute at most) until each of `serials` has streamed to sample `number` at least, as
  // the daemon's watchers see it: a busy machine opens the sensors later, and what the tests count
  // is samples, not seconds.
  void WaitForSamples(const std::set<std::string>& serials, std::uint64_t number) {
    daemon::testing::SocketClient client(Path("d.sock"));
    client.Send(R"({"class":"WATCH"})");
    std::set<std::string> reached;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reached != serials) {
      const std::optional<Json> j = client.Next(until);
      ASSERT_TRUE(j) << "the daemon's sensors did not reach sample " << number;
      if (j->value("class", "") != "SAMPLES" || j->at("rows").empty()) continue;
      if (j->at("rows").back()[0].get<std::uint64_t>() >= number) {
        reached.insert(j->value("serial", ""));
      }
    }
  }

  // Every sample from 1 to the last, once each, in order.
  static void ExpectWhole(const Pulled& p, const std::string& what) {
    ASSERT_FALSE(p.numbers.empty()) << what << ": " << p.err;
    for (std::size_t i = 0; i < p.numbers.size(); ++i) {
      ASSERT_EQ(p.numbers[i], i + 1) << what << ": sample " << i << " of " << p.numbers.size();
    }
    EXPECT_TRUE(p.gaps.empty()) << what << ": " << p.gaps.front().dump();
  }

  sensor::TemporaryFolder temp_{"fleet test"};
};

TEST_F(FleetNats, EverySamplePublishedIsPulledBackOnceInOrder) {
  NatsServer server(Path("nats"));
  ASSERT_TRUE(server.Start());
  auto daemon = Daemon({"--simulate", "2", "--nats", server.url()}, "daemon");
  WaitForSamples({"SIM00001", "SIM00002"}, 200);
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(std::chrono::seconds(15)), 0);
  const std::string err = ReadAll(Path("daemon.err"));
  EXPECT_NE(err.find("made the stream GYROVANE"), std::string::npos) << err;

  for (const std::string serial : {"SIM00001", "SIM00002"}) {
    const Pulled p = Pull(server.url(), serial);
    ASSERT_EQ(p.code, 0) << p.err;
    ExpectWhole(p, serial);
    // All that streamed before the daemon was stopped.
    EXPECT_GE(p.numbers.size(), 200u) << serial;
    const Json& header = p.header["header"];
    EXPECT_EQ(header.value("sensor", ""), serial) << p.header.dump();
    EXPECT_TRUE(header.value("simulated", false)) << p.header.dump();
    EXPECT_EQ(header.value("rate", ""), "I100") << p.header.dump();
  }
  // A pull of a part: the first hundred.
  const Pulled part = Pull(server.url(), "SIM00001", {"--count", "100"});
  ASSERT_EQ(part.numbers.size(), 100u) << part.err;
  ExpectWhole(part, "the first hundred");
  // And one of a sensor that never published.
  const Pulled none = Pull(server.url(), "NOSUCH01");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no samples of NOSUCH01"), std::string::npos) << none.err;
}

TEST_F(FleetNats, AServerStoppedAndStartedAgainLosesNothing) {
  NatsServer server(Path("nats"));
  ASSERT_TRUE(server.Start());
  auto daemon = Daemon({"--simulate", "1", "--nats", server.url()}, "daemon");
  WaitForSamples({"SIM00001"}, 150);
  server.Stop();
  // The daemon spools meanwhile.
  WaitForSamples({"SIM00001"}, 450);
  ASSERT_TRUE(server.Start());
  WaitForSamples({"SIM00001"}, 750);
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(std::chrono::seconds(15)), 0);
  const Pulled p = Pull(server.url(), "SIM00001");
  ASSERT_EQ(p.code, 0) << p.err;
  ExpectWhole(p, "across the server's absence");
  EXPECT_GE(p.numbers.size(), 750u);  // all that streamed before the daemon was stopped
}

// Killed while the server stores what it is sent, a daemon loses what was not yet sent; killed
// while no server answers, what it had not yet written to its spool. Either way no more than the
// samples of the last 200 ms, and the next run sends what the spool holds, nothing twice.
TEST_F(FleetNats, ADaemonKilledLosesAtMostAMomentAndDuplicatesNothing) {
  for (const bool server_away : {false, true}) {
    SCOPED_TRACE(server_away ? "killed while no server answers" : "killed while publishing");
    NatsServer server(Path(server_away ? "nats-away" : "nats"));
    ASSERT_TRUE(server.Start());
    auto first = Daemon({"--simulate", "1", "--nats", server.url()}, "first");
    WaitForSamples({"SIM00001"}, 200);
    if (server_away) {
      server.Stop();
      WaitForSamples({"SIM00001"}, 300);
    }
    const auto killed_at = std::chrono::system_clock::now();
    first->Kill(SIGKILL);
    if (server_away) {
      ASSERT_TRUE(server.Start());
    }
    auto second = Daemon({"--simulate", "1", "--nats", server.url()}, "second");
    WaitForSamples({"SIM00001"}, 200);
    second->Signal(SIGTERM);
    ASSERT_EQ(second->Wait(std::chrono::seconds(15)), 0);

    const Pulled p = Pull(server.url(), "SIM00001", {"--time", "utc"});
    ASSERT_EQ(p.code, 0) << p.err;
    ASSERT_FALSE(p.numbers.empty()) << p.err;
    // Two streams, each whole from its first sample on, the second after a seam.
    std::size_t seam = 1;
    while (seam < p.numbers.size() && p.numbers[seam] == p.numbers[seam - 1] + 1) ++seam;
    ASSERT_LT(seam, p.numbers.size()) << "one stream only";
    EXPECT_EQ(p.numbers[seam], 1u);
    for (std::size_t i = 0; i < p.numbers.size(); ++i) {
      ASSERT_EQ(p.numbers[i], i < seam ? i + 1 : i - seam + 1) << i;
    }
    ASSERT_EQ(p.gaps.size(), 1u);
    EXPECT_EQ(p.gaps[0]["gap"]["before_sample"], 1);
    // The first stream reaches to within 200 ms of the kill.
    const std::int64_t killed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(killed_at.time_since_epoch()).count();
    const std::int64_t lost_us = killed_us - p.arrivals_utc_us[seam - 1];
    EXPECT_LE(lost_us, 200'000) << "the last sample kept arrived " << lost_us / 1000
                                << " ms before the kill";
    fs::remove_all(Path("state"));
  }
}

// The stream's leader killed with SIGKILL in the middle of a stream at the sensor's full rate:
// publishes fail until the two left elect another, and batches sent to the dead one get neither
// an ack nor an error. Every one is sent again under its id until the new leader has it.
TEST_F(FleetNats, AReplicatedStreamsLeaderKilledMidStreamLosesAndDuplicatesNothing) {
  std::optional<NatsCluster> cluster;
  try {
    cluster.emplace(Path("cluster"), 3);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const auto answered = [](const StreamView& v) { return v.answered; };
  const StreamView ready =
      WaitForStream(cluster->urls(), "GYROVANE", std::chrono::seconds(15), answered);
  ASSERT_TRUE(ready.answered) << "JetStream did not answer: " << ready.error;

  auto daemon = Daemon(
      {"--simulate", "1", "--rate", "I500", "--nats", cluster->urls(), "--nats-replicas", "3"},
      "daemon");
  const StreamView before =
      WaitForStream(cluster->urls(), "GYROVANE", std::chrono::seconds(15),
                    [](const StreamView& v) { return !v.leader.empty() && v.messages >= 25; });
  ASSERT_TRUE(before.found && !before.leader.empty() && before.messages >= 25)
      << before.error << "\n"
      << ReadAll(Path("daemon.err"));
  EXPECT_EQ(before.replicas, 3);
  std::this_thread::sleep_for(milliseconds(1000));
  const int leader = cluster->IndexOf(before.leader);
  ASSERT_GE(leader, 0) << before.leader;
  cluster->Kill(leader);

  const StreamView after = WaitForStream(
      cluster->urls(true), "GYROVANE", std::chrono::seconds(20),
      [&](const StreamView& v) { return !v.leader.empty() && v.leader != before.leader; });
  ASSERT_FALSE(after.leader.empty() || after.leader == before.leader)
      << "no new leader: " << after.error;
  // On past the election, for the batches it held up to be sent again and stored.
  std::this_thread::sleep_for(milliseconds(3000));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(std::chrono::seconds(20)), 0) << ReadAll(Path("daemon.err"));

  const Pulled p = Pull(cluster->urls(true), "SIM00001");
  ASSERT_EQ(p.code, 0) << p.err;
  ExpectWhole(p, "across the leader's election\n" + ReadAll(Path("daemon.err")));
  // At least the five seconds waited here at 500 samples a second, less the open.
  EXPECT_GT(p.numbers.size(), 2000u);
  EXPECT_EQ(p.header["header"].value("rate", ""), "I500") << p.header.dump();
}

TEST_F(FleetNats, AStreamWhoseLimitsRefuseTheBatchesIsReportedNotLoopedOn) {
  NatsServer server(Path("nats"));
  ASSERT_TRUE(server.Start());
  {
    // The stream made beforehand, with messages smaller than any batch.
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, server.url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {"gyrovane.>"};
    config.Name = "GYROVANE";
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.MaxMsgSize = 64;
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_AddStream(&info, js, &config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  auto daemon = Daemon({"--simulate", "1", "--nats", server.url()}, "daemon");
  std::this_thread::sleep_for(milliseconds(3000));
  {
    daemon::testing::SocketClient client(Path("d.sock"));
    client.SendRaw("{\"class\":\"DEVICES\"}\n");
    EXPECT_FALSE(client.ReadUntil("DEVICES").empty());
  }
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(std::chrono::seconds(15)), 0);
  const std::string err = ReadAll(Path("daemon.err"));
  EXPECT_NE(err.find("stream GYROVANE found"), std::string::npos) << err;
  EXPECT_NE(err.find("refused a message"), std::string::npos) << err;
  EXPECT_NE(err.find("error 10054"), std::string::npos) << err;
  // Reported once in ten seconds, not once a batch.
  EXPECT_EQ(Count(err, "refused a message"), 1u) << err;
  // Nothing left to send again: the spool holds no message.
  const Spool left({Path("state/spool")});
  EXPECT_EQ(left.recovered(), 0u);
}

TEST_F(FleetNats, AServerOutOfReachOrRefusingTheUserIsReportedAndClientsAreServed) {
  NatsServer guarded(Path("nats"), {"--user", "rig", "--pass", "right"});
  ASSERT_TRUE(guarded.Start());
  const std::string wrong_user =
      "nats://rig:wrong@" + guarded.url().substr(std::string("nats://").size());
  // Port 1 on loopback: nothing listens there.
  const struct {
    std::string url;
    std::string words;
  } cases[] = {{"nats://127.0.0.1:1", "cannot reach NATS at nats://127.0.0.1:1"},
               {wrong_user, "Authorization"}};
  for (const auto& c : cases) {
    auto daemon = Daemon({"--simulate", "1", "--nats", c.url}, "daemon");
    {
      daemon::testing::SocketClient client(Path("d.sock"));
      client.SendRaw("{\"class\":\"WATCH\"}\n");
      const auto got = client.ReadUntil("SAMPLES", std::chrono::seconds(5));
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().value("class", ""), "SAMPLES");
    }
    std::this_thread::sleep_for(milliseconds(500));
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(std::chrono::seconds(15)), 0) << c.url;
    const std::string err = ReadAll(Path("daemon.err"));
    EXPECT_NE(err.find(c.words), std::string::npos) << c.url << ": " << err;
    EXPECT_NE(err.find("samples wait in the spool"), std::string::npos) << err;
    fs::remove_all(Path("state"));
  }
}

}  // namespace
}  // namespace gyrovane::fleet::testing
