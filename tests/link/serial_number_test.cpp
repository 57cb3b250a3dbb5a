// The checks that stand between a host's text and a device: the serial-number check the
// backends that match names apply, and the reading of udev's by-id names.
#include "link/serial_number.h"

#include <gtest/gtest.h>

#include <string>

#include "link/posix_serial_link.h"
#include "sensor/backends.h"

namespace gyrovane::link {
namespace {

// An empty result means the serial is accepted; otherwise the returned text is the reason for
// refusal.
TEST(CheckSerialNumber, AcceptsWhatRealSerialNumbersLookLike) {
  for (const char* s : {"GV000001", "A12345BC", "FT4XY-7_z.9", "a"}) {
    EXPECT_EQ(CheckSerialNumber(s), "") << s;
  }
  // The limit is inclusive: exactly kMaxSerialLength characters pass, and the next test refuses
  // one more.
  EXPECT_EQ(CheckSerialNumber(std::string(kMaxSerialLength, 'A')), "");
}

// Reasons are compared as whole strings, so rewording a message or changing the limit of 126 means
// updating this table.
TEST(CheckSerialNumber, RefusesWithAReason) {
  struct Case {
    std::string serial;
    std::string reason;
  };
  // Dots alone are allowed, so "../../x" is refused for its slash. Space counts as unprintable
  // here, and '?' has its own reason although it is printable ASCII. The 0xE9 case also checks
  // that a high byte prints as two hex digits, not as a sign-extended value.
  const Case cases[] = {
      {"", "serial number is empty"},
      {std::string(kMaxSerialLength + 1, 'A'), "serial number is longer than 126 characters"},
      {std::string(300, 'A'), "serial number is longer than 126 characters"},
      {"../../x", "serial number contains '/', which no device's serial has"},
      {"a/b", "serial number contains '/', which no device's serial has"},
      {"..\\x", "serial number contains '\\', which no device's serial has"},
      {" ", "serial number contains a character outside printable ASCII (byte 0x20)"},
      {"GV 01", "serial number contains a character outside printable ASCII (byte 0x20)"},
      {"GV\xE9", "serial number contains a character outside printable ASCII (byte 0xE9)"},
      {"GV\t1", "serial number contains a character outside printable ASCII (byte 0x09)"},
      {"GV\x7F", "serial number contains a character outside printable ASCII (byte 0x7F)"},
      {"GV?", "serial number contains '?' (a character 8-bit text cannot hold)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckSerialNumber(c.serial), c.reason) << c.serial;
}

TEST(ByIdName, SplitsUdevNames) {
  struct Case {
    const char* name;
    std::optional<ByIdName> parsed;
  };
  // The serial is what follows the last underscore, and underscores before it become spaces. The
  // interface number is hexadecimal, so "if0a" gives 10. The port suffix may be missing but not
  // malformed, and an empty serial gives nullopt.
  const Case cases[] = {
      {"usb-FTDI_FT232R_USB_UART_A12345BC-if00-port0",
       ByIdName{"FTDI FT232R USB UART", "A12345BC", 0}},
      {"usb-FTDI_Dual_RS232-HS_FT9ZQX1-if01-port0", ByIdName{"FTDI Dual RS232-HS", "FT9ZQX1", 1}},
      {"usb-FTDI_Gyrovane_Sensor_GV000001-if00", ByIdName{"FTDI Gyrovane Sensor", "GV000001", 0}},
      {"usb-GV000001-if0a-port3", ByIdName{"", "GV000001", 10}},
      {"pci-0000:00:14.0-usb-0:2:1.0-port0", std::nullopt},
      {"usb-FTDI_FT232R_USB_UART_A12345BC", std::nullopt},
      {"usb-FTDI_FT232R_USB_UART_A12345BC-ifxx-port0", std::nullopt},
      {"usb-FTDI_FT232R_USB_UART_A12345BC-if00-portX", std::nullopt},
      {"usb--if00-port0", std::nullopt},
      {"usb-FTDI_-if00-port0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseByIdName(c.name), c.parsed) << c.name;
}

// Underscores both separate parts and occur in serials, so the name alone cannot show where the
// serial begins. A candidate must therefore reach the end of the serial part and start right after
// a separator: "GV_0001" and "0001" both match.
TEST(ByIdName, MatchesTheWholeSerialAtTheEnd) {
  const std::string name = "usb-FTDI_Gyro_Sensor_GV_0001-if00-port0";
  EXPECT_TRUE(ByIdNameHasSerial(name, "GV_0001"));  // contains the separator itself
  EXPECT_TRUE(ByIdNameHasSerial(name, "0001"));
  EXPECT_FALSE(ByIdNameHasSerial(name, "V_0001"));  // only whole parts
  EXPECT_FALSE(ByIdNameHasSerial(name, "001"));
  EXPECT_FALSE(ByIdNameHasSerial(name, "GV_000"));
  EXPECT_FALSE(ByIdNameHasSerial(name, "if00-port0"));
  EXPECT_FALSE(ByIdNameHasSerial(name, ""));
  // With no description, the "usb-" prefix itself is the boundary before the serial; another
  // prefix does not match.
  EXPECT_TRUE(ByIdNameHasSerial("usb-GV000001-if00-port0", "GV000001"));
  EXPECT_FALSE(ByIdNameHasSerial("pci-GV000001-if00-port0", "GV000001"));
}

TEST(Backend, NamesRoundTrip) {
  // This list is kept by hand, so a new Backend value is covered only once added here.
  for (const Backend b : {Backend::Auto, Backend::D2xx, Backend::Serial, Backend::Simulated}) {
    EXPECT_EQ(sensor::ParseBackend(BackendName(b)), b);
  }
  EXPECT_EQ(sensor::ParseBackend("sim"), Backend::Simulated);
  // Matching is case-sensitive, and empty text gives nullopt rather than Auto.
  EXPECT_EQ(sensor::ParseBackend("D2XX"), std::nullopt);
  EXPECT_EQ(sensor::ParseBackend(""), std::nullopt);
}

}  // namespace
}  // namespace gyrovane::link
