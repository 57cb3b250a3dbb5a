/*
 * Reads sample files back and reports what they hold to a SampleFileVisitor. ReadSampleFile looks
 * at the first bytes, rewinds, and hands the stream to the CSV, JSON lines or MCAP reader;
 * captures are refused. Each reader first settles a SampleFileHead, calls Head with it, and then
 * passes rows and gaps on in file order, so the head has to be complete before the first Row or
 * Gap. Metadata from the three formats goes through TakeFact, which gives shared keys one meaning,
 * and keys it does not take end up in FileMetadata::other. Content that cannot be read throws
 * through Refuse, while a file that merely stops early is still read and described in the returned
 * SampleFileEnd.
 */
#include "cli/sample_files.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/toolkit_names.h"
#ifdef GYROVANE_MCAP
#include "mcap/imu_messages.h"
#include "mcap/mcap_reader.h"
#endif
#include "mcap/records.h"
#include "sensor/file_columns.h"
#include "sensor/words.h"
#include "timing/utc_time.h"

namespace gyrovane::cli {

namespace {

// These 16 characters have to fit in the bytes ReadSampleFile peeks at; a longer marker would need
// a longer peek there.
constexpr std::string_view kCaptureStart = "gyrovane-capture";
// ReadJsonl pairs these by index with its array of pointers into the sample, so both must keep the
// same order.
constexpr std::array<std::string_view, 7> kValueNames = {"GYROX",  "GYROY",  "GYROZ", "ACCELX",
                                                         "ACCELY", "ACCELZ", "TEMP"};
constexpr std::string_view kTornLine = "its last line is cut short (a run that was killed)";

// Being noreturn matters to the callers: they use values straight after a check, and switch cases
// in ReadSampleFile end with this call and no break.
[[noreturn]] void Refuse(const std::string& name, const std::string& why) {
  throw CommandError(kExitFailed, fmt::format("{}: {}", name, why));
}

// Accepts text only if the number takes up all of it: "12" passes, while "12x", "+12", " 12", an
// empty text and a value too large for T fail. On "12x" the 12 is already stored when false is
// returned, so `out` means nothing after a failure.
template <typename T>
bool ParseInt(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Seconds with up to six decimals, as the files write them, to the microsecond exactly.
bool ParseMicros(std::string_view text, std::int64_t* us) {
  // The sign is taken off first because the whole part alone would lose it: "-0.5" has a whole
  // part of 0. It is put back once whole and fraction are joined.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  std::int64_t whole = 0, fraction = 0;
  if (!ParseInt(text.substr(0, dot), &whole) || whole < 0) return false;
  if (dot != std::string_view::npos) {
    const std::string_view digits = text.substr(dot + 1);
    // The search for non-digits is needed besides the test for a negative fraction: "-0" parses as
    // 0 and would otherwise pass. More than six decimals are refused rather than rounded.
    if (digits.empty() || digits.size() > 6 || !ParseInt(digits, &fraction) || fraction < 0 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    // Scales the fraction to microseconds by the number of digits written. "-1.00025" has five
    // digits, so 25 is multiplied by ten once to 250, and the result is -1000250.
    for (std::size_t i = digits.size(); i < 6; ++i) fraction *= 10;
  }
  *us = (whole * 1'000'000 + fraction) * (negative ? -1 : 1);
  return true;
}

// Both formats give microseconds, but from different origins: the stream's start for Seconds, an
// absolute UTC time otherwise. When UTC text does not parse, `us` is left as it was.
bool ParseTime(std::string_view text, TimeFormat time, std::int64_t* us) {
  if (time == TimeFormat::Seconds) return ParseMicros(text, us);
  const auto utc = timing::ParseUtc(text);
  if (utc) *us = *utc;
  return utc.has_value();
}

// A setting by its name ("G8") or, outside the enumeration, its value ("12").
std::optional<std::int32_t> SettingOf(const protocol::Setting& setting, std::string_view text) {
  // The name is tried first; a plain integer is the fallback, so a value without a name still
  // survives being written and read back.
  if (auto v = sensor::ParseSetting(setting, text)) return v;
  std::int32_t value = 0;
  if (ParseInt(text, &value)) return value;
  return std::nullopt;
}

// The settings in the CSV's words: "gain G8 (x8), filter F0, output rate I500 = 500 records/s".
bool ParseSettingsWords(std::string_view text, FileMetadata* m) {
  // Matched by index with protocol::kSettings, so the order here must follow that table's.
  std::int32_t* fields[] = {&m->gain, &m->filter, &m->rate};
  for (std::size_t i = 0; i < protocol::kSettings.size(); ++i) {
    const protocol::Setting& setting = *protocol::kSettings[i];
    const std::string prefix = std::string(setting.what) + " ";
    const std::size_t at = text.find(prefix);
    if (at == std::string_view::npos) return false;
    std::string_view token = text.substr(at + prefix.size());
    // The token ends at a space or a comma, whichever is first: "G8 (x8), filter F0" gives "G8",
    // and "F0, output rate" gives "F0".
    token = token.substr(0, token.find_first_of(" ,"));
    const auto value = SettingOf(setting, token);
    if (!value) return false;
    *fields[i] = *value;
  }
  return true;
}

// "A=1 B=-2" as pairs.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    // Repeated spaces make empty words, which are skipped. A word is split at its first '=', so
    // "A=1=2" gives A and "1=2", and a word without '=' becomes a name with an empty value.
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    const std::size_t eq = word.find('=');
    if (!word.empty()) {
      pairs.emplace_back(std::string(word.substr(0, eq)),
                         eq == std::string_view::npos ? "" : std::string(word.substr(eq + 1)));
    }
    // Without this break the last word would never be removed: npos + 1 wraps to 0, remove_prefix
    // would take nothing off, and the loop would not end.
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return pairs;
}

// The values under these keys are prose about the time columns, so TakeFact accepts and drops
// them. For JSON lines the key itself still counts: JsonlMetadata picks the time format from it.
bool IsTimeMeaning(std::string_view key) {
  return key == "time_s" || key == "arrival_s" || key == "time_utc" || key == "arrival_utc" ||
         key == "host_time_s";
}

// One fact of the metadata under the names MCAP's metadata and the JSON lines' header give it;
// false for a key this version does not know.
bool TakeFact(std::string_view key, std::string_view value, FileMetadata* m) {
  // False also comes back for a known key whose value cannot be read. The callers then keep the
  // pair in `other`, so the text is carried along rather than lost.
  if (key == "tool" || key == "settings" || IsTimeMeaning(key)) return true;  // said again
  if (key == "version") {
    m->version = std::string(value);
  } else if (key == "sensor") {
    m->serial = std::string(value);
  } else if (key == "source") {
    m->source = std::string(value);
  } else if (key == "gain" || key == "filter" || key == "rate") {
    const protocol::Setting& setting = key == "gain"     ? protocol::kGain
                                       : key == "filter" ? protocol::kFilter
                                                         : protocol::kRate;
    const auto v = SettingOf(setting, value);
    if (!v) return false;
    (key == "gain" ? m->gain : key == "filter" ? m->filter : m->rate) = *v;
  } else if (key == "utc_start") {
    // A value beginning with "unknown" is a valid way to say there is no start, and leaves the
    // field empty. Any other text that is not a UTC time is reported as not taken.
    m->utc_start_us = timing::ParseUtc(value);
    if (!m->utc_start_us && value.rfind("unknown", 0) != 0) return false;
  } else if (key == "units") {
    // The words UnitsWords wrote: counts alone, or the profile that gave the physical values.
    FileMetadata counts;
    // Metadata without a profile yields the wording for counts alone, so comparing with it avoids
    // a second copy of that sentence here.
    if (value == sensor::UnitsWords(counts)) return true;
    // Must stay the same as the start of the sentence written for files with a profile; what
    // follows it is stored whole as the profile's words.
    constexpr std::string_view kByProfile = "GYROX..TEMP are counts; the sensor profile ";
    if (value.rfind(kByProfile, 0) != 0) return false;
    m->profile = std::string(value.substr(kByProfile.size()));
  } else if (key == "profile") {
    return true;  // the profile's name, said again in the units
  } else {
    return false;
  }
  return true;
}

// --- CSV ------------------------------------------------------------------------------------

FileMetadata CsvMetadata(const std::vector<std::string>& lines) {
  FileMetadata m;
  for (const std::string& line : lines) {
    // Only the first ": " splits the line, so a value may contain more of them. A line without one
    // is all key, with an empty value.
    const std::size_t colon = line.find(": ");
    const std::string key = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    bool known = true;
    // The version line is "gyrovane " and a single word: 9 is the length of that prefix, and a
    // further space means some other sentence, which goes on to TakeFact.
    if (key.rfind("gyrovane ", 0) == 0 && key.find(' ', 9) == std::string::npos) {
      m.version = key.substr(9);
    } else if (key == "simulated") {
      m.simulated = value.rfind("yes", 0) == 0;
    } else if (key == "settings") {
      known = ParseSettingsWords(value, &m);
    } else if (key == "calibration") {
      for (const auto& [name, text] : Pairs(value)) {
        std::int32_t v = 0;
        // `known` is tested first, so after one pair that is not an integer the rest are neither
        // parsed nor stored.
        known = known && ParseInt(text, &v);
        if (known) m.calibration.emplace_back(name, v);
      }
    } else if (key == "time_estimate") {
      m.time_estimate = Pairs(value);
    } else {
      known = TakeFact(key, value, &m);
    }
    if (!known) m.other.emplace_back(key, value);
  }
  return m;
}

// A row's fields: the leading time columns as text, then the sample number and seven values,
// then `extra` fields (a profile's physical values, derived from the counts), left unread.
bool SplitCsvLine(std::string_view line, std::size_t times, std::size_t extra,
                  std::array<std::string_view, 2>* t, std::uint64_t* number, records::Sample* s) {
  std::int32_t* values[] = {&s->gyro_x,  &s->gyro_y,  &s->gyro_z, &s->accel_x,
                            &s->accel_y, &s->accel_z, &s->temp};
  // With two time columns and no extras the total is 10: fields 0 and 1 are times, field 2 is the
  // sample number, and fields 3 to 9 go to values[0] to values[6].
  const std::size_t total = times + 8 + extra;
  std::size_t field = 0, start = 0;
  while (field < total) {
    const std::size_t comma = line.find(',', start);
    const std::string_view text = line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    bool ok = true;
    if (field < times) {
      (*t)[field] = text;
      ok = !text.empty();
    } else if (field == times) {
      ok = ParseInt(text, number);
    } else if (field < times + 8) {
      ok = ParseInt(text, values[field - times - 1]);
    } else {
      ok = !text.empty();
    }
    if (!ok) return false;
    ++field;
    // A row that runs out of commas early leaves with `field` below the total, and is refused by
    // the return below.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return field == total && line.find(',', start) == std::string_view::npos;
}

// `head` doubles as the reader's state: while it is empty, '#' lines are collected as metadata and
// the first other line must be the column names; after that, lines are rows.
SampleFileEnd ReadCsv(std::istream& in, const std::string& name, SampleFileVisitor& visitor) {
  SampleFileEnd end;
  std::vector<std::string> metadata;
  std::optional<SampleFileHead> head;
  std::string line;
  std::size_t number = 0;
  std::uint64_t previous = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline sets eof only when it meets the end before a newline, so a complete last line does
    // not come here. An unfinished one is dropped even if it looks whole, since a last value of 12
    // may be the start of 123.
    if (in.eof()) {
      // No line end: the writer was stopped in the middle of this line.
      end.cut_short = kTornLine;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '#') {
      // Strips "# " or a bare "#". Once the head has been passed on, comment lines can no longer
      // change it and are ignored.
      if (!head) metadata.push_back(line.substr(line.rfind("# ", 0) == 0 ? 2 : 1));
      continue;
    }
    if (!head) {
      // Created before the names are checked because the lambda below stores physical columns in
      // it.
      head.emplace();
      // A profile's physical columns may follow the counts' names.
      const auto header = [&](std::string_view names) {
        if (line.rfind(names, 0) != 0) return false;
        if (line.size() == names.size()) return true;
        // The names must end at a comma, so a last column that merely begins with the expected
        // name is not taken for a match.
        if (line[names.size()] != ',') return false;
        std::string_view rest = std::string_view(line).substr(names.size() + 1);
        for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
          head->physical_columns.emplace_back(rest.substr(0, comma));
          rest.remove_prefix(comma + 1);
        }
        head->physical_columns.emplace_back(rest);
        return true;
      };
      // A failed call adds no columns, as the lambda compares the names before it stores anything;
      // the second attempt therefore starts with a clean head.
      if (header(kCsvHeader)) {
        head->time = TimeFormat::Seconds;
      } else if (header(kCsvUtcHeader)) {
        head->time = TimeFormat::Utc;
      } else if (line == kCsvHostTimeHeader) {
        head->host_time_only = true;
      } else {
        Refuse(name, fmt::format("line {}: expected the header \"{}\" of gyrovane stream's CSV",
                                 number, kCsvHeader));
      }
      // With no '#' lines the metadata stays nullopt, which tells the visitor that the file says
      // nothing of itself, as opposed to metadata with default values.
      if (!metadata.empty()) head->metadata = CsvMetadata(metadata);
      visitor.Head(*head);
      continue;
    }
    // Blank lines are passed over only after the column names; one before them is taken for the
    // header and refused.
    if (line.empty()) continue;
    // These views point into `line`, so they must be parsed before the next getline overwrites it.
    std::array<std::string_view, 2> t{};
    std::uint64_t n = 0;
    records::Sample s{};
    const std::size_t columns = head->host_time_only ? 1 : 2;
    std::int64_t time_us = 0, arrival_us = 0;
    // With a single time column the second ParseTime is skipped and arrival_us keeps its 0, the
    // mark of an unknown arrival.
    const bool ok = SplitCsvLine(line, columns, head->physical_columns.size(), &t, &n, &s) &&
                    ParseTime(t[0], head->time, &time_us) &&
                    (columns == 1 || ParseTime(t[1], head->time, &arrival_us));
    if (!ok) {
      Refuse(name, fmt::format("line {}: expected a sample: {} time{}, its number and seven values",
                               number, columns, columns == 1 ? "" : "s"));
    }
    // A CSV's rows are samples only: a gap shows in the numbers.
    if (previous != 0 && n > previous + 1) {
      visitor.Gap(n, static_cast<std::uint32_t>(n - previous - 1));
    }
    previous = n;
    visitor.Row(time_us, arrival_us, n, s);
  }
  if (!head) {
    Refuse(name,
           number == 0 ? "the file is empty" : "no column names: not a CSV of gyrovane stream");
  }
  return end;
}

// --- JSON lines -------------------------------------------------------------------------------

// The text after "key": in a line of JSON lines, as sensor::JsonLineValue finds it. Rows are
// read this way, as they are many and always written alike; the header is parsed as JSON.
std::string_view JsonValue(std::string_view line, std::string_view key) {
  // The quotes and colon are part of the search text, so looking for "sample" does not stop at
  // "before_sample".
  return sensor::JsonLineValue(line, fmt::format("\"{}\":", key));
}

std::optional<FileMetadata> JsonlMetadata(const std::string& line, SampleFileHead* head) {
  // Parsing with exceptions off gives a discarded value for bad JSON, which becomes nullopt here
  // and a message with the line number in ReadJsonl. The ordered type keeps the keys in the file's
  // order.
  const auto json = nlohmann::ordered_json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("header") ||
      !json["header"].is_object()) {
    return std::nullopt;
  }
  FileMetadata m;
  for (const auto& [key, value] : json["header"].items()) {
    // The mere presence of these keys decides how the rows will be read, whatever their values, so
    // the header must be handled before the first row.
    if (key == "time_utc") head->time = TimeFormat::Utc;
    if (key == "host_time_s") head->host_time_only = true;
    bool known = true;
    if (key == "simulated" && value.is_boolean()) {
      m.simulated = value.get<bool>();
    } else if (key == "calibration" && value.is_object()) {
      for (const auto& [name, v] : value.items()) {
        if (v.is_number_integer()) m.calibration.emplace_back(name, v.get<std::int32_t>());
      }
    } else if (key == "time_estimate" && value.is_object()) {
      for (const auto& [name, v] : value.items()) {
        m.time_estimate.emplace_back(name, v.is_string() ? v.get<std::string>() : v.dump());
      }
    } else if (value.is_null() && key == "utc_start") {
      m.utc_start_us.reset();
    } else if (value.is_null() && key == "profile") {
      // no sensor profile: the values are counts
    } else {
      // TakeFact works on text, so values that are not strings count as unknown here and are kept
      // below in their JSON form.
      known = value.is_string() && TakeFact(key, value.get<std::string>(), &m);
    }
    if (!known)
      m.other.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return m;
}

SampleFileEnd ReadJsonl(std::istream& in, const std::string& name, SampleFileVisitor& visitor) {
  SampleFileEnd end;
  SampleFileHead head;
  head.kind = SampleFileKind::Jsonl;
  bool told = false;
  // Head is held back until the first row or gap, so that a header line can fill it in. For a file
  // without a header, the keys of the first row show which kind of times it has.
  const auto tell = [&](std::string_view first_row) {
    if (told) return;
    told = true;
    if (!head.metadata && !first_row.empty()) {
      if (!JsonValue(first_row, "time_utc").empty()) head.time = TimeFormat::Utc;
      if (!JsonValue(first_row, "host_time_s").empty()) head.host_time_only = true;
    }
    visitor.Head(head);
  };
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (in.eof()) {
      end.cut_short = kTornLine;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("{\"header\":", 0) == 0) {
      // A header after the first row or gap comes too late, as the visitor has already been given
      // its head.
      if (told) continue;
      head.metadata = JsonlMetadata(line, &head);
      if (!head.metadata) Refuse(name, fmt::format("line {}: a header that is not JSON", number));
      continue;
    }
    if (line.rfind("{\"gap\":", 0) == 0) {
      tell({});
      std::uint64_t before = 0;
      std::uint32_t missing = 0;
      if (!ParseInt(JsonValue(line, "before_sample"), &before) ||
          !ParseInt(JsonValue(line, "missing"), &missing)) {
        Refuse(name, fmt::format("line {}: expected a gap: before_sample and missing", number));
      }
      visitor.Gap(before, missing);
      continue;
    }
    tell(line);
    // Both ends are checked because values are searched for by key and not parsed as JSON. Calling
    // front() and back() is allowed since empty lines were skipped above.
    bool ok = line.front() == '{' && line.back() == '}';
    std::int64_t time_us = 0, arrival_us = 0;
    std::uint64_t n = 0;
    records::Sample s{};
    // Old files carry one time per row, so arrival_us stays 0 for them.
    if (ok && head.host_time_only) {
      ok = ParseMicros(JsonValue(line, "host_time_s"), &time_us);
    } else if (ok) {
      const bool utc = head.time == TimeFormat::Utc;
      ok = ParseTime(JsonValue(line, utc ? "time_utc" : "time_s"), head.time, &time_us) &&
           ParseTime(JsonValue(line, utc ? "arrival_utc" : "arrival_s"), head.time, &arrival_us);
    }
    std::int32_t* values[] = {&s.gyro_x,  &s.gyro_y,  &s.gyro_z, &s.accel_x,
                              &s.accel_y, &s.accel_z, &s.temp};
    ok = ok && ParseInt(JsonValue(line, "sample"), &n);
    // Stops at the first missing or unreadable value; the line is then refused whole, and no
    // partly filled sample reaches the visitor.
    for (std::size_t i = 0; ok && i < kValueNames.size(); ++i) {
      ok = ParseInt(JsonValue(line, kValueNames[i]), values[i]);
    }
    if (!ok) {
      Refuse(name, fmt::format("line {}: expected a sample of gyrovane stream's JSON lines: its "
                               "times, its number and seven values",
                               number));
    }
    visitor.Row(time_us, arrival_us, n, s);
  }
  // Gives the visitor its head even when the file held a header and nothing else; after a row or
  // gap this does nothing.
  tell({});
  return end;
}

#ifdef GYROVANE_MCAP
// --- MCAP -------------------------------------------------------------------------------------

FileMetadata McapMetadata(const mcap::StringMap& entries) {
  FileMetadata m;
  for (const auto& [key, value] : entries) {
    bool known = true;
    if (key == "simulated") {
      // CSV metadata says "yes" for this, MCAP says "true", hence the separate test here.
      m.simulated = value == "true";
    } else if (key.rfind("calibration.", 0) == 0) {
      std::int32_t v = 0;
      known = ParseInt(value, &v);
      // 12 is the length of "calibration.", and 14 below that of "time_estimate."; both must
      // change along with their prefixes.
      if (known) m.calibration.emplace_back(key.substr(12), v);
    } else if (key.rfind("time_estimate.", 0) == 0) {
      m.time_estimate.emplace_back(key.substr(14), value);
    } else {
      known = TakeFact(key, value, &m);
    }
    if (!known) m.other.emplace_back(key, value);
  }
  return m;
}

// Turns the MCAP reader's callbacks into visitor calls. Channels are sorted into kinds as they are
// announced, and messages are then routed by channel id. It holds references to the name and the
// visitor, so both must outlive it.
class McapSamples final : public mcap::McapVisitor {
 public:
  McapSamples(const std::string& name, SampleFileVisitor& visitor)
      : name_(name), visitor_(visitor) {
    head_.kind = SampleFileKind::Mcap;
  }

