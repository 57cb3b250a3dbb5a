// The link over the Linux kernel's USB-serial driver, which most Linux machines use for the
// sensor's adapter instead of the vendor library. A sensor is found by its USB serial number
// among the names udev gives serial devices in /dev/serial/by-id; the text is only ever
// compared with those names, never made into a path, so "../x" or "a/b" can open nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"

namespace gyrovane::link {

inline constexpr char kSerialByIdDirectory[] = "/dev/serial/by-id";

// A by-id name split into its parts, e.g. "usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0":
// description "FTDI FT232R USB UART", serial "A1B2C3D4", interface 0.
struct ByIdName {
  std::string description;
  std::string serial;
  int interface = 0;
  bool operator==(const ByIdName&) const = default;
};

// Empty for names that are not a USB device's by-id name. The serial is taken as the last
// '_'-separated part, which is how udev joins vendor, model and serial.
std::optional<ByIdName> ParseByIdName(std::string_view name);

// The USB vendor and product ("0403:6001") of the device whose sysfs folder is `device`, or
// of the USB device above it (a terminal's folder lies under its interface's, which lies under
// the device's, which holds idVendor and idProduct). Empty when there is none.
std::string UsbIdAbove(const std::filesystem::path& device);

// Why a by-id folder gives no devices: it does not exist (no adapter is plugged in) or cannot
// be read. The same words whether a listing or an open meets it.
std::string ByIdFolderProblem(const std::filesystem::path& directory, std::error_code error);

// Whether the by-id `name` belongs to the device with this serial number. Compares the end of
// the name, so a serial number that itself contains '_' is still found.
bool ByIdNameHasSerial(std::string_view name, std::string_view serial);

class PosixSerialLink final : public Link {
 public:
  // `by_id_directory` is where the names are looked up; tests point it at a directory of their
  // own whose entries lead to pseudo-terminals.
  explicit PosixSerialLink(std::filesystem::path by_id_directory = kSerialByIdDirectory);

  // Opens the device exclusively (TIOCEXCL, and a lock that holds against root as well) and
  // puts the line in raw mode at once, so nothing the sensor sends is echoed or held back
  // before the set-up calls arrive. Where the driver allows, sets its low-latency flag. The
  // port's descriptor is closed by its Close, or when it is destroyed.
  Status Open(std::string_view serial, std::unique_ptr<Port>* port) override;

  // One entry per serial number found in the directory, in serial-number order, with the
  // terminal each name leads to and the USB identifiers sysfs gives it. A directory that cannot
  // be read gives none, with the reason in LastError.
  std::vector<DeviceInfo> ListDevices() override;
  // The reason of the last failed open, or of the last failure of a port opened here.
  std::string LastError() const override { return *last_error_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<std::string> last_error_ = std::make_shared<std::string>();
};

}  // namespace gyrovane::link
