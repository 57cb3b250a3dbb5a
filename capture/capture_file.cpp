/*
 * Turns capture events into lines of text and back. Writing puts out a header, then one line an
 * event, its bytes escaped so that they hold no field separator. Reading pulls the stream through
 * one buffer: NextLine cuts out a line, Next skips comments and passes the line to ParseEntry,
 * which tries the plain read form before the general split. The constructor reads the header and
 * keeps the entry line that ended it for the first Next. The first error ends the reading for
 * good, while an entry cut short at the end only marks the capture as torn.
 */
#include "capture/capture_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <istream>
#include <ostream>

#include "timing/utc_time.h"

namespace gyrovane::capture {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes lower-case digits too, though EscapeBytes writes upper case; -1 marks a character that is
// no hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Succeeds only when the number takes up the whole text: "12x" stops at the x and fails, as do
// empty text and a value out of range for T.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string Capture::Serial() const {
  for (const CaptureEvent& e : events) {
    if (e.kind == CaptureEvent::Kind::Open) return e.text;
  }
  return {};
}

std::string EscapeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Unsigned, so that a byte such as 0xE9 gives the table index 14 and not a negative one where
    // char is signed.
    const auto c = static_cast<unsigned char>(ch);
    // The space, 0x20, is escaped because it separates fields: "A B" becomes A\x20B.
    if (c > 0x20 && c < 0x7F && c != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> UnescapeBytes(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\') {
      out.push_back(token[i]);
      continue;
    }
    // An escape is four characters, so its last digit, at i + 3, must still lie in the token. In
    // \x41 the digits 4 and 1 give 65, the letter A.
    if (i + 3 >= token.size() || token[i + 1] != 'x') return std::nullopt;
    const int hi = HexValue(token[i + 2]);
    const int lo = HexValue(token[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return out;
}

void WriteCaptureHeader(std::ostream& out, const Capture& meta) {
  out << kCaptureMagic << '\n';
  out << "simulated " << (meta.simulated ? "yes" : "no") << '\n';
  // The source goes out as it is and is read back to the end of its line, so it must not contain a
  // line break.
  out << "source " << meta.source << '\n';
  out << "# time_us event ...: open SERIAL | write BYTES | read BYTES | fail CALL STATUS | "
         "stop SAMPLES | close | utc ISO-8601-TIME\n";
}

void WriteCaptureEvent(std::ostream& out, const CaptureEvent& e) {
  out << e.t_us << ' ';
  switch (e.kind) {
    case CaptureEvent::Kind::Open:
      out << "open " << EscapeBytes(e.text);
      break;
    case CaptureEvent::Kind::Write:
      out << "write " << EscapeBytes(e.bytes);
      break;
    case CaptureEvent::Kind::Read:
      out << "read " << EscapeBytes(e.bytes);
      break;
    case CaptureEvent::Kind::Fail:
      // The call name is not escaped and has to be one word: ParseEntry takes a fail entry with
      // exactly four fields.
      out << "fail " << e.text << ' ' << e.status;
      break;
    case CaptureEvent::Kind::Stop:
      out << "stop " << e.count;
      break;
    case CaptureEvent::Kind::Close:
      out << "close";
      break;
    case CaptureEvent::Kind::Utc:
      out << "utc " << timing::FormatUtc(e.utc_us);
      break;
  }
  out << '\n';
}

namespace {

constexpr std::size_t kReadPiece = 1 << 20;

// Up to `n` space-separated fields of a line; the count found, or n + 1 when there are more.
// A field's end is found with memchr: the bytes of reads are most of a capture, and testing them
// a character at a time took most of the time that reading an entry took.
template <std::size_t n>
std::size_t Fields(std::string_view line, std::array<std::string_view, n>* out) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    // One field more than the array holds: n + 1 fails the callers' exact count tests, while the
    // first n fields stay usable.
    if (count == n) return n + 1;
    const std::size_t start = i;
    const void* space = std::memchr(line.data() + start, ' ', line.size() - start);
    i = space == nullptr ? line.size()
                         : static_cast<std::size_t>(static_cast<const char*>(space) - line.data());
    (*out)[count++] = line.substr(start, i - start);
  }
  return count;
}

// Bytes of a token into `out`, reusing its storage; the common token has no escape at all.
bool UnescapeInto(std::string_view token, std::string* out) {
  if (token.find('\\') == std::string_view::npos) {
    out->assign(token);
    return true;
  }
  auto bytes = UnescapeBytes(token);
  if (!bytes) return false;
  *out = std::move(*bytes);
  return true;
}

// The entry most of a capture is, "TIME read BYTES" with single spaces and a time of at most 18
// digits, without the general split; false for anything else, which the general parse reads
// (and finds fault with) as ever.
bool ParsePlainRead(std::string_view line, CaptureEvent* e) {
  constexpr std::string_view kRead = " read ";
  std::size_t i = 0;
  std::int64_t t = 0;
  // Eighteen digits stay below 10^18 and fit in 64 bits, so no overflow test is needed. With a
  // nineteenth digit the match with " read " fails, and the line is left to ParseNumber, which
  // does test.
  for (; i < line.size() && i < 18 && line[i] >= '0' && line[i] <= '9'; ++i) {
    t = t * 10 + (line[i] - '0');
  }
  if (i == 0 || line.substr(i, kRead.size()) != kRead) return false;
  // In "1500 read AB" the digits end at i = 4 and the token starts at 10.
  const std::string_view token = line.substr(i + kRead.size());
  if (token.empty() || std::memchr(token.data(), ' ', token.size()) != nullptr) return false;
  // Nothing in `*e` has changed if this fails, so the general parse starts from the same event.
  if (!UnescapeInto(token, &e->bytes)) return false;
  e->t_us = t;
  e->kind = CaptureEvent::Kind::Read;
  return true;
}

// One entry line; on failure, `*why` says what is wrong with it.
bool ParseEntry(std::string_view line, CaptureEvent* e, const char** why) {
  // Sets only the fields that belong to the entry's kind; the others keep what an earlier entry
  // left in `*e`. After a failure the time and the kind may already be the new ones.
  if (ParsePlainRead(line, e)) return true;
  std::array<std::string_view, 4> f;
  const std::size_t n = Fields(line, &f);
  if (n == 0 || !ParseNumber(f[0], &e->t_us)) {
    *why = "expected a time in microseconds";
    return false;
  }
  if (n < 2) {
    *why = "expected an event after the time";
    return false;
  }
  const std::string_view kind = f[1];
  if ((kind == "read" || kind == "write" || kind == "open") && n == 3) {
    e->kind = kind == "read"    ? CaptureEvent::Kind::Read
              : kind == "write" ? CaptureEvent::Kind::Write
                                : CaptureEvent::Kind::Open;
    if (!UnescapeInto(f[2], e->kind == CaptureEvent::Kind::Open ? &e->text : &e->bytes)) {
      *why = "bad escape in bytes";
      return false;
    }
  } else if (kind == "fail" && n == 4) {
    e->kind = CaptureEvent::Kind::Fail;
    e->text.assign(f[2]);
    if (!ParseNumber(f[3], &e->status)) {
      *why = "expected a status number";
      return false;
    }
  } else if (kind == "stop" && n == 3) {
    e->kind = CaptureEvent::Kind::Stop;
    if (!ParseNumber(f[2], &e->count)) {
      *why = "expected a sample count";
      return false;
    }
  } else if (kind == "close" && n == 2) {
    e->kind = CaptureEvent::Kind::Close;
  } else if (kind == "utc" && n == 3) {
    e->kind = CaptureEvent::Kind::Utc;
    const auto utc = timing::ParseUtc(f[2]);
    if (!utc) {
      *why = "expected a UTC time such as 2026-01-31T12:00:00.000000Z";
      return false;
    }
    e->utc_us = *utc;
  } else {
    *why = "unknown event or wrong number of fields";
    return false;
  }
  return true;
}

// Blank lines count as comments, and testing for them first keeps front() from being called on an
// empty line.
bool IsComment(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos || line.front() == '#';
}

}  // namespace

