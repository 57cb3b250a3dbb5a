/*
 * Writes samples and events as JSON messages and reads them back. A sample is formatted through
 * Out into a fixed buffer, an event into a new string. For reading, Parser builds a small tree of
 * Values whose numbers are still text, and Integer, Microseconds and SettingValue convert the
 * members that are asked for; a missing or unfit one makes the whole message nullopt. The member
 * names in the schemas, the writers and the readers must agree. Times are whole microseconds in
 * memory and decimal seconds in the text.
 */
#include "mcap/imu_messages.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "control/protocol.h"
#include "text/escape.h"

namespace gyrovane::mcap {

// The serial number goes in unchanged: GV000001 gives /gyrovane/GV000001/imu.
std::string ImuTopic(std::string_view serial) {
  return "/gyrovane/" + std::string(serial) + "/imu";
}

std::string EventsTopic(std::string_view serial) {
  return "/gyrovane/" + std::string(serial) + "/events";
}

// SampleSchema searches this text for the TEMP line, so a change to that line must be made there
// as well.
const std::string_view kSampleSchema = R"json({
  "title": "gyrovane.ImuSample",
  "description": "One sample of a six-axis inertial sensor: three gyroscope axes, three accelerometer axes and temperature, in the sensor's counts. The message's log time is when the sample was taken, in UTC.",
  "type": "object",
  "properties": {
    "sample": {"type": "integer", "minimum": 1, "description": "the sample's number, from 1; after a gap it jumps by the records lost"},
    "time_s": {"type": "number", "description": "when the sample was taken: estimated from the arrivals by fitting the sensor's clock; seconds since the stream started"},
    "arrival_s": {"type": "number", "description": "when the host read the sample from the link; seconds since the stream started"},
    "GYROX": {"type": "integer", "description": "gyroscope, x axis, counts"},
    "GYROY": {"type": "integer", "description": "gyroscope, y axis, counts"},
    "GYROZ": {"type": "integer", "description": "gyroscope, z axis, counts"},
    "ACCELX": {"type": "integer", "description": "accelerometer, x axis, counts"},
    "ACCELY": {"type": "integer", "description": "accelerometer, y axis, counts"},
    "ACCELZ": {"type": "integer", "description": "accelerometer, z axis, counts"},
    "TEMP": {"type": "integer", "description": "temperature, counts"}
  },
  "required": ["sample", "time_s", "arrival_s", "GYROX", "GYROY", "GYROZ", "ACCELX", "ACCELY", "ACCELZ", "TEMP"]
})json";

// The limits of one property at the end mean one kind of event per message, which ParseEventJson
// also demands.
const std::string_view kEventSchema = R"json({
  "title": "gyrovane.ImuEvent",
  "description": "What happened to the stream between samples: records lost, settings changed, an error. The message's log time is the time of the sample it came with, in UTC.",
  "type": "object",
  "properties": {
    "gap": {
      "type": "object",
      "description": "records were lost just before a sample",
      "properties": {
        "before_sample": {"type": "integer", "description": "the number of the first sample after the gap"},
        "missing": {"type": "integer", "description": "how many records were lost"}
      },
      "required": ["before_sample", "missing"]
    },
    "settings": {
      "type": "object",
      "description": "the settings now in force",
      "properties": {
        "gain": {"type": "string", "description": "G1 to G20"},
        "filter": {"type": "string", "description": "F0 to F3"},
        "rate": {"type": "string", "description": "the output rate, I500 to I1 (records a second)"}
      },
      "required": ["gain", "filter", "rate"]
    },
    "error": {
      "type": "object",
      "description": "an error the control reported",
      "properties": {
        "number": {"type": "integer", "description": "the control's error number"},
        "words": {"type": "string", "description": "what it means"}
      },
      "required": ["number", "words"]
    }
  },
  "minProperties": 1,
  "maxProperties": 1
})json";

