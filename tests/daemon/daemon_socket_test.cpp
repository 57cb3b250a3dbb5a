// The daemon on a Unix socket in a temporary folder, with simulated sensors on the steady clock.
// Only what holds under any scheduling is asserted: every sample in order and none lost, the same
// numbers and rows for every client, errors answered, memory bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "daemon/daemon.h"
#include "sensor/temporary_folder.h"
#include "tests/daemon/socket_client.h"
#include "tests/link/pty_sensor.h"

namespace gyrovane::daemon::testing {
namespace {

constexpr std::int32_t kI500 = 0;

// A daemon of `sensors` simulated sensors at 500 samples a second, serving on its own thread.
class LiveDaemon {
 public:
  LiveDaemon(const std::filesystem::path& socket, int sensors, DaemonOptions options = {}) {
    options.simulate = sensors;
    options.settings.rate = kI500;
    daemon_ = std::make_unique<Daemon>(std::move(options), SocketPlace{socket, {}});
    thread_ = std::thread([this] { daemon_->Run(); });
  }
  ~LiveDaemon() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    daemon_->RequestStop();
    thread_.join();
  }
  Daemon& daemon() { return *daemon_; }

 private:
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
};

class DaemonSocket : public ::testing::Test {
 protected:
  sensor::TemporaryFolder folder_{"run the daemon's tests"};
  std::filesystem::path socket_ = folder_.path() / "daemon.sock";
};

// The rows of each sensor a client got, by serial number.
std::map<std::string, std::vector<Json>> Rows(const std::vector<Json>& got) {
  std::map<std::string, std::vector<Json>> out;
  for (const Json& j : got) {
    if (j.value("class", "") != "SAMPLES") continue;
    for (const Json& r : j["rows"]) out[j["serial"].get<std::string>()].push_back(r);
  }
  return out;
}

// Numbers one after another, none missing.
void ExpectConsecutive(const std::vector<Json>& rows) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0].get<std::uint64_t>(), rows[i - 1][0].get<std::uint64_t>() + 1)
        << "after row " << i - 1;
  }
}

// Where two clients' rows cover the same numbers, they are the same rows.
void ExpectAlike(const std::vector<Json>& a, const std::vector<Json>& b) {
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::map<std::uint64_t, const Json*> by_number;
  for (const Json& r : a) by_number[r[0].get<std::uint64_t>()] = &r;
  std::size_t shared = 0;
  for (const Json& r : b) {
    const auto it = by_number.find(r[0].get<std::uint64_t>());
    if (it == by_number.end()) continue;
    EXPECT_EQ(*it->second, r);
    ++shared;
  }
  EXPECT_GT(shared, 100u);
}

TEST_F(DaemonSocket, SeveralClientsGetEverySampleInOrderAndAlike) {
  LiveDaemon d(socket_, 2);
  SocketClient a(socket_), b(socket_), c(socket_);
  for (SocketClient* client : {&a, &b, &c}) {
    const auto hello = client->Next();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["class"], "VERSION");
    client->Send(R"({"class":"WATCH"})");
  }
  // Read the three in turns for a second and a half.
  std::vector<Json> got_a, got_b, got_c;
  const auto until = Steady::now() + std::chrono::milliseconds(1500);
  while (Steady::now() < until) {
    for (auto [client, got] : {std::pair{&a, &got_a}, {&b, &got_b}, {&c, &got_c}}) {
      for (Json& j : client->ReadFor(std::chrono::milliseconds(20))) got->push_back(std::move(j));
    }
  }
  const auto rows_a = Rows(got_a), rows_b = Rows(got_b), rows_c = Rows(got_c);
  for (const char* serial : {"SIM00001", "SIM00002"}) {
    SCOPED_TRACE(serial);
    for (const auto* rows : {&rows_a, &rows_b, &rows_c}) {
      ASSERT_EQ(rows->count(serial), 1u);
      ExpectConsecutive(rows->at(serial));
    }
    ExpectAlike(rows_a.at(serial), rows_b.at(serial));
    ExpectAlike(rows_a.at(serial), rows_c.at(serial));
  }
  for (const auto* got : {&got_a, &got_b, &got_c}) {
    for (const Json& j : *got) EXPECT_NE(j["class"], "MISSED");
  }
}