// start_ has to be taken before ReadHeader pulls bytes in, since FindStopCount works out the
// stream's position from it.
CaptureReader::CaptureReader(std::istream& in)
    : in_(in), buffer_(kReadPiece, '\0'), start_(in_.tellg()) {
  ReadHeader();
}

// owned_ is declared ahead of in_, so it already holds the stream when in_ is bound to it.
CaptureReader::CaptureReader(std::unique_ptr<std::istream> in)
    : owned_(std::move(in)), in_(*owned_), buffer_(kReadPiece, '\0'), start_(in_.tellg()) {
  ReadHeader();
}

CaptureReader::~CaptureReader() = default;

bool CaptureReader::Fail(std::string_view why) {
  // Keeps the first error, with the number of the line NextLine gave last; the false result lets
  // Next return it directly.
  if (error_.empty()) error_ = "line " + std::to_string(line_) + ": " + std::string(why);
  return false;
}

// The line is a view into buffer_ that holds only until the next call, which may move or
// reallocate the bytes.
bool CaptureReader::NextLine(std::string_view* line) {
  for (;;) {
    const std::size_t live = end_ - pos_;
    const char* at = buffer_.data() + pos_;
    if (const auto* nl = static_cast<const char*>(std::memchr(at, '\n', live))) {
      *line = std::string_view(at, static_cast<std::size_t>(nl - at));
      pos_ += line->size() + 1;
      break;
    }
    if (eof_) {
      if (live == 0) return false;
      // The writer ends every line; one without an end was cut short (a killed recorder).
      *line = std::string_view(at, live);
      pos_ = end_;
      line_torn_ = true;
      break;
    }
    // No line end in what is left: the partial line moves to the front and the rest of the buffer
    // is filled. When a line fills the whole buffer, it doubles, from 1 MiB to 2 MiB the first
    // time, so that the read has room.
    std::memmove(buffer_.data(), at, live);
    pos_ = 0;
    end_ = live;
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    in_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
    const auto got = static_cast<std::size_t>(in_.gcount());
    read_ += static_cast<std::streamoff>(got);
    end_ += got;
    // A short read is not yet the end, only one that brings nothing; the loop then goes round
    // again to give out an unfinished line.
    if (got == 0) eof_ = true;
  }
  ++line_;
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

void CaptureReader::ReadHeader() {
  std::string_view line;
  if (!NextLine(&line)) {
    error_ = "empty file";
    return;
  }
  if (line != kCaptureMagic) {
    Fail("not a gyrovane capture (no \"gyrovane-capture 1\")");
    return;
  }
  while (NextLine(&line)) {
    if (IsComment(line)) continue;
    std::array<std::string_view, 2> f;
    const std::size_t n = Fields(line, &f);
    // IsComment has ruled out a line without fields, so f[0] is set. A source of several words
    // gives n = 3, so its text is cut from the line itself, after the 7 characters of "source" and
    // a space.
    if (f[0] == "simulated") {
      if (n != 2 || (f[1] != "yes" && f[1] != "no")) {
        Fail("simulated yes or no");
        return;
      }
      simulated_ = f[1] == "yes";
    } else if (f[0] == "source") {
      source_ = line.size() > 7 ? std::string(line.substr(7)) : std::string();
    } else {
      // A view into buffer_, which stays valid because Next uses it up before it calls NextLine
      // again.
      first_entry_ = line;
      return;
    }
  }
}

bool CaptureReader::Next(CaptureEvent* e) {
  if (!error_.empty()) return false;
  std::string_view line;
  if (first_entry_) {
    line = *first_entry_;
    first_entry_.reset();
  } else {
    do {
      if (!NextLine(&line)) return false;
    } while (IsComment(line));
  }
  // Tested before parsing, so that half an entry counts as a torn end and not as a malformed line.
  if (line_torn_) {
    // Left out even when it reads as an entry: "stop 12" may be the start of "stop 125".
    torn_ = true;
    return false;
  }
  const char* why = nullptr;
  if (!ParseEntry(line, e, &why)) return Fail(why);
  // Equal times pass. last_t_us_ starts at 0, so a negative time is refused even in the first
  // entry.
  if (e->t_us < last_t_us_) return Fail("time runs backwards");
  last_t_us_ = e->t_us;
  return true;
}

std::optional<std::uint64_t> CaptureReader::FindStopCount() {
  if (start_ < 0) return std::nullopt;
  // Reading goes on from the end of what is buffered.
  const std::streamoff here = start_ + read_;
  // Once the file has been read to its end the fail bit is set, and seeking would fail until it is
  // cleared; the state is put back after the search.
  const std::ios::iostate state = in_.rdstate();
  in_.clear();
  in_.seekg(0, std::ios::end);
  std::streamoff at = in_.tellg();
  std::optional<std::uint64_t> found;
  std::string piece;
  std::string carry;  // the start of the file's next line, whose beginning is not read yet
  CaptureEvent e;
  const char* why = nullptr;
  bool last_line = true;
  constexpr std::streamoff kPiece = 1 << 16;
  // Goes back 64 KiB at a time: with start_ at 0 and an end at 150000, `at` becomes 84464, 18928
  // and 0. The first match is the last stop in the file.
  while (at > start_ && !found) {
    const std::streamoff n = std::min(at - start_, kPiece);
    at -= n;
    piece.resize(static_cast<std::size_t>(n));
    in_.seekg(at);
    if (!in_.read(piece.data(), n)) break;
    piece += carry;
    // Lines wholly inside what is read, from the last to the first; the first is whole only at
    // the start.
    std::size_t line_end = piece.size();
    for (;;) {
      // line_end is where this line's own line end stands, so the search for the one before it
      // begins a character earlier.
      const std::size_t nl = line_end == 0 ? std::string::npos : piece.rfind('\n', line_end - 1);
      if (nl == std::string::npos && at > start_) break;
      const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
      std::string_view line(piece.data() + begin, line_end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The file's last line is empty when the file ends a line, and cut short otherwise.
      const bool whole = !last_line;
      last_line = false;
      // A line that does not parse is passed over here; reporting it is left to Next.
      if (whole && !IsComment(line) && ParseEntry(line, &e, &why) &&
          e.kind == CaptureEvent::Kind::Stop) {
        found = e.count;
        break;
      }
      if (nl == std::string::npos) break;
      line_end = nl;
    }
    // If this piece begins with "op 5" and the one before it ends in "80 st", "op 5" is carried
    // over and completes "80 stop 5" there.
    carry.assign(piece, 0, line_end);
  }
  in_.clear();
  in_.seekg(here);
  in_.setstate(state);
  return found;
}

// One malformed line discards all events read so far, whereas a torn last entry keeps them and
// sets `torn`.
std::optional<Capture> ReadCapture(std::istream& in, std::string* error) {
  CaptureReader reader(in);
  Capture cap;
  cap.simulated = reader.simulated();
  cap.source = reader.source();
  CaptureEvent e;
  while (reader.Next(&e)) cap.events.push_back(e);
  if (!reader.error().empty()) {
    *error = reader.error();
    return std::nullopt;
  }
  cap.torn = reader.torn();
  return cap;
}

}  // namespace gyrovane::capture
