/*
 * Tests the whole text first, then each character, and returns the first reason found. A zero byte
 * is refused too, so a text that may hold one goes through UpToZero before the check.
 */
#include "link/serial_number.h"

#include <cstdio>

namespace gyrovane::link {

std::string CheckSerialNumber(std::string_view serial) {
  if (serial.empty()) return "serial number is empty";
  if (serial.size() > kMaxSerialLength) {
    return "serial number is longer than " + std::to_string(kMaxSerialLength) + " characters";
  }
  for (const char c : serial) {
    // Unsigned, so that a byte such as 0xE9 compares as 233 and not as a negative number.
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

std::string_view UpToZero(std::string_view serial) {
  // Without a zero byte, find gives npos and substr keeps the whole text.
  return serial.substr(0, serial.find('\0'));
}

}  // namespace gyrovane::link