// A client that goes away mid-stream, with samples still unread, costs the others nothing.
TEST_F(DaemonSocket, AClientKilledMidStreamLeavesTheOthersServed) {
  LiveDaemon d(socket_, 2);
  SocketClient stays(socket_);
  stays.Send(R"({"class":"WATCH"})");
  std::vector<Json> got;
  {
    SocketClient goes(socket_);
    goes.Send(R"({"class":"WATCH"})");
    for (Json& j : stays.ReadFor(std::chrono::milliseconds(300))) got.push_back(std::move(j));
    // Gone without reading what the daemon sent it.
  }
  for (Json& j : stays.ReadFor(std::chrono::milliseconds(700))) got.push_back(std::move(j));
  const auto rows = Rows(got);
  for (const char* serial : {"SIM00001", "SIM00002"}) {
    SCOPED_TRACE(serial);
    ASSERT_EQ(rows.count(serial), 1u);
    EXPECT_GT(rows.at(serial).size(), 200u);
    ExpectConsecutive(rows.at(serial));
  }
  const auto until = Steady::now() + std::chrono::seconds(2);
  while (d.daemon().server().clients() > 1 && Steady::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(d.daemon().server().clients(), 1u);
}

// A client that stops reading: the daemon keeps no more for it than its outbox's limit, the
// other client gets every sample, and the slow one hears how many it missed once it reads.
TEST_F(DaemonSocket, AStalledClientIsToldWhatItMissedAndCostsBoundedMemory) {
  DaemonOptions options;
  options.hub.client_data_limit = 16 * 1024;
  options.hub.client_hard_limit = 64 * 1024;
  options.server.send_buffer = 4096;
  LiveDaemon d(socket_, 2, options);
  SocketClient stalled(socket_), reader(socket_);
  stalled.Send(R"({"class":"WATCH"})");
  reader.Send(R"({"class":"WATCH"})");
  std::vector<Json> got = reader.ReadFor(std::chrono::milliseconds(3000));
  EXPECT_LE(d.daemon().server().outbox_high_water(), options.hub.client_hard_limit);

  std::vector<Json> late = stalled.ReadFor(std::chrono::milliseconds(1000));
  std::uint64_t missed = 0;
  for (const Json& j : late) {
    if (j["class"] == "MISSED") missed += j["samples"].get<std::uint64_t>();
  }
  EXPECT_GT(missed, 0u);
  EXPECT_FALSE(stalled.ended());
  const auto rows = Rows(got);
  for (const char* serial : {"SIM00001", "SIM00002"}) {
    SCOPED_TRACE(serial);
    ASSERT_EQ(rows.count(serial), 1u);
    ExpectConsecutive(rows.at(serial));
  }
  for (const Json& j : got) EXPECT_NE(j["class"], "MISSED");
}

TEST_F(DaemonSocket, AMalformedRequestIsAnsweredAndTheConnectionStays) {
  LiveDaemon d(socket_, 1);
  SocketClient client(socket_);
  ASSERT_TRUE(client.Next());
  const std::vector<std::string> bad = {
      "{oops",
      R"({"class":"FLY"})",
      R"({"class":"WATCH","every":"all"})",
      "{\"class\":\"VERSION\",\"x\":\"" + std::string(100'000, 'y') + "\"}",
  };
  for (const std::string& line : bad) {
    client.Send(line);
    const auto answer = client.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["class"], "ERROR") << answer->dump();
  }
  // Sent a byte at a time, a request still reads whole.
  for (char ch : std::string(R"({"class":"DEVICES"})") + "\n") client.SendRaw(std::string(1, ch));
  const auto devices = client.Next();
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)["class"], "DEVICES");
  EXPECT_EQ((*devices)["devices"].size(), 1u);
}

