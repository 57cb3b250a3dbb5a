// Choosing the link a host runs the control on: the one the user names, else the vendor
// library where it loads, else (on Linux) the kernel's serial driver. The simulated sensor is
// never chosen in place of real hardware, only when it is named. A new backend is one more
// case in MakeLink.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_list.h"
#include "link/link.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::link {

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
  // The simulated sensors' serial numbers.
  std::vector<std::string> simulated_serials = {sim::kSerialNumber};
};

struct ChosenLink {
  Backend backend = Backend::Auto;  // never Auto once chosen
  std::unique_ptr<Link> link;
  // Why an automatic choice passed over the vendor library (its LastError), or empty.
  std::string passed_over;
};

// Always returns a link. A backend this platform lacks (the serial driver outside Linux) comes
// back as a link whose every open fails with the reason in LastError.
ChosenLink MakeLink(Backend requested, const BackendOptions& options = {});

// Whether this build has the Linux serial backend.
bool HasSerialBackend();

// The inverse of BackendName; also accepts "sim". Empty for anything else.
std::optional<Backend> ParseBackend(std::string_view name);

}  // namespace gyrovane::link
