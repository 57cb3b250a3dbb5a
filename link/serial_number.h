// The check of a serial-number text before a backend that matches it against names of its own
// (file names, the simulated sensors) looks for a device. The vendor library is not one of them:
// it gets the text as given and does its own matching.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gyrovane::link {

// A USB string descriptor holds at most 126 UTF-16 units, so no real serial number is longer.
inline constexpr std::size_t kMaxSerialLength = 126;

// Empty when `serial` can be a device's serial number; otherwise why not, for LastError. Only
// printable ASCII passes, without space, the path separators '/' and '\', and '?' (what the
// 8-bit conversion makes of a character it cannot hold), so a mistyped or hostile text is
// refused with a reason before a backend looks for a device.
std::string CheckSerialNumber(std::string_view serial);

// The text a backend looks a device up by: what comes before any zero byte, since the library
// and the device see a C string.
std::string_view UpToZero(std::string_view serial);

}  // namespace gyrovane::link
