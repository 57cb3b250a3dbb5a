// Why an address and port cannot be had, asked of the system itself on ports the test takes.
#include "serve/listen_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace gyrovane::serve {
namespace {

// A port on loopback that the test listens on, as another program would (no shared use).
class TakenPort {
 public:
  // Binding with the port left at zero lets the system pick a free one, and getsockname then
  // writes the chosen port back into the same struct.
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The order matters: the port exists only after bind, and the short circuit stops at the first
    // call that fails.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      ADD_FAILURE() << "cannot take a port on loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { close(fd_); }
  // A copy would close the same descriptor a second time.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BindRefusal, EachErrorMeansWhatTheUserMustChange) {
  // Several errno values fold into one refusal: EACCES and EPERM both become kNeedsPrivilege, and
  // zero, no error, becomes kNone.
  const std::pair<int, BindRefusal> cases[] = {
      {0, BindRefusal::kNone},
      {EADDRINUSE, BindRefusal::kPortInUse},
      {EACCES, BindRefusal::kNeedsPrivilege},
      {EPERM, BindRefusal::kNeedsPrivilege},
      {EADDRNOTAVAIL, BindRefusal::kNotThisMachine},
      {EINVAL, BindRefusal::kNotThisMachine},
  };
  for (const auto& [error, refusal] : cases) EXPECT_EQ(BindRefusalOf(error), refusal) << error;
}

TEST(BindRefusal, TheSystemSaysWhyAnAddressCannotBeHad) {
  const TakenPort taken;
  EXPECT_EQ(ProbeBind("127.0.0.1", taken.port()), BindRefusal::kPortInUse);
  // Port 0 is any free port, so only the address can cause a refusal here.
  EXPECT_EQ(ProbeBind("127.0.0.1", 0), BindRefusal::kNone);
  // An address of the documentation's own range, which no machine here has.
  EXPECT_EQ(ProbeBind("203.0.113.7", 0), BindRefusal::kNotThisMachine);
  // The .invalid domain is reserved and never resolves; a name without an address counts as not
  // this machine.
  EXPECT_EQ(ProbeBind("no-such-host.invalid", 0), BindRefusal::kNotThisMachine);
  // Root may bind low ports, so the refusal of port 1 is expected only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(ProbeBind("127.0.0.1", 1), BindRefusal::kNeedsPrivilege);
  }
}

TEST(BindRefusal, TheWordsNameThePortAndWhatToDo) {
  EXPECT_EQ(RefusalWords(BindRefusal::kPortInUse, "127.0.0.1", 8080),
            "port 8080 is in use; choose another with --port");
  const std::string privileged = RefusalWords(BindRefusal::kNeedsPrivilege, "127.0.0.1", 80);
  EXPECT_NE(privileged.find("port 80 needs privileges"), std::string::npos) << privileged;
  // The two port refusals need different remedies, so their words must not mix.
  EXPECT_EQ(privileged.find("in use"), std::string::npos) << privileged;
  const std::string elsewhere = RefusalWords(BindRefusal::kNotThisMachine, "203.0.113.7", 8080);
  EXPECT_NE(elsewhere.find("203.0.113.7"), std::string::npos) << elsewhere;
}

TEST(ReachableHosts, AllAddressesAreShownAsOtherMachinesReachThem) {
  for (const char* any : {"0.0.0.0", "::"}) {
    const std::vector<std::string> hosts = ReachableHosts(any);
    ASSERT_FALSE(hosts.empty()) << any;
    for (const std::string& host : hosts) {
      EXPECT_NE(host.rfind("127.", 0), 0u) << any << ": " << host;
      EXPECT_NE(host, "[::1]") << any;
      EXPECT_NE(host, "0.0.0.0") << any;
      EXPECT_NE(host.rfind("[fe80:", 0), 0u) << any << ": " << host;
    }
  }
  for (const std::string& host : ReachableHosts("0.0.0.0")) {
    EXPECT_EQ(host.find(':'), std::string::npos) << "IPv4 only: " << host;
  }
  // A specific address comes back alone, even loopback; IPv6 gains the brackets a URL needs.
  EXPECT_EQ(ReachableHosts("192.0.2.2"), std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(ReachableHosts("::1"), std::vector<std::string>{"[::1]"});
}

}  // namespace
}  // namespace gyrovane::serve
