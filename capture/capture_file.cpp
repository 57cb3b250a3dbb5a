#include "capture/capture_file.h"

#include <charconv>
#include <istream>
#include <ostream>
#include <sstream>

#include "timing/utc_time.h"

namespace gyrovane::capture {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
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
    const auto c = static_cast<unsigned char>(ch);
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

std::optional<Capture> ReadCapture(std::istream& in, std::string* error) {
  Capture cap;
  std::string line;
  int number = 0;
  const auto fail = [&](std::string_view why) {
    std::ostringstream msg;
    msg << "line " << number << ": " << why;
    *error = msg.str();
    return std::nullopt;
  };
  bool header = true;
  while (std::getline(in, line)) {
    ++number;
    if (in.eof() && number > 1) {
      // No line end: the writer was stopped in the middle of this line.
      cap.torn = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      if (line != kCaptureMagic) return fail("not a gyrovane capture (no \"gyrovane-capture 1\")");
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> f = Split(line);
    if (f.empty()) continue;
    if (header && f[0] == "simulated") {
      if (f.size() != 2 || (f[1] != "yes" && f[1] != "no")) return fail("simulated yes or no");
      cap.simulated = f[1] == "yes";
      continue;
    }
    if (header && f[0] == "source") {
      cap.source = line.size() > 7 ? line.substr(7) : std::string();
      continue;
    }
    header = false;
    CaptureEvent e;
    if (!ParseNumber(f[0], &e.t_us)) return fail("expected a time in microseconds");
    if (f.size() < 2) return fail("expected an event after the time");
    const std::string_view kind = f[1];
    if ((kind == "open" || kind == "write" || kind == "read") && f.size() == 3) {
      auto bytes = UnescapeBytes(f[2]);
      if (!bytes) return fail("bad escape in bytes");
      e.kind = kind == "open"    ? CaptureEvent::Kind::Open
               : kind == "write" ? CaptureEvent::Kind::Write
                                 : CaptureEvent::Kind::Read;
      (e.kind == CaptureEvent::Kind::Open ? e.text : e.bytes) = std::move(*bytes);
    } else if (kind == "fail" && f.size() == 4) {
      e.kind = CaptureEvent::Kind::Fail;
      e.text = std::string(f[2]);
      if (!ParseNumber(f[3], &e.status)) return fail("expected a status number");
    } else if (kind == "stop" && f.size() == 3) {
      e.kind = CaptureEvent::Kind::Stop;
      if (!ParseNumber(f[2], &e.count)) return fail("expected a sample count");
    } else if (kind == "close" && f.size() == 2) {
      e.kind = CaptureEvent::Kind::Close;
    } else if (kind == "utc" && f.size() == 3) {
      e.kind = CaptureEvent::Kind::Utc;
      const auto utc = timing::ParseUtc(f[2]);
      if (!utc) return fail("expected a UTC time such as 2026-01-31T12:00:00.000000Z");
      e.utc_us = *utc;
    } else {
      return fail("unknown event or wrong number of fields");
    }
    if (!cap.events.empty() && e.t_us < cap.events.back().t_us) {
      return fail("time runs backwards");
    }
    cap.events.push_back(std::move(e));
  }
  if (number == 0) {
    *error = "empty file";
    return std::nullopt;
  }
  return cap;
}

}  // namespace gyrovane::capture
