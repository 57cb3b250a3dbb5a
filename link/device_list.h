// What every real backend offers hosts beyond the control's operations: the sensors it could
// open now, and a check of the serial-number text before it goes anywhere near a device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"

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
  bool operator==(const DeviceInfo&) const = default;
};

// A backend a host can list sensors through. The control only ever sees the Link part.
class ListingLink : public Link {
 public:
  virtual std::vector<DeviceInfo> ListDevices() = 0;
};

// A USB string descriptor holds at most 126 UTF-16 units, so no real serial number is longer.
inline constexpr std::size_t kMaxSerialLength = 126;

// Empty when `serial` can be a device's serial number; otherwise why not, for LastError. Only
// printable ASCII passes, without space, the path separators '/' and '\', and '?' (what the
// 8-bit conversion makes of a character it cannot hold), so a mistyped or hostile text is
// refused with a reason before any backend looks for a device.
std::string CheckSerialNumber(std::string_view serial);

// What every backend checks before it looks for a device. `serial` is what a backend looks the
// device up by: the text before any zero byte, since the library and the device see a C
// string. `refusal` is empty, or why no device could answer the request (for LastError).
struct OpenRequest {
  std::string serial;
  std::string refusal;
};
OpenRequest CheckOpenRequest(const std::string& serial, std::uint32_t flags);

}  // namespace gyrovane::link
