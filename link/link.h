// The serial link to a sensor, in the terms of a serial line: a Link finds a sensor by its USB
// serial number and opens it as a Port, whose operations set the line up (baud rate, framing,
// handshake, time-outs, RTS), move bytes, and close it. Each backend (the vendor's D2XX library,
// the Linux tty driver, the simulated sensor, a capture replay) is one Link and one Port
// implementation; only a backend knows how its platform spells these settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_list.h"
#include "link/status.h"

namespace gyrovane::link {

enum class Parity : std::uint8_t { None, Odd, Even };
enum class StopBits : std::uint8_t { One, Two };

struct Framing {
  std::uint8_t data_bits = 8;  // 7 or 8
  StopBits stop_bits = StopBits::One;
  Parity parity = Parity::None;
  bool operator==(const Framing&) const = default;
};

enum class FlowControl : std::uint8_t { None, RtsCts };

// The operations of a port (and the open), for naming them in captures, logs and faults.
enum class Operation : std::uint8_t {
  Open,
  Purge,
  SetBaudRate,
  SetFraming,
  SetFlowControl,
  SetTimeouts,
  SetRts,
  Write,
  BytesQueued,
  Read,
  Close,
};
inline constexpr int kOperationCount = 11;

// The word a capture file uses for each operation. Captures have always named them after the
// vendor library's calls ("OpenEx", "SetDivisor", "GetQueueStatus", ...); the words stay, so
// every capture ever written still reads.
std::string_view OperationName(Operation op);

// One opened sensor. Calls come from the control's single thread; a port need not be
// thread-safe. Every call returns its own status. After Close every call, Close included, fails
// with kInvalidHandle and reaches nothing.
class Port {
 public:
  virtual ~Port() = default;

  // Discards whatever waits in the receive and the transmit buffers.
  virtual Status Purge() = 0;
  virtual Status SetBaudRate(std::uint32_t baud) = 0;
  virtual Status SetFraming(Framing framing) = 0;
  virtual Status SetFlowControl(FlowControl flow) = 0;
  // A read waits at most `read` for the bytes it asks for; a write with a zero `write` never
  // waits, it takes what the device accepts and reports that count.
  virtual Status SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) = 0;
  // Asserts the request-to-send line.
  virtual Status SetRts() = 0;
  virtual Status Write(std::string_view bytes, std::uint32_t* written) = 0;
  // Bytes received and not yet read.
  virtual Status BytesQueued(std::uint32_t* queued) = 0;
  // Reads up to `into.size()` bytes; `*read` says how many came.
  virtual Status Read(std::span<char> into, std::uint32_t* read) = 0;
  virtual Status Close() = 0;
};

// One backend.
class Link {
 public:
  virtual ~Link() = default;

  // Opens the sensor with this serial number (8-bit text, as the control converts it).
  virtual Status Open(std::string_view serial, std::unique_ptr<Port>* port) = 0;
  // The sensors this backend could open now, or none, with the reason in LastError.
  virtual std::vector<DeviceInfo> ListDevices() { return {}; }
  // Why the last open or listing failed (library missing, no device directory, ...), or empty.
  // Hosts print it; the control never reads it.
  virtual std::string LastError() const { return {}; }
};

}  // namespace gyrovane::link
