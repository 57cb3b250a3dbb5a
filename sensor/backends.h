// The ways of reaching a sensor, in one table: each backend, what it is in words, whether the
// automatic choice and the listing try it, and how its link is made. Hosts take their usage
// texts, choices and listing order from here. Adding a backend is one entry in link::Backend, one
// file pair implementing link::Link and link::Port, and one row in the table (backends.cpp).
//
// The automatic choice: the first real backend in the table's order that can serve here (the
// vendor library where it loads, else, on Linux, the kernel's serial driver). The simulated sensor
// is never chosen in place of real hardware, only when it is named.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_list.h"
#include "link/link.h"

namespace gyrovane::sensor {

struct BackendOptions;

struct BackendInfo {
  link::Backend backend;  // its name, what the user types, is link::BackendName's
  // What it is, for usage texts and reports: "FTDI's D2XX library".
  std::string_view what;
  // Tried by the automatic choice and its listing, in the table's order; false for the
  // simulated sensor, which is only ever used by name.
  bool real;
  // Makes its link.
  std::unique_ptr<link::Link> (*make)(const BackendOptions& options);
  // Whether a link it made can serve here (a library that loads), for the automatic choice;
  // false with the reason in `why`. Null: always.
  bool (*ready)(link::Link& link, std::string* why);
};

// Every backend, the real ones in the order the automatic choice tries them.
std::span<const BackendInfo> Backends();
const BackendInfo& InfoOf(link::Backend backend);

// The names a user may give, "auto, d2xx or serial", with or without the simulated sensor's.
std::string BackendChoices(bool with_simulated);

struct BackendOptions {
  // Empty: the vendor library by its platform name, from the safe places only. Otherwise an
  // absolute path to it (a relative one is refused).
  std::filesystem::path d2xx_library;
  // How long the D2XX backend lets the USB chip hold received bytes (see
  // D2xxLink::SetReceiveLatency): short, since the hosts time samples by their arrival. The
  // serial backend always asks its driver for low latency, which is the same 1 ms.
  std::chrono::milliseconds receive_latency{1};
  // Where the serial backend looks up serial numbers (Linux only).
  std::filesystem::path serial_directory = "/dev/serial/by-id";
  // The simulated sensors' serial numbers; empty: the one built-in simulated sensor.
  std::vector<std::string> simulated_serials;
};

struct ChosenLink {
  link::Backend backend = link::Backend::Auto;  // never Auto once chosen
  std::unique_ptr<link::Link> link;
  // Why an automatic choice passed over the backends before it (the vendor library's
  // LastError), or empty.
  std::string passed_over;
};

// Always returns a link. A backend this platform lacks (the serial driver outside Linux) comes
// back as a link whose every open fails with the reason in LastError.
ChosenLink MakeLink(link::Backend requested, const BackendOptions& options = {});

// Whether this build has the Linux serial backend.
bool HasSerialBackend();

// The inverse of link::BackendName; also accepts "sim". Empty for anything else.
std::optional<link::Backend> ParseBackend(std::string_view name);

}  // namespace gyrovane::sensor
