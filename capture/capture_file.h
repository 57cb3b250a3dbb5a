// Captures of a link's traffic: what the host wrote, what the sensor sent and when, which calls
// failed. Written by RecordingLink, played back by ReplayLink; the format is a small line-based
// text, described in CAPTURE_FORMAT.md beside this file, so captures can be read, diffed and
// committed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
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

// Reads a capture entry by entry, so that a long one (an hour at the line rate is about 200 MB)
// is never held whole in memory.
class CaptureReader {
 public:
  // Reads the first line and the header lines at once; error() says what was wrong with them.
  explicit CaptureReader(std::istream& in);
  explicit CaptureReader(std::unique_ptr<std::istream> in);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  bool simulated() const { return simulated_; }
  const std::string& source() const { return source_; }

  // The next entry, into `*e` (whose strings keep their storage from one entry to the next).
  // False at the end of the file, or at a malformed line, and then error() says which.
  bool Next(CaptureEvent* e);
  // Empty unless the header or an entry was malformed: "line N: why".
  const std::string& error() const { return error_; }
  // The file's last line had no line end, so it was cut short, and was left out: every entry is
  // written as a whole line, so only a recording that was killed ends that way.
  bool torn() const { return torn_; }

  // The samples kept at the capture's stop entry, read from the end of the file backwards, so
  // a replay knows where its stream ends before it starts without reading the whole file
  // twice. Nullopt when there is none (the recorded stream ended otherwise) or the stream
  // cannot seek. Reading goes on where it was.
  std::optional<std::uint64_t> FindStopCount();

 private:
  bool NextLine(std::string_view* line);
  bool Fail(std::string_view why);
  void ReadHeader();

  std::unique_ptr<std::istream> owned_;
  std::istream& in_;
  std::string buffer_;
  std::streamoff start_;     // where the stream was at first, or -1 when it cannot seek
  std::streamoff read_ = 0;  // bytes read from it since
  std::size_t pos_ = 0;      // next unread byte of buffer_
  std::size_t end_ = 0;      // end of the bytes in buffer_
  bool eof_ = false;
  bool line_torn_ = false;  // the line NextLine gave last ran to the end of the file
  bool torn_ = false;
  int line_ = 0;
  std::string error_;
  bool simulated_ = false;
  std::string source_;
  std::int64_t last_t_us_ = 0;
  std::optional<std::string_view> first_entry_;  // read while looking for the header's end
};

// Reads a whole capture. On a malformed file returns nullopt and says where in `error`.
std::optional<Capture> ReadCapture(std::istream& in, std::string* error);

}  // namespace gyrovane::capture
