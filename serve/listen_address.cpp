/*
 * Works out why an address and port cannot be listened on, and lists the hosts that go into the
 * URLs printed for the user. ProbeBind resolves the address, tries a socket on the results in turn
 * and hands the outcome to BindRefusalOf, whose answer RefusalWords turns into a line of text.
 * ReachableHosts stands apart from that path and uses only IsAnyAddress. Nothing is kept between
 * calls, so a probe that succeeds reserves nothing.
 */
#include "serve/listen_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace gyrovane::serve {

BindRefusal BindRefusalOf(int error) {
  switch (error) {
    case 0:
      return BindRefusal::kNone;
    case EADDRINUSE:
      return BindRefusal::kPortInUse;
    case EACCES:
    case EPERM:
      return BindRefusal::kNeedsPrivilege;
    default:
      return BindRefusal::kNotThisMachine;
  }
}

BindRefusal ProbeBind(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return BindRefusal::kNotThisMachine;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  // Stands when no socket can be made for any result, and BindRefusalOf's default turns it into
  // kNotThisMachine.
  int error = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // As the server binds: a port whose last connections wait out their close is free.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // With SO_REUSEADDR a bind may succeed where listen still fails with EADDRINUSE, so both are
    // tried.
    const bool bound = bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0;
    // Read before close, which may overwrite errno. The first success ends the loop; otherwise the
    // last failure is the one reported.
    error = bound ? 0 : errno;
    close(fd);
    if (bound) break;
  }
  return BindRefusalOf(error);
}

std::string RefusalWords(BindRefusal refusal, const std::string& address, int port) {
  const std::string p = std::to_string(port);
  switch (refusal) {
    case BindRefusal::kNone:
      return {};
    case BindRefusal::kPortInUse:
      return "port " + p + " is in use; choose another with --port";
    case BindRefusal::kNeedsPrivilege:
      return "port " + p +
             " needs privileges this user lacks (ports below 1024 usually do); choose another "
             "with --port";
    case BindRefusal::kNotThisMachine:
      break;
  }
  return "cannot listen on " + address + ": it is not an address of this machine; see --bind";
}

bool IsAnyAddress(const std::string& address) {
  return address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::vector<std::string> ReachableHosts(const std::string& address) {
  if (!IsAnyAddress(address)) {
    // A colon marks an IPv6 address: "2001:db8::1" becomes "[2001:db8::1]", and one already in
    // brackets stays as it is. Looking for the colon first also keeps front() from an empty
    // string.
    if (address.find(':') != std::string::npos && address.front() != '[') {
      return {"[" + address + "]"};
    }
    return {address};
  }
  const bool with_v6 = address != "0.0.0.0";
  std::vector<std::string> hosts;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface may have no address, so the null test must come before the family is read.
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
          (i->ifa_flags & IFF_LOOPBACK) != 0) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) hosts.emplace_back(text);
      } else if (with_v6 && i->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        // A link-local address needs the interface's name in the URL, which browsers refuse.
        const unsigned char* bytes = in6->sin6_addr.s6_addr;
        // The mask keeps the second byte's top two bits, so fe80 to febf are skipped: 0x9a & 0xc0
        // is 0x80, while 0xc0 & 0xc0 is not.
        if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) continue;  // fe80::/10
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) {
          // Appended, not joined with operator+, which GCC 12 at -O3 takes for an overlapping
          // copy (-Wrestrict).
          std::string bracketed = "[";
          bracketed.append(text).append("]");
          hosts.push_back(std::move(bracketed));
        }
      }
    }
    freeifaddrs(list);
  }
  if (hosts.empty()) {
    char name[256] = {};
    // The last byte is held back and stays zero, so a name cut short still ends. If this fails
    // too, the list is returned empty.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') hosts.emplace_back(name);
  }
  return hosts;
}

}  // namespace gyrovane::serve
