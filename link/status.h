// The status every link operation returns. 0 is success; the nonzero values follow the numbering
// of the vendor's D2XX library, because hosts see them unchanged as INSError numbers and may
// already know them. Every backend reports its failures in these numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace gyrovane::link {

using Status = std::uint32_t;

namespace status {
inline constexpr Status kOk = 0;
inline constexpr Status kInvalidHandle = 1;
inline constexpr Status kDeviceNotFound = 2;
inline constexpr Status kDeviceNotOpened = 3;
inline constexpr Status kIoError = 4;
inline constexpr Status kInsufficientResources = 5;
inline constexpr Status kInvalidParameter = 6;
inline constexpr Status kInvalidBaudRate = 7;
inline constexpr Status kNotSupported = 17;
inline constexpr Status kOtherError = 18;
}  // namespace status

// Human-readable name of a status, for logs and the command-line host.
std::string_view StatusName(Status s);

}  // namespace gyrovane::link