  void OnChannel(const mcap::Channel& c) override {
    const auto ends = [&](std::string_view tail) {
      // The length is compared first because the subtraction on the next line would wrap around
      // for a topic shorter than the tail.
      return c.topic.size() >= tail.size() &&
             c.topic.compare(c.topic.size() - tail.size(), tail.size(), tail) == 0 &&
             c.topic.rfind("/gyrovane/", 0) == 0 && c.message_encoding == mcap::kMessageEncoding;
    };
    // The table is indexed by channel id and grows as needed; ids skipped on the way are Other
    // until they are announced.
    if (c.id >= kinds_.size()) kinds_.resize(c.id + 1, Kind::Other);
    kinds_[c.id] = ends("/imu") ? Kind::Imu : ends("/events") ? Kind::Events : Kind::Other;
  }
  void OnMetadata(const mcap::Metadata& m) override {
    // Only the first metadata record of this name counts, and only if no message came before it,
    // since by then the head has been passed on.
    if (m.name != mcap::kMetadataName || told_) return;
    head_.metadata = McapMetadata(m.entries);
    // With an unknown start, 0 is used, and event times then count from 1970.
    utc_start_us_ = head_.metadata->utc_start_us.value_or(0);
    Tell();
  }
  void OnMessage(const mcap::MessageView& m) override {
    // A file may have no metadata record, so the first message also makes sure that Head is called
    // before anything else.
    Tell();
    ++messages_;
    // A message on a channel that was never announced is counted with the other topics instead of
    // reading past the table.
    const Kind kind = m.channel_id < kinds_.size() ? kinds_[m.channel_id] : Kind::Other;
    if (kind == Kind::Imu) {
      const auto s = mcap::ParseSampleJson(m.data);
      if (!s) Refuse(name_, fmt::format("message {}: not a sample of gyrovane", messages_));
      visitor_.Row(s->time_us, s->arrival_us, s->number, s->values);
    } else if (kind == Kind::Events) {
      const auto e = mcap::ParseEventJson(m.data);
      if (!e) Refuse(name_, fmt::format("message {}: not an event of gyrovane", messages_));
      // log_time is in nanoseconds of UTC, while the visitor expects microseconds since the start:
      // 5,000,250,000 ns with a start of 5,000,000 us gives 250. Rows need no such step, as their
      // times come from the message's own JSON.
      const std::int64_t t = static_cast<std::int64_t>(m.log_time / 1000) - utc_start_us_;
      switch (e->kind) {
        case mcap::ImuEvent::Kind::Gap:
          visitor_.Gap(e->before_sample, e->missing);
          break;
        case mcap::ImuEvent::Kind::Settings:
          visitor_.Settings(t, e->gain, e->filter, e->rate);
          break;
        case mcap::ImuEvent::Kind::Error:
          visitor_.Error(t, e->error, e->words);
          break;
      }
    } else {
      ++other_;
    }
  }

