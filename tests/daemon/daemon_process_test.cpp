// `gyrovane daemon` as a process: it tells systemd it is ready, refuses a second daemon on its
// socket, and on SIGTERM ends its watchers' streams, closes its sensors and removes its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sensor/temporary_folder.h"
#include "tests/daemon/socket_client.h"
#include "tests/support/child_process.h"

namespace gyrovane::daemon::testing {
namespace {

using gyrovane::testing::ChildProcess;
using gyrovane::testing::ReadAll;

// The daemon program with `args`, its stderr in a file; killed at the end if a test left it
// running.
class DaemonProcess : public ChildProcess {
 public:
  // Entries of `env_extra` have the form NAME=value, as the NOTIFY_SOCKET one below; the other
  // tests leave it empty.
  DaemonProcess(const std::vector<std::string>& args, const std::filesystem::path& err,
                const std::vector<std::string>& env_extra = {})
      : ChildProcess(Command(args), "/dev/null", err, env_extra) {}

 private:
  // Static because it runs while the base class is being constructed, before this object is
  // complete. The arguments follow the subcommand in the order given: {"--simulate", "1"} becomes
  // GYROVANE_EXE daemon --simulate 1.
  static std::vector<std::string> Command(const std::vector<std::string>& args) {
    std::vector<std::string> command = {GYROVANE_EXE, "daemon"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  // Declared before the two paths, which are initialized from it; members are built in order of
  // declaration. gtest makes a new fixture for each test.
  sensor::TemporaryFolder folder_{"run the daemon's process tests"};
  std::filesystem::path socket_ = folder_.path() / "daemon.sock";
  std::filesystem::path err_ = folder_.path() / "daemon.err";
};

TEST_F(DaemonProcessTest, SigtermEndsTheStreamsClosesTheSensorsAndRemovesTheSocket) {
  // systemd's notification socket, as the service manager would give it.
  const std::filesystem::path notify = folder_.path() / "notify.sock";
  // Bound before the daemon starts, so the readiness datagram has somewhere to go and waits in the
  // queue until it is read. SOCK_CLOEXEC keeps this descriptor out of the daemon.
  const int notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  std::strncpy(address.sun_path, notify.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(notify_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  DaemonProcess d({"--simulate", "2", "--socket", socket_.string()}, err_,
                  {"NOTIFY_SOCKET=" + notify.string()});
  SocketClient client(socket_);
  ASSERT_TRUE(client.connected());
#ifdef GYROVANE_HAVE_LIBSYSTEMD
  // With this timeout a daemon that never reports ready fails the test after five seconds instead
  // of hanging it in recv.
  timeval wait{5, 0};
  ::setsockopt(notify_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  // Zeroed, and read one byte short, so the datagram can be used as a C string. The search below
  // allows other text around READY=1.
  char said[256] = {};
  const ssize_t n = ::recv(notify_fd, said, sizeof(said) - 1, 0);
  ASSERT_GT(n, 0) << "no readiness told";
  EXPECT_NE(std::string(said).find("READY=1"), std::string::npos) << said;
#endif
  ::close(notify_fd);

  client.Send(R"({"class":"WATCH"})");
  // Gives the streams time to open before the signal. What is read here is kept, and the loop
  // after SIGTERM appends to it.
  std::vector<Json> got = client.ReadFor(std::chrono::milliseconds(500));
  d.Signal(SIGTERM);
  while (auto j = client.Next(std::chrono::seconds(10))) got.push_back(std::move(*j));
  // The loop also stops when ten seconds pass in silence, so this checks that the connection was
  // really closed.
  EXPECT_TRUE(client.ended());
  EXPECT_EQ(d.Wait(std::chrono::seconds(15)), 0);

  std::vector<std::string> ended;
  for (const Json& j : got) {
    if (j["class"] == "STREAM" && j["event"] == "end") {
      EXPECT_EQ(j["reason"], "shutdown");
      ended.push_back(j["serial"]);
    }
  }
  // Comparing whole vectors checks the count and the order too: one end for each sensor, SIM00001
  // first.
  EXPECT_EQ(ended, (std::vector<std::string>{"SIM00001", "SIM00002"}));
  // Looked at only after Wait, since the socket may still be there while the daemon is shutting
  // down.
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_NE(ReadAll(err_).find("stopped, every sensor closed"), std::string::npos) << ReadAll(err_);
}

TEST_F(DaemonProcessTest, ASecondDaemonOnTheSocketSaysItIsInUse) {
  DaemonProcess first({"--simulate", "1", "--socket", socket_.string()}, err_);
  // Connecting first proves that the first daemon holds the socket. Without this the two would
  // race for it, and either could be the one refused.
  SocketClient client(socket_);
  ASSERT_TRUE(client.connected());
  const std::filesystem::path err2 = folder_.path() / "second.err";
  DaemonProcess second({"--simulate", "1", "--socket", socket_.string()}, err2);
  // Status 1 is the refusal at run time; a bad command line gives 2 in the tests below.
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 1);
  const std::string said = ReadAll(err2);
  // The text stops just before the process number, which differs from run to run.
  EXPECT_NE(said.find(socket_.string() + " is in use: another gyrovane daemon (process "),
            std::string::npos)
      << said;
  // The first goes on serving.
  client.Send(R"({"class":"DEVICES"})");
  const auto answer = client.ReadUntil("DEVICES");
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back()["devices"].size(), 1u);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(std::chrono::seconds(15)), 0);
}

TEST_F(DaemonProcessTest, SighupReadsTheConfigurationAgain) {
  const std::filesystem::path config = folder_.path() / "daemon.toml";
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the daemon reads it. The rewrites below rely on the same before each SIGHUP.
  std::ofstream(config) << "[[sensor]]\nserial = \"SIM00007\"\nbackend = \"simulated\"\n";
  DaemonProcess d({"--config", config.string(), "--socket", socket_.string()}, err_);
  SocketClient client(socket_);
  ASSERT_TRUE(client.connected());
  client.Send(R"({"class":"DEVICES"})");
  auto answer = client.ReadUntil("DEVICES");
  ASSERT_EQ(answer.back()["devices"].size(), 1u);
  EXPECT_EQ(answer.back()["devices"][0]["serial"], "SIM00007");

  std::ofstream(config) << "[[sensor]]\nserial = \"SIM00008\"\nbackend = \"simulated\"\n"
                           "rate = \"I50\"\n";
  client.Send(R"({"class":"WATCH"})");
  // Waits for the answer, so that the watch is in place before the reload; otherwise the removal
  // could go by unheard.
  client.ReadUntil("WATCH");
  d.Signal(SIGHUP);
  // The watcher hears that its sensor went.
  const auto removed = client.ReadUntil("SENSOR", std::chrono::seconds(10));
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.back()["event"], "removed");
  EXPECT_EQ(removed.back()["serial"], "SIM00007");
  client.Send(R"({"class":"DEVICES"})");
  answer = client.ReadUntil("DEVICES");
  // Still one sensor: the new file replaces the old list and does not add to it.
  ASSERT_EQ(answer.back()["devices"].size(), 1u);
  EXPECT_EQ(answer.back()["devices"][0]["serial"], "SIM00008");

  // A file with a fault changes nothing.
  std::ofstream(config) << "[[sensor]]\nserial = 5\n";
  d.Signal(SIGHUP);
  // The test has no event to wait for when a file is refused, so it allows a fixed time before
  // asking again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client.Send(R"({"class":"DEVICES"})");
  answer = client.ReadUntil("DEVICES");
  EXPECT_EQ(answer.back()["devices"][0]["serial"], "SIM00008");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(std::chrono::seconds(15)), 0);
  // Shows that the faulty file was read and turned down; an unchanged list alone would also fit a
  // signal not yet handled.
  EXPECT_NE(ReadAll(err_).find("refused, nothing changed"), std::string::npos) << ReadAll(err_);
}

// --profile: every sensor it owns is listed with the profile, and its samples carry the
// physical values; a profile at fault is a bad command line, with its line and key.
TEST_F(DaemonProcessTest, AProfileIsListedAndSentOrRefusedWithItsLineAndKey) {
  const std::filesystem::path profile = folder_.path() / "unit7.toml";
  std::ofstream(profile) << "[accel]\nunit = \"g\"\nscale = [0.001, 0.001, 0.001]\n"
                            "offset = [0, 0, 0]\n";
  {
    // The inner block ends this daemon and its client before another is started on the same socket
    // and error file.
    DaemonProcess d(
        {"--simulate", "1", "--profile", profile.string(), "--socket", socket_.string()}, err_);
    SocketClient client(socket_);
    ASSERT_TRUE(client.connected());
    client.Send(R"({"class":"DEVICES"})");
    const auto answer = client.ReadUntil("DEVICES");
    ASSERT_FALSE(answer.empty());
    // The profile has no name key; the expected name is the file's name without its extension.
    EXPECT_EQ(answer.back()["devices"][0]["profile"]["name"], "unit7");
    client.Send(R"({"class":"WATCH"})");
    const auto batch = client.ReadUntil("SAMPLES", std::chrono::seconds(10));
    ASSERT_FALSE(batch.empty());
    const Json& rows = batch.back()["rows"];
    const Json& physical = batch.back()["physical"];
    ASSERT_EQ(physical.size(), rows.size());
    // The offset is 0, so the physical value is the raw column times the scale: a raw 1000 gives
    // 1.0.
    EXPECT_DOUBLE_EQ(physical[0][2].get<double>(), 0.001 * rows[0][8].get<double>());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(std::chrono::seconds(15)), 0);
  }
  std::ofstream(profile) << "[accel]\nunit = \"furlong\"\n";
  DaemonProcess d({"--simulate", "1", "--profile", profile.string(), "--socket", socket_.string()},
                  err_);
  EXPECT_EQ(d.Wait(std::chrono::seconds(10)), 2);
  // The unit is on the second line of the file just written, hence the 2 after the file name.
  EXPECT_NE(ReadAll(err_).find("unit7.toml:2: accel.unit: unknown unit"), std::string::npos)
      << ReadAll(err_);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Refused before the socket is taken or a sensor opened, each with what to give instead.
TEST_F(DaemonProcessTest, OptionsThatDoNotGoTogetherAreABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each case has one thing wrong. "5s" is a good duration, so only the lack of --all is at fault
  // there; "soon" comes with --all, so only the duration is.
  const Case cases[] = {
      {{}, "name the sensors to own"},
      {{"--simulate", "1", "--port", "0"}, "--port is the live view's: give --http too"},
      {{"--simulate", "1", "--list-every", "5s"}, "--list-every is --all's: give --all too"},
      {{"--all", "--list-every", "soon"}, "--list-every soon: not a duration"},
  };
  for (const Case& c : cases) {
    // Every case names the socket, so the last check looks at the very path the daemon would have
    // used.
    std::vector<std::string> args = {"--socket", socket_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.says);
    DaemonProcess d(args, err_);
    EXPECT_EQ(d.Wait(std::chrono::seconds(10)), 2);
    EXPECT_NE(ReadAll(err_).find(c.says), std::string::npos) << ReadAll(err_);
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
}

}  // namespace
}  // namespace gyrovane::daemon::testing
