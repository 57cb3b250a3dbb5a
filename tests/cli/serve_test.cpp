// `gyrovane serve` as its users run it: where it listens, and what it says when it cannot.
// Ports are taken by the test itself, never fixed ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "tests/cli/run_tool.h"

namespace gyrovane::testing {
namespace {

class Serve : public ::testing::Test {
 protected:
  // Runs `serve` until it has printed its page's address (then ends it with Ctrl-C) or until it
  // ends by itself.
  ToolResult RunUntilServing(const std::vector<std::string>& args, const char* program = nullptr) {
    return RunTool(
        args, dir,
        [&](pid_t pid) {
          for (int i = 0; i < 3000; ++i) {
            if (ReadFile(dir / ".stdout").find("http://") != std::string::npos) break;
            siginfo_t info{};
            // Ended by itself: left for RunTool to collect.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          kill(pid, SIGINT);
        },
        program);
  }
  ScratchDir dir;
};

// A port on loopback that the test listens on, as another program would.
int TakePort(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

TEST_F(Serve, APortInUseIsAnErrorNamingThePort) {
  int fd = -1;
  const int port = TakePort(fd);
  ASSERT_GT(port, 0);
  const ToolResult r = RunUntilServing({"serve", "--simulate", "--port", std::to_string(port)});
  close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("http://"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("port " + std::to_string(port) + " is in use; choose another with --port"),
            std::string::npos)
      << r.err;
}

// A port below the system's first unprivileged one, as a user without privileges; a test run
// as root runs the tool as nobody.
TEST_F(Serve, APrivilegedPortSaysItNeedsPrivilegesNotThatItIsTaken) {
  int first_unprivileged = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> first_unprivileged;
  if (first_unprivileged <= 80) GTEST_SKIP() << "every user may listen on port 80 here";
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
  std::vector<std::string> args = {"serve", "--simulate", "--port", "80"};
  if (root) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", GYROVANE_EXE});
  }
  const ToolResult r = RunUntilServing(args, root ? "/usr/bin/setpriv" : nullptr);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("port 80 needs privileges"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
}

// On all of the machine's addresses, the printed address is one another machine can use.
TEST_F(Serve, OnAllAddressesThePrintedAddressesReachThisMachineFromElsewhere) {
  const ToolResult r = RunUntilServing({"serve", "--simulate", "--bind", "0.0.0.0", "--port", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;  // Ctrl-C ends serving well
  int urls = 0;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("http://", 0) != 0) continue;
    ++urls;
    EXPECT_EQ(line.rfind("http://127.", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("http://0.0.0.0", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("http://localhost", 0), std::string::npos) << line;
    EXPECT_NE(line.find("/?token="), std::string::npos) << line;
  }
  EXPECT_GT(urls, 0) << r.out;
  EXPECT_NE(r.err.find("other machines can reach the page"), std::string::npos) << r.err;
}

// A profile at fault stops serve before it opens a sensor or a port, with the line and key.
TEST_F(Serve, AProfileAtFaultIsABadCommandLineNamingItsLineAndKey) {
  WriteFile(dir / "unit7.toml",
            "[gyro]\nunit = \"deg/s\"\nscale = [1, 0, 1]\noffset = [0, 0, 0]\n");
  const ToolResult r = RunUntilServing(
      {"serve", "--simulate", "--port", "0", "--profile", (dir / "unit7.toml").string()});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(r.out.find("http://"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("unit7.toml:3: gyro.scale: a scale of 0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace gyrovane::testing
