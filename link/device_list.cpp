#include "link/device_list.h"

#include <cstdio>

namespace gyrovane::link {

std::string_view BackendName(Backend b) {
  switch (b) {
    case Backend::Auto:
      return "auto";
    case Backend::D2xx:
      return "d2xx";
    case Backend::Serial:
      return "serial";
    case Backend::Simulated:
      return "simulated";
  }
  return "unknown";
}

std::string CheckSerialNumber(std::string_view serial) {
  if (serial.empty()) return "serial number is empty";
  if (serial.size() > kMaxSerialLength) {
    return "serial number is longer than " + std::to_string(kMaxSerialLength) + " characters";
  }
  for (const char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') {
      return std::string("serial number contains '") + c + "', which no device's serial has";
    }
    if (c == '?') return "serial number contains '?' (a character 8-bit text cannot hold)";
    if (byte <= 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", byte);
      return std::string("serial number contains a character outside printable ASCII (byte ") +
             hex + ")";
    }
  }
  return {};
}

OpenRequest CheckOpenRequest(const std::string& serial, std::uint32_t flags) {
  OpenRequest r{serial.c_str(), {}};
  if (flags != kOpenBySerialNumber) {
    r.refusal = "only opening by serial number is supported";
  } else {
    r.refusal = CheckSerialNumber(r.serial);
  }
  return r;
}

}  // namespace gyrovane::link