namespace {

// Appends to a fixed buffer; the sample's fields cannot overrun it (at most 200 characters).
class Out {
 public:
  // Out neither owns the buffer nor knows its size; the caller provides enough room.
  explicit Out(char* p) : p_(p) {}
  Out& Text(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return *this;
  }
  template <typename T>
  Out& Int(T v) {
    // A 64-bit integer takes at most 20 characters with its sign, so 24 cannot run out and the
    // error code needs no look.
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
    return *this;
  }
  // Microseconds as seconds with six decimals, as the CSV writes them.
  Out& Seconds(std::int64_t us) {
    // Negated as unsigned, because the most negative 64-bit value has no positive counterpart and
    // would overflow.
    std::uint64_t abs =
        us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
    // Written on its own, since the whole part can be 0: -500000 must become -0.500000.
    if (us < 0) *p_++ = '-';
    Int(abs / 1'000'000);
    *p_++ = '.';
    std::uint64_t fraction = abs % 1'000'000;
    // Filled from the right so that leading zeros are kept: 1000042 has the fraction 42 and is
    // written as 1.000042.
    for (int i = 5; i >= 0; --i) {
      p_[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p_ += 6;
    return *this;
  }
  char* end() const { return p_; }

 private:
  char* p_;
};

// --- Reading back: the few JSON shapes written here, no more. ---

struct Value {
  // Numbers stay text until a reader asks for a type, so seconds never pass through a double and
  // lose digits.
  enum class Type { Number, String, Object };
  Type type = Type::Number;
  std::string text;  // a number's characters, or a string's value
  // An object's members, in order (a vector may hold the type being defined, a pair may not).
  std::vector<std::string> keys;
  // values[i] belongs to keys[i]; Object appends to both together.
  std::vector<Value> values;
  // The first of two equal names wins. The pointer leads into this Value and must not outlive it;
  // null means there is no such member, which is also the answer for a number or a string.
  const Value* Find(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
};

// Recursive descent in one pass: Object reads the names and calls Any for each value, and Any
// calls Object again for a nested one. Each step moves pos_ past what it accepted and nothing
// moves it back, so a failure ends the whole parse. The text is only viewed and must outlive the
// parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Value> Document() {
    std::optional<Value> v = Object(0);
    Space();
    // Anything but whitespace after the closing brace makes the document invalid.
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Whitespace is skipped even when the character does not match, which does no harm because it
  // may stand before any token.
  bool Eat(char c) {
    Space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<Value> Object(int depth) {
    // The outermost object has depth 0, so three levels are accepted and a fourth is refused. This
    // bounds the recursion whatever the input; an event needs two levels.
    if (depth > 2 || !Eat('{')) return std::nullopt;
    Value v;
    v.type = Value::Type::Object;
    // The empty object is settled here, so the loop can insist on a member each time round. That
    // also refuses a comma before the closing brace.
    if (Eat('}')) return v;
    do {
      std::optional<std::string> key = String();
      if (!key || !Eat(':')) return std::nullopt;
      std::optional<Value> member = Any(depth);
      if (!member) return std::nullopt;
      v.keys.push_back(std::move(*key));
      v.values.push_back(std::move(*member));
    } while (Eat(','));
    if (!Eat('}')) return std::nullopt;
    return v;
  }
  std::optional<Value> Any(int depth) {
    Space();
    if (pos_ >= s_.size()) return std::nullopt;
    if (s_[pos_] == '{') return Object(depth + 1);
    Value v;
    if (s_[pos_] == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      v.type = Value::Type::String;
      v.text = std::move(*text);
      return v;
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (std::strchr("-+.0123456789eE", s_[pos_]) != nullptr)) ++pos_;
    // Arrays, true, false and null end here, as none of them starts with a number's character.
    if (pos_ == start) return std::nullopt;
    // The characters are gathered but not checked: 1-2 gets this far and is refused when Integer
    // finds text left over.
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character has nothing to escape.
      if (pos_ >= s_.size()) return std::nullopt;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code = 0;
          if (pos_ + 4 > s_.size()) return std::nullopt;
          const auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, code, 16);
          if (r.ptr != s_.data() + pos_ + 4) return std::nullopt;
          pos_ += 4;
          // What the writer escapes is below 0x20; others as UTF-8, surrogates not joined.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Takes the result of Find directly, so a missing member is simply false. The whole text must be
// one integer that fits T: 1.0 and 1e3 are refused, as is a number out of range. After false,
// `out` may still have changed, since 12.5 stores 12 before the rest is noticed.
template <typename T>
bool Integer(const Value* v, T& out) {
  if (v == nullptr || v->type != Value::Type::Number) return false;
  const char* end = v->text.data() + v->text.size();
  const auto r = std::from_chars(v->text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

// Seconds with up to six decimals, to microseconds exactly.
bool Microseconds(const Value* v, std::int64_t& out) {
  if (v == nullptr || v->type != Value::Type::Number) return false;
  std::string_view t = v->text;
  // The sign is set aside and applied to the sum at the end; in -0.5 the whole part is 0 and could
  // not carry it.
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  const std::size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  // Without a point the whole text is the seconds and the fraction is empty, so 5 gives 5000000.
  std::string_view fraction = dot == std::string_view::npos ? "" : t.substr(dot + 1);
  // A seventh decimal is refused, not rounded, and so is a number that starts with the point.
  if (whole.empty() || fraction.size() > 6) return false;
  std::int64_t seconds = 0, micros = 0;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    // Missing decimals count as zeros: 1.25 reads 250000 microseconds and gives 1250000 in all.
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return false;
    micros = micros * 10 + (c - '0');
  }
  // Stops one second short of the largest whole second, so that the product and up to 999999
  // microseconds more still fit.
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1) return false;
  out = (seconds * 1'000'000 + micros) * (negative ? -1 : 1);
  return true;
}

// A setting's name ("G8"), or its value as written for one outside the enumeration ("12").
bool SettingValue(const Value* v, const protocol::Setting& setting, std::int32_t& out) {
  if (v == nullptr || v->type != Value::Type::String) return false;
  // Names are tried first, by asking the setting for the name of each value from 0 to its maximum.
  for (std::int32_t i = 0; i <= setting.max(); ++i) {
    if (setting.Name(i) == v->text) {
      out = i;
      return true;
    }
  }
  // No name matched, so the text must be a plain number, the form SettingText falls back to.
  const char* end = v->text.data() + v->text.size();
  const auto r = std::from_chars(v->text.data(), end, out);
  return !v->text.empty() && r.ec == std::errc() && r.ptr == end;
}

}  // namespace

// The counterpart of SettingValue: a value for which the setting has no name is written as its
// number, so it survives being written and read back.
std::string SettingText(const protocol::Setting& setting, std::int32_t value) {
  const std::string_view name = setting.Name(value);
  return name.empty() ? std::to_string(value) : std::string(name);
}

// Each call starts again at the front of the buffer, so the returned view holds only until the
// next call on this object. A time of 1500000 microseconds is written as 1.500000.
std::string_view SampleJson::Format(const ImuSample& s) {
  Out o(buffer_.data());
  o.Text("{\"sample\":").Int(s.number);
  o.Text(",\"time_s\":").Seconds(s.time_us);
  o.Text(",\"arrival_s\":").Seconds(s.arrival_us);
  o.Text(",\"GYROX\":").Int(s.values.gyro_x);
  o.Text(",\"GYROY\":").Int(s.values.gyro_y);
  o.Text(",\"GYROZ\":").Int(s.values.gyro_z);
  o.Text(",\"ACCELX\":").Int(s.values.accel_x);
  o.Text(",\"ACCELY\":").Int(s.values.accel_y);
  o.Text(",\"ACCELZ\":").Int(s.values.accel_z);
  o.Text(",\"TEMP\":").Int(s.values.temp).Text("}");
  return {buffer_.data(), static_cast<std::size_t>(o.end() - buffer_.data())};
}

// JsonString supplies the quotes as well as the escapes, which is why none stand around its
// results here.
std::string EventJson(const ImuEvent& e) {
  switch (e.kind) {
    case ImuEvent::Kind::Gap:
      return "{\"gap\":{\"before_sample\":" + std::to_string(e.before_sample) +
             ",\"missing\":" + std::to_string(e.missing) + "}}";
    case ImuEvent::Kind::Settings:
      return "{\"settings\":{\"gain\":" + text::JsonString(SettingText(protocol::kGain, e.gain)) +
             ",\"filter\":" + text::JsonString(SettingText(protocol::kFilter, e.filter)) +
             ",\"rate\":" + text::JsonString(SettingText(protocol::kRate, e.rate)) + "}}";
    case ImuEvent::Kind::Error:
      return "{\"error\":{\"number\":" + std::to_string(e.error) +
             ",\"words\":" + text::JsonString(e.words) + "}}";
  }
  // Reached only for a kind that is none of the enumerators above; ParseEventJson refuses the
  // empty object.
  return "{}";
}

// Members are found by name, so their order is free and extra ones, such as those SampleSchema can
// describe, are ignored. All ten must be present and fit their fields.
std::optional<ImuSample> ParseSampleJson(std::string_view json) {
  const std::optional<Value> v = Parser(json).Document();
  if (!v) return std::nullopt;
  ImuSample s;
  records::Sample& x = s.values;
  if (!Integer(v->Find("sample"), s.number) || !Microseconds(v->Find("time_s"), s.time_us) ||
      !Microseconds(v->Find("arrival_s"), s.arrival_us) || !Integer(v->Find("GYROX"), x.gyro_x) ||
      !Integer(v->Find("GYROY"), x.gyro_y) || !Integer(v->Find("GYROZ"), x.gyro_z) ||
      !Integer(v->Find("ACCELX"), x.accel_x) || !Integer(v->Find("ACCELY"), x.accel_y) ||
      !Integer(v->Find("ACCELZ"), x.accel_z) || !Integer(v->Find("TEMP"), x.temp)) {
    return std::nullopt;
  }
  return s;
}

std::optional<ImuEvent> ParseEventJson(std::string_view json) {
  const std::optional<Value> v = Parser(json).Document();
  // Two kinds in one message are refused, because an ImuEvent holds only one.
  if (!v || v->keys.size() != 1 || v->values[0].type != Value::Type::Object) return std::nullopt;
  const std::string& kind = v->keys[0];
  const Value& body = v->values[0];
  ImuEvent e;
  if (kind == "gap") {
    e.kind = ImuEvent::Kind::Gap;
    // A missing or unfit member leaves the branch without returning and ends at the nullopt below;
    // the other kinds do the same.
    if (Integer(body.Find("before_sample"), e.before_sample) &&
        Integer(body.Find("missing"), e.missing)) {
      return e;
    }
  } else if (kind == "settings") {
    e.kind = ImuEvent::Kind::Settings;
    if (SettingValue(body.Find("gain"), protocol::kGain, e.gain) &&
        SettingValue(body.Find("filter"), protocol::kFilter, e.filter) &&
        SettingValue(body.Find("rate"), protocol::kRate, e.rate)) {
      return e;
    }
  } else if (kind == "error") {
    e.kind = ImuEvent::Kind::Error;
    const Value* words = body.Find("words");
    // The type is tested because a number's characters are in `text` too and would pass for words.
    if (Integer(body.Find("number"), e.error) && words != nullptr &&
        words->type == Value::Type::String) {
      e.words = words->text;
      return e;
    }
  }
  return std::nullopt;
}

// Each pair is a member's name and its description. The members are added to the properties but
// not to the required list, so a sample without them still meets the schema.
std::string SampleSchema(const std::vector<std::pair<std::string, std::string>>& physical) {
  std::string schema(kSampleSchema);
  if (physical.empty()) return schema;
  // Must match the TEMP line of kSampleSchema character for character, since the insertion point
  // is found by searching for it.
  constexpr std::string_view kLastCount =
      R"("TEMP": {"type": "integer", "description": "temperature, counts"})";
  std::string more;
  for (const auto& [name, words] : physical) {
    // The comma comes first because TEMP is the last property and has none after it; the JSON
    // stays valid for any number of additions.
    more += ",\n    " + text::JsonString(name) + R"(: {"type": "number", "description": )" +
            text::JsonString(words) + "}";
  }
  schema.insert(schema.find(kLastCount) + kLastCount.size(), more);
  return schema;
}

}  // namespace gyrovane::mcap