TEST_F(DaemonSocket, ASecondDaemonOnTheSameSocketIsRefused) {
  LiveDaemon first(socket_, 1);
  SocketClient client(socket_);
  ASSERT_TRUE(client.Next());
  DaemonOptions options;
  options.simulate = 1;
  try {
    Daemon second(options, SocketPlace{socket_, {}});
    FAIL() << "a second daemon listens on the same socket";
  } catch (const ListenError& e) {
    EXPECT_NE(std::string(e.what()).find("is in use: another gyrovane daemon (process "),
              std::string::npos)
        << e.what();
  }
  // The first still serves.
  client.Send(R"({"class":"VERSION"})");
  const auto answer = client.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["class"], "VERSION");
}

TEST_F(DaemonSocket, ASocketLeftByADeadDaemonIsReplaced) {
  // A socket file that nobody listens on, as a daemon killed with SIGKILL leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_));
  LiveDaemon d(socket_, 1);
  SocketClient client(socket_);
  const auto hello = client.Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["class"], "VERSION");
  // Its rights are the user's alone.
  const auto perms = std::filesystem::status(socket_).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  d.Stop();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(DaemonSocket, APathThatIsNotASocketIsLeftAlone) {
  std::ofstream(socket_) << "a file of someone's";
  DaemonOptions options;
  options.simulate = 1;
  try {
    Daemon d(options, SocketPlace{socket_, {}});
    FAIL() << "listened in place of a file";
  } catch (const ListenError& e) {
    EXPECT_NE(std::string(e.what()).find("is not a socket"), std::string::npos) << e.what();
  }
  std::ifstream in(socket_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "a file of someone's");
}

// Objects up to the first for which `is` holds (included), within `wait`.
std::vector<Json> ReadUntilOne(SocketClient& client, const std::function<bool(const Json&)>& is,
                               std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  std::vector<Json> out;
  const auto until = Steady::now() + wait;
  while (auto j = client.Next(until)) {
    out.push_back(std::move(*j));
    if (is(out.back())) return out;
  }
  ADD_FAILURE() << "not within " << wait.count() << " ms";
  return out;
}

bool IsEvent(const Json& j, const char* cls, const char* event) {
  return j.value("class", "") == cls && j.value("event", "") == event;
}

// With --all, on the serial driver and a folder of by-id names that a test writes: a sensor
// plugged in after the daemon started is owned, whether the daemon finds it by reading the
// listing again on its own or is told to (SIGHUP, as the udev rule has systemd send); a client
// that watches everything hears it was added and gets its stream from the start.
TEST_F(DaemonSocket, AllOwnsASensorPluggedInLater) {
  struct Case {
    const char* name;
    std::chrono::milliseconds list_period;
    bool told;
  };
  for (const Case& c : {Case{"listing read again", std::chrono::milliseconds(100), false},
                        Case{"told by SIGHUP", std::chrono::milliseconds(0), true}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path by_id = folder_.path() / "by-id";
    std::filesystem::remove_all(by_id);
    std::filesystem::create_directory(by_id);
    DaemonOptions options;
    options.all = true;
    options.source.backend = link::Backend::Serial;
    options.source.serial_directory = by_id.string();
    options.list_period = c.list_period;
    LiveDaemon d(socket_, 0, options);
    SocketClient watcher(socket_);
    watcher.Send(R"({"class":"WATCH"})");
    const auto answer = watcher.ReadUntil("WATCH");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back()["watching"], Json::array());

    gyrovane::testing::PtySensor pty("GV424242");
    std::filesystem::create_symlink(pty.slave_path(), by_id / pty.ByIdName());
    if (c.told) d.daemon().RequestReload();
    auto got = ReadUntilOne(watcher, [](const Json& j) { return IsEvent(j, "SENSOR", "added"); });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["serial"], "GV424242");
    got = ReadUntilOne(watcher, [](const Json& j) { return j.value("class", "") == "SAMPLES"; });
    ASSERT_FALSE(got.empty());
    const auto start = std::find_if(got.begin(), got.end(),
                                    [](const Json& j) { return IsEvent(j, "STREAM", "start"); });
    ASSERT_NE(start, got.end());
    EXPECT_EQ((*start)["serial"], "GV424242");
    EXPECT_EQ((*start)["session"], 1);
    EXPECT_EQ(got.back()["first"], 1);

    watcher.Send(R"({"class":"DEVICES"})");
    const auto devices = watcher.ReadUntil("DEVICES");
    ASSERT_FALSE(devices.empty());
    ASSERT_EQ(devices.back()["devices"].size(), 1u);
    EXPECT_EQ(devices.back()["devices"][0]["serial"], "GV424242");
    EXPECT_EQ(devices.back()["devices"][0]["state"], "streaming");
  }
}

