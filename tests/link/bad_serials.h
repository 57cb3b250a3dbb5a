// Serial-number texts every real backend must refuse with a reason, before touching a device.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace gyrovane::testing {

struct BadSerial {
  const char* name;     // for the test's name
  std::u16string text;  // as a host passes it to INSOpen
  std::string reason;   // a part of the link's LastError
};

inline void PrintTo(const BadSerial& b, std::ostream* os) {
  *os << b.name;
}

inline std::string BadSerialName(const ::testing::TestParamInfo<BadSerial>& info) {
  return info.param.name;
}

inline std::vector<BadSerial> BadSerials() {
  return {
      // INSOpen turns an empty text into a single space before it reaches the link.
      {"Empty", u"", "outside printable ASCII (byte 0x20)"},
      {"Long", std::u16string(300, u'A'), "longer than 126 characters"},
      {"UpTwo", u"../../x", "contains '/'"},
      {"Slash", u"a/b", "contains '/'"},
      {"Latin1", u"GV\u00E9001", "outside printable ASCII (byte 0xE9)"},
      {"NotLatin1", u"GV\u4E2D001", "contains '?'"},
  };
}

}  // namespace gyrovane::testing