  void Tell() {
    if (told_) return;
    told_ = true;
    visitor_.Head(head_);
  }
  std::uint64_t other() const { return other_; }

 private:
  enum class Kind { Other, Imu, Events };
  const std::string& name_;
  SampleFileVisitor& visitor_;
  SampleFileHead head_;
  bool told_ = false;
  std::int64_t utc_start_us_ = 0;
  std::vector<Kind> kinds_;
  std::uint64_t messages_ = 0, other_ = 0;
};

SampleFileEnd ReadMcap(std::istream& in, const std::string& name, SampleFileVisitor& visitor) {
  mcap::McapStreamReader reader;
  McapSamples samples(name, visitor);
  std::string piece(1 << 20, '\0');
  // The last read usually fills only part of the buffer and fails the stream, yet its bytes still
  // count. Hence gcount is looked at before the stream's state is tested again.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (!reader.Feed(std::string_view(piece.data(), got), samples)) break;
  }
  // Checked before the reader's verdict, so that a disk error is not reported as a recording that
  // was cut short or damaged.
  if (in.bad()) Refuse(name, "the read failed");
  const mcap::ReadState state = reader.Finish();
  if (state == mcap::ReadState::Damaged) Refuse(name, reader.problem());
  // For a file with neither metadata nor messages this is the only call that gives the visitor its
  // head.
  samples.Tell();
  SampleFileEnd end;
  end.other_messages = samples.other();
  if (state == mcap::ReadState::CutShort) {
    end.cut_short = fmt::format(
        "it ends before its index ({}; a recording that was killed): its {} whole chunk{} "
        "are read",
        reader.problem(), reader.chunks(), reader.chunks() == 1 ? "" : "s");
  }
  return end;
}

