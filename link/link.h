// The serial link to the sensor: the handful of USB-serial operations the control needs, with
// the calling shape of the vendor's D2XX library so that every backend (the D2XX library itself,
// the Linux tty driver, the simulated sensor, a capture replay) can stand behind the same table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gyrovane::link {

// 32-bit status of every operation; 0 is success. The nonzero values follow the D2XX numbering,
// because hosts see them unchanged as INSError numbers and may already know them.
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

// Opaque per-device handle, as the library hands it out. Never dereferenced by the control.
using Handle = void*;

// Flags, masks and line settings the control passes; named so call sites read as intent.
inline constexpr std::uint32_t kOpenBySerialNumber = 1;
inline constexpr std::uint32_t kPurgeRxTx = 3;
inline constexpr std::uint16_t kDivisor500k = 6;  // 3 MHz baud reference / 6
inline constexpr std::uint8_t kBits8 = 8;
inline constexpr std::uint8_t kStopBits1 = 0;
inline constexpr std::uint8_t kParityNone = 0;
inline constexpr std::uint16_t kFlowRtsCts = 0x0100;
inline constexpr std::uint32_t kReadTimeoutMs = 10000;
inline constexpr std::uint32_t kWriteTimeoutMs = 0;

// One backend. Calls come from the control's single thread; a backend need not be thread-safe.
class Link {
 public:
  virtual ~Link() = default;

  // `serial` is 8-bit text, zero-terminated by the caller's std::string.
  virtual Status OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) = 0;
  virtual Status Purge(Handle h, std::uint32_t mask) = 0;
  virtual Status SetDivisor(Handle h, std::uint16_t divisor) = 0;
  virtual Status SetDataCharacteristics(Handle h, std::uint8_t word_length, std::uint8_t stop_bits,
                                        std::uint8_t parity) = 0;
  virtual Status SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon,
                                std::uint8_t xoff) = 0;
  virtual Status SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) = 0;
  virtual Status SetRts(Handle h) = 0;
  virtual Status Write(Handle h, const void* bytes, std::uint32_t count,
                       std::uint32_t* written) = 0;
  virtual Status GetQueueStatus(Handle h, std::uint32_t* queued) = 0;
  virtual Status Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) = 0;
  virtual Status Close(Handle h) = 0;

  // Why the backend could not serve at all (library missing, function missing, no device
  // directory), or empty. Hosts print it after a failed open; the control never reads it.
  virtual std::string LastError() const { return {}; }
};

}  // namespace gyrovane::link
