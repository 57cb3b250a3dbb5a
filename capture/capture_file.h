// Captures of a link's traffic: what the host wrote, what the sensor sent and when, which calls
// failed. Written by RecordingLink, played back by ReplayLink; the format is a small line-based
// text, described in CAPTURE_FORMAT.md beside this file, so captures can be read, diffed and
// committed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/status.h"

namespace gyrovane::capture {

using link::Status;

inline constexpr std::string_view kCaptureMagic = "gyrovane-capture 1";

struct CaptureEvent {
  enum class Kind {
    Open,   // the link was opened; `text` is the serial number
    Write,  // the host wrote `bytes` (those the link accepted)
    Read,   // the host read `bytes`, which had arrived by then
    Fail,   // the call `text` (OpenEx, Read, ...) returned `status`
    Stop,   // the host stopped its stream here, having kept `count` samples
    Close,  // the host closed the link
    Utc,    // the host's real-time clock read `utc_us` at this time
  };
  std::int64_t t_us = 0;  // from the open, on the recording host's clock
  Kind kind = Kind::Read;
  std::string bytes;        // Write, Read
  std::string text;         // Open: serial; Fail: call name
  Status status = 0;        // Fail
  std::uint64_t count = 0;  // Stop
  std::int64_t utc_us = 0;  // Utc: microseconds since 1970, UTC
};

struct Capture {
  bool simulated = false;
  std::string source;  // what produced it, in words
  std::vector<CaptureEvent> events;
  // The file ended in the middle of a line (a recording that was killed): that line is left out.
  bool torn = false;

  // The serial number of the first open, or empty.
  std::string Serial() const;
};

// Bytes as a whitespace-free token: printable ASCII stays, everything else (and the backslash)
// becomes \xHH. Unescape returns nullopt for a malformed token.
std::string EscapeBytes(std::string_view bytes);
std::optional<std::string> UnescapeBytes(std::string_view token);

// The header lines, then one line an event.
void WriteCaptureHeader(std::ostream& out, const Capture& meta);
void WriteCaptureEvent(std::ostream& out, const CaptureEvent& e);

// Reads a whole capture. On a malformed file returns nullopt and says where in `error`. A last
// line without its line end is left out and `torn` set: every entry is written as a whole line,
// so only a recording that was killed ends that way.
std::optional<Capture> ReadCapture(std::istream& in, std::string* error);

}  // namespace gyrovane::capture