#endif  // GYROVANE_MCAP

}  // namespace

SampleFileKind SampleFileKindOf(std::string_view first_bytes) {
  // The two fixed markers must stand at the very first byte; only the JSON test skips leading
  // white space. Empty input, or a peek of nothing but white space, falls through to CSV, whose
  // reader then refuses it with a reason.
  if (first_bytes.rfind(kCaptureStart, 0) == 0) return SampleFileKind::Capture;
  if (first_bytes.rfind(mcap::kMagic, 0) == 0) return SampleFileKind::Mcap;
  const std::size_t first = first_bytes.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && first_bytes[first] == '{') return SampleFileKind::Jsonl;
  return SampleFileKind::Csv;
}

std::string_view SampleFileKindName(SampleFileKind kind) {
  switch (kind) {
    case SampleFileKind::Capture:
      return "a capture";
    case SampleFileKind::Csv:
      return "CSV";
    case SampleFileKind::Jsonl:
      return "JSON lines";
    case SampleFileKind::Mcap:
      return "MCAP";
  }
  // Reached only for a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new kind is not handled.
  return "";
}

SampleFileEnd ReadSampleFile(std::istream& in, const std::string& name,
                             SampleFileVisitor& visitor) {
  // MCAP's magic is 8 bytes, so this peeks at 16, just enough for the capture marker too. A
  // shorter file is trimmed to what was actually read.
  std::string first(mcap::kMagic.size() + 8, '\0');
  in.read(first.data(), static_cast<std::streamsize>(first.size()));
  first.resize(static_cast<std::size_t>(in.gcount()));
  // A file shorter than the peek leaves the stream failed, and seekg would then do nothing, so the
  // state is cleared first. The rewind also means that `in` must be seekable; a pipe would lose
  // its first bytes.
  in.clear();
  in.seekg(0);
  switch (SampleFileKindOf(first)) {
    case SampleFileKind::Capture:
      Refuse(name, "a capture: its samples come from replaying it");
    case SampleFileKind::Mcap:
#ifdef GYROVANE_MCAP
      return ReadMcap(in, name, visitor);
#else
      Refuse(name, "MCAP, which this build of gyrovane does not read");
#endif
    case SampleFileKind::Jsonl:
      return ReadJsonl(in, name, visitor);
    case SampleFileKind::Csv:
      break;
  }
  return ReadCsv(in, name, visitor);
}

}  // namespace gyrovane::cli
