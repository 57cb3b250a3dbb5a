// What a backend's listing says of each sensor it could open, and which backend that is.
#pragma once

#include <string>
#include <string_view>

namespace gyrovane::link {

enum class Backend { Auto, D2xx, Serial, Simulated };

// "auto", "d2xx", "serial", "simulated".
std::string_view BackendName(Backend b);

struct DeviceInfo {
  std::string serial;
  std::string description;
  Backend backend = Backend::Auto;
  // Known to be open already (D2XX reports it; the serial driver cannot tell without opening).
  bool in_use = false;
  // The device's node ("/dev/ttyUSB0"), where the backend has one; empty otherwise.
  std::string port;
  // The USB vendor and product ("0403:6001"), where the backend can tell; empty otherwise.
  std::string usb_id;
  bool operator==(const DeviceInfo&) const = default;
};

}  // namespace gyrovane::link
