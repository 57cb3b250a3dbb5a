// The address and port a server listens on: why they could not be had, in words a user acts on,
// and the addresses by which other machines reach a server that listens on all of this
// machine's.
#pragma once

#include <string>
#include <vector>

namespace gyrovane::serve {

enum class BindRefusal {
  kNone,
  kPortInUse,       // another program listens there
  kNeedsPrivilege,  // a port below the system's first unprivileged one
  kNotThisMachine,  // the address is not one of this machine's, or not an address at all
};

// What an errno from bind(2) means to the user.
BindRefusal BindRefusalOf(int error);

// Tries to take `address`:`port` the way the server does, and lets it go again: why the server's
// own attempt failed, which its library does not say.
BindRefusal ProbeBind(const std::string& address, int port);

// One line for a refusal, naming the port or address and what to do.
std::string RefusalWords(BindRefusal refusal, const std::string& address, int port);

// Whether `address` stands for all of this machine's addresses (0.0.0.0, ::).
bool IsAnyAddress(const std::string& address);

// The addresses other machines may reach this one by, for a server bound to `address`: for an
// any-address, the interfaces' addresses that are up and not loopback nor link-local (IPv6 ones
// too for ::), else the host's name; for any other address, the address itself. IPv6 addresses
// come in brackets, ready for a URL.
std::vector<std::string> ReachableHosts(const std::string& address);

}  // namespace gyrovane::serve
