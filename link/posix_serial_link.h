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

#include "link/device_list.h"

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

// Whether the by-id `name` belongs to the device with this serial number. Compares the end of
// the name, so a serial number that itself contains '_' is still found.
bool ByIdNameHasSerial(std::string_view name, std::string_view serial);

class PosixSerialLink final : public ListingLink {
 public:
  // `by_id_directory` is where the names are looked up; tests point it at a directory of their
  // own whose entries lead to pseudo-terminals.
  explicit PosixSerialLink(std::filesystem::path by_id_directory = kSerialByIdDirectory);
  ~PosixSerialLink() override;
  PosixSerialLink(const PosixSerialLink&) = delete;
  PosixSerialLink& operator=(const PosixSerialLink&) = delete;

  // Opens the device exclusively (TIOCEXCL, and a lock that holds against root as well) and
  // puts the line in raw mode at once, so nothing the sensor sends is echoed or held back
  // before the set-up calls arrive. Where the driver allows, sets its low-latency flag.
  Status OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) override;
  Status Purge(Handle h, std::uint32_t mask) override;
  Status SetDivisor(Handle h, std::uint16_t divisor) override;
  Status SetDataCharacteristics(Handle h, std::uint8_t word_length, std::uint8_t stop_bits,
                                std::uint8_t parity) override;
  Status SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  // The read time-out bounds a whole read, as the vendor library's does; a write time-out of 0
  // means a write never waits: it takes what the driver accepts and reports that count.
  Status SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) override;
  // A device without modem lines (a pseudo-terminal) accepts this as done.
  Status SetRts(Handle h) override;
  Status Write(Handle h, const void* bytes, std::uint32_t count, std::uint32_t* written) override;
  // A device that hung up (unplugged) fails here with kIoError, so the pump closes it.
  Status GetQueueStatus(Handle h, std::uint32_t* queued) override;
  Status Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  Status Close(Handle h) override;

  // One entry per serial number found in the directory, in serial-number order.
  std::vector<DeviceInfo> ListDevices() override;
  std::string LastError() const override { return last_error_; }

 private:
  struct Port;
  Port* Find(Handle h);
  Status Fail(const Port& p, const char* what, int error);
  template <class Change>
  Status ChangeLine(Port& p, const char* what, Change change);

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::string last_error_;
};

}  // namespace gyrovane::link
