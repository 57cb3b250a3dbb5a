/*
 * Turns a status number into text by indexing a fixed table.
 */
#include "link/status.h"

#include <array>

namespace gyrovane::link {

std::string_view StatusName(Status s) {
  // The position is the status number, so the order must hold: kNotSupported is 17 and finds "not
  // supported" at index 17.
  static constexpr std::array<std::string_view, 20> kNames = {
      "OK",
      "invalid handle",
      "device not found",
      "device not opened",
      "I/O error",
      "insufficient resources",
      "invalid parameter",
      "invalid baud rate",
      "device not opened for erase",
      "device not opened for write",
      "failed to write device",
      "EEPROM read failed",
      "EEPROM write failed",
      "EEPROM erase failed",
      "EEPROM not present",
      "EEPROM not programmed",
      "invalid arguments",
      "not supported",
      "other error",
      "device list not ready",
  };
  // Status is unsigned, so this one test covers every number from 20 up.
  return s < kNames.size() ? kNames[s] : std::string_view("unknown status");
}

}  // namespace gyrovane::link