// An adapter pulled out on the serial driver (its terminal hangs up) and plugged back in as a new
// terminal under the same by-id name: the watcher hears the sensor go and come back, and the new
// stream opens with the gap that names its restart.
TEST_F(DaemonSocket, AnAdapterPulledAndPluggedBackIsOpenedAgain) {
  const std::filesystem::path by_id = folder_.path() / "by-id";
  std::filesystem::create_directory(by_id);
  auto pty = std::make_unique<gyrovane::testing::PtySensor>("GV515151");
  const std::filesystem::path name = by_id / pty->ByIdName();
  std::filesystem::create_symlink(pty->slave_path(), name);
  DaemonOptions options;
  options.serials = {"GV515151"};
  options.source.backend = link::Backend::Serial;
  options.source.serial_directory = by_id.string();
  options.sensor.retry = std::chrono::milliseconds(100);
  LiveDaemon d(socket_, 0, options);
  SocketClient watcher(socket_);
  watcher.Send(R"({"class":"WATCH"})");
  auto got = ReadUntilOne(watcher, [](const Json& j) { return j.value("class", "") == "SAMPLES"; });
  ASSERT_FALSE(got.empty());
  // Pulled: the terminal hangs up and its name goes.
  pty->Unplug();
  std::filesystem::remove(name);
  got = ReadUntilOne(watcher, [](const Json& j) { return IsEvent(j, "SENSOR", "lost"); });
  ASSERT_FALSE(got.empty());
  std::uint64_t last = 0;
  bool ended = false;
  for (const Json& j : got) {
    if (j["class"] == "SAMPLES") last = j["rows"].back()[0].get<std::uint64_t>();
    if (IsEvent(j, "STREAM", "end")) {
      ended = true;
      EXPECT_EQ(j["reason"], "lost");
    }
  }
  EXPECT_TRUE(ended);
  // Plugged back in.
  pty = std::make_unique<gyrovane::testing::PtySensor>("GV515151");
  std::filesystem::create_symlink(pty->slave_path(), name);
  got = ReadUntilOne(watcher, [](const Json& j) { return j.value("class", "") == "SAMPLES"; });
  ASSERT_FALSE(got.empty());
  std::vector<std::string> said;
  for (const Json& j : got) {
    if (j["class"] == "SAMPLES") continue;
    said.push_back(j["class"].get<std::string>() + " " +
                   j.value("event", j.value("restart", false) ? "restart" : ""));
    if (j["class"] == "GAP") {
      EXPECT_EQ(j["session"], 2);
      EXPECT_EQ(j["before"], 1);
      EXPECT_EQ(j["previous"]["session"], 1);
      EXPECT_GE(j["previous"]["number"].get<std::uint64_t>(), last);
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{"SENSOR back", "STREAM start", "GAP restart"}));
  EXPECT_EQ(got.back()["session"], 2);
  EXPECT_EQ(got.back()["first"], 1);
}

}  // namespace
}  // namespace gyrovane::daemon::testing
