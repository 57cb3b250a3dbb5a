#include "cli/sample_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "cli/toolkit_names.h"
#ifdef GYROVANE_MCAP
#include "mcap/sample_mcap_writer.h"
#endif
#include "sensor/stamper.h"
#include "sensor/words.h"
#include "text/escape.h"
#include "timing/sample_clock.h"
#include "timing/utc_time.h"

namespace gyrovane::cli {

using sensor::kArrivalMeaning;
using sensor::kTimeMeaning;
using sensor::ToolVersion;

void SampleWriter::HandOver() {
  if (held_.size() == 0) return;
  if (error_ == 0 && std::fwrite(held_.data(), 1, held_.size(), out_) != held_.size()) {
    error_ = errno ? errno : EIO;
  }
  held_.clear();
}

void SampleWriter::Flush() {
  HandOver();
  if (error_ == 0 && std::fflush(out_) != 0) error_ = errno ? errno : EIO;
}

std::vector<std::pair<std::string, std::string>> TimeEstimateParameters() {
  timing::SampleClockOptions o;
  o.max_hold_us = sensor::Stamper::kHoldUs;
  return {{"byte_time_us", std::to_string(o.byte_time_us)},
          {"max_skew_ppm", fmt::format("{:g}", o.max_skew_ppm)},
          {"max_hold_us", std::to_string(o.max_hold_us)},
          {"min_gap_us", std::to_string(o.min_gap_us)},
          {"window_us", std::to_string(o.window_us)}};
}

namespace {

// A row's fields are written in place, into room made once for the whole row: integers by
// std::to_chars, the microseconds as six digits. Formatting through fmt's buffer made room
// before every field and padded the microseconds through a fill, some 1,500 instructions a CSV
// row: most of the host's work at the line rate of 1,724 rows a second.
char* WriteText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

template <typename Integer>
char* WriteInt(char* p, Integer value) {
  return std::to_chars(p, p + 24, value).ptr;
}

// Seconds with microseconds, the resolution of the host's monotonic clock and of captures:
// "-1.000250", as many digits for the whole seconds as they take, six for the microseconds.
char* WriteSeconds(char* p, std::int64_t us) {
  if (us < 0) *p++ = '-';
  const std::uint64_t abs =
      us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  p = WriteInt(p, abs / 1'000'000);
  *p++ = '.';
  auto micro = static_cast<std::uint32_t>(abs % 1'000'000);
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + micro % 10);
    micro /= 10;
  }
  return p + 6;
}

// The longest a row's parts can be: two times of an int64's microseconds with their separators,
// a number and seven values with theirs, and JSON lines' keys (each JSON key is 6 to 13 more
// characters than CSV's separator).
constexpr std::size_t kLongestTimes = 2 * (1 + 20 + 1 + 6 + 1);
constexpr std::size_t kLongestCounts = 20 + 7 * (1 + 11) + 1;
constexpr std::size_t kLongestJsonKeys = 16 * 13;

// Writes a part of a row of at most `longest` characters into `text` in place: `write` is given
// where to begin and returns where it ended.
template <typename Write>
void WriteInPlace(fmt::memory_buffer& text, std::size_t longest, Write write) {
  const std::size_t at = text.size();
  text.resize(at + longest);
  char* const begin = text.data();
  text.resize(static_cast<std::size_t>(write(begin + at) - begin));
}

std::string VersionOf(const FileMetadata& meta) {
  return meta.version.empty() ? ToolVersion() : meta.version;
}

// The physical values of a sample, in the order of PhysicalColumnNames, each given to `put`.
template <typename Put>
void PhysicalValues(const profile::Profile& p, const records::Sample& s, Put put) {
  double values[profile::kMaxPhysicalColumns];
  const std::size_t n = profile::PhysicalValues(p, s, values);
  for (std::size_t i = 0; i < n; ++i) put(values[i]);
}

#ifdef GYROVANE_MCAP
// A physical column in words, for MCAP's schema: "gyroscope, x axis, rad_s, by the sensor
// profile sensor.toml" from "gyrox_rad_s".
std::string PhysicalColumnWords(std::string_view name, std::string_view profile_name) {
  const std::size_t underscore = name.find('_');
  const std::string_view head = name.substr(0, underscore);
  const std::string_view unit =
      underscore == std::string_view::npos ? "" : name.substr(underscore + 1);
  std::string what = "temperature";
  if (head.rfind("gyro", 0) == 0 || head.rfind("accel", 0) == 0) {
    const bool gyro = head.rfind("gyro", 0) == 0;
    what = fmt::format("{}, {} axis", gyro ? "gyroscope" : "accelerometer", head.back());
  }
  return fmt::format("{}, {}, by the sensor profile {}", what, unit, profile_name);
}
#endif  // GYROVANE_MCAP

// Each row is written in place into the text held for the file (WriteInPlace), and handed to
// the C library with the rows around it: a stream at the full line rate writes 1,724 of them a
// second.
class CsvWriter final : public SampleWriter {
 public:
  using SampleWriter::SampleWriter;
  FileMetadata WithProfile(const FileMetadata& meta) const {
    FileMetadata m = meta;
    if (options().profile) m.profile = profile::ProfileWords(*options().profile);
    return m;
  }
  void Begin(const FileMetadata& meta) override {
    std::string text;
    if (options().metadata) {
      for (const std::string& line : MetadataLines(WithProfile(meta), options().time))
        text += "# " + line + "\n";
    }
    text += options().time == TimeFormat::Utc ? kCsvUtcHeader : kCsvHeader;
    if (options().profile) {
      for (const std::string& name : profile::PhysicalColumnNames(*options().profile))
        text += "," + name;
    }
    Put(text + "\n");
  }
  void Row(std::int64_t t_us, std::int64_t a_us, std::uint64_t n,
           const records::Sample& s) override {
    fmt::memory_buffer& text = held();
    if (options().time == TimeFormat::Utc) {
      fmt::format_to(std::back_inserter(text), "{},{},", timing::FormatUtc(t_us),
                     timing::FormatUtc(a_us));
    } else {
      WriteInPlace(text, kLongestTimes, [&](char* p) {
        p = WriteSeconds(p, t_us);
        *p++ = ',';
        p = WriteSeconds(p, a_us);
        *p++ = ',';
        return p;
      });
    }
    WriteInPlace(text, kLongestCounts, [&](char* p) {
      p = WriteInt(p, n);
      for (const std::int32_t v :
           {s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp}) {
        *p++ = ',';
        p = WriteInt(p, v);
      }
      return p;
    });
    if (options().profile) {
      PhysicalValues(*options().profile, s,
                     [&](double x) { fmt::format_to(std::back_inserter(text), ",{:.9g}", x); });
    }
    text.push_back('\n');
    Held();
  }
  // The time column shows a gap; the CSV's rows stay samples only.
  void Gap(std::uint64_t, std::uint32_t) override {}
};

class JsonlWriter final : public SampleWriter {
 public:
  JsonlWriter(std::FILE* out, const WriterOptions& options) : SampleWriter(out, options) {
    if (options.profile) names_ = profile::PhysicalColumnNames(*options.profile);
  }
  FileMetadata WithProfile(const FileMetadata& meta) const {
    FileMetadata m = meta;
    if (options().profile) m.profile = profile::ProfileWords(*options().profile);
    return m;
  }
  void Begin(const FileMetadata& meta) override {
    if (!options().metadata) return;
    const bool utc = options().time == TimeFormat::Utc;
    std::string text = fmt::format(
        "{{\"header\":{{\"tool\":\"gyrovane\",\"version\":\"{}\",\"sensor\":{},"
        "\"simulated\":{},\"source\":{},\"gain\":\"{}\",\"filter\":\"{}\",\"rate\":\"{}\","
        "\"settings\":{},\"utc_start\":{},\"{}\":{},\"{}\":{},\"profile\":{},\"units\":{},"
        "\"calibration\":{{",
        VersionOf(meta), text::JsonString(meta.serial), meta.simulated ? "true" : "false",
        text::JsonString(meta.source), sensor::SettingName(protocol::kGain, meta.gain),
        sensor::SettingName(protocol::kFilter, meta.filter),
        sensor::SettingName(protocol::kRate, meta.rate),
        text::JsonString(sensor::SettingsInWords(meta.gain, meta.filter, meta.rate)),
        meta.utc_start_us ? text::JsonString(timing::FormatUtc(*meta.utc_start_us)) : "null",
        utc ? "time_utc" : "time_s",
        text::JsonString(utc ? std::string(kTimeMeaning) + ", in UTC"
                             : std::string(kTimeMeaning) + "; seconds since the stream started"),
        utc ? "arrival_utc" : "arrival_s",
        text::JsonString(utc ? std::string(kArrivalMeaning) + ", in UTC"
                             : std::string(kArrivalMeaning) + "; seconds since the stream started"),
        options().profile ? text::JsonString(options().profile->name) : "null",
        text::JsonString(sensor::UnitsWords(WithProfile(meta))));
    bool first = true;
    for (const auto& [name, value] : meta.calibration) {
      text += fmt::format("{}\"{}\":{}", first ? "" : ",", name, value);
      first = false;
    }
    text += "}";
    if (!meta.time_estimate.empty()) {
      text += ",\"time_estimate\":{";
      first = true;
      for (const auto& [name, value] : meta.time_estimate) {
        text += fmt::format("{}{}:{}", first ? "" : ",", text::JsonString(name),
                            text::JsonString(value));
        first = false;
      }
      text += "}";
    }
    for (const auto& [key, value] : meta.other) {
      text += fmt::format(",{}:{}", text::JsonString(key), text::JsonString(value));
    }
    Put(text + "}}\n");
  }
  void Row(std::int64_t t_us, std::int64_t a_us, std::uint64_t n,
           const records::Sample& s) override {
    fmt::memory_buffer& text = held();
    if (options().time == TimeFormat::Utc) {
      fmt::format_to(std::back_inserter(text), "{{\"time_utc\":\"{}\",\"arrival_utc\":\"{}\",",
                     timing::FormatUtc(t_us), timing::FormatUtc(a_us));
    } else {
      WriteInPlace(text, kLongestTimes + kLongestJsonKeys, [&](char* p) {
        p = WriteSeconds(WriteText(p, "{\"time_s\":"), t_us);
        p = WriteSeconds(WriteText(p, ",\"arrival_s\":"), a_us);
        return WriteText(p, ",");
      });
    }
    WriteInPlace(text, kLongestCounts + kLongestJsonKeys, [&](char* p) {
      p = WriteInt(WriteText(p, "\"sample\":"), n);
      p = WriteInt(WriteText(p, ",\"GYROX\":"), s.gyro_x);
      p = WriteInt(WriteText(p, ",\"GYROY\":"), s.gyro_y);
      p = WriteInt(WriteText(p, ",\"GYROZ\":"), s.gyro_z);
      p = WriteInt(WriteText(p, ",\"ACCELX\":"), s.accel_x);
      p = WriteInt(WriteText(p, ",\"ACCELY\":"), s.accel_y);
      p = WriteInt(WriteText(p, ",\"ACCELZ\":"), s.accel_z);
      return WriteInt(WriteText(p, ",\"TEMP\":"), s.temp);
    });
    if (options().profile) {
      std::size_t i = 0;
      PhysicalValues(*options().profile, s, [&](double x) {
        fmt::format_to(std::back_inserter(text), ",\"{}\":{:.9g}", names_[i++], x);
      });
    }
    text.append(std::string_view("}\n"));
    Held();
  }
  void Gap(std::uint64_t n, std::uint32_t missing) override {
    fmt::format_to(std::back_inserter(held()),
                   "{{\"gap\":{{\"before_sample\":{},\"missing\":{}}}}}\n", n, missing);
    Held();
  }

 private:
  std::vector<std::string> names_;
};

#ifdef GYROVANE_MCAP
// MCAP's times are UTC: rows given in seconds since the stream's start are moved by the UTC
// start (or, where it is unknown, count from 1970 as if the stream had begun then). The
// settings go out as an event with the first sample, unless the settings came as an event of
// their own (a file converted from MCAP); errors before the first sample wait for it.
class McapFileWriter final : public SampleWriter {
 public:
  McapFileWriter(std::FILE* out, const WriterOptions& options)
      : SampleWriter(out, options), writer_(out, McapOptions(options)) {}

  void Begin(const FileMetadata& meta) override {
    mcap::SampleFileMetadata m;
    m.serial = meta.serial;
    m.source = meta.source;
    m.simulated = meta.simulated;
    m.gain = meta.gain;
    m.filter = meta.filter;
    m.rate = meta.rate;
    m.calibration = meta.calibration;
    m.utc_start_us = meta.utc_start_us;
    m.program_version = meta.version;
    // Samples this version stamps now were stamped with its estimator's parameters.
    const auto estimate = meta.version.empty() && meta.time_estimate.empty()
                              ? TimeEstimateParameters()
                              : meta.time_estimate;
    m.time_estimate.assign(estimate.begin(), estimate.end());
    m.other.assign(meta.other.begin(), meta.other.end());
    FileMetadata with_profile = meta;
    if (options().profile) {
      with_profile.profile = profile::ProfileWords(*options().profile);
      for (const std::string& name : profile::PhysicalColumnNames(*options().profile)) {
        m.physical.emplace_back(name, PhysicalColumnWords(name, options().profile->name));
      }
    }
    m.units = sensor::UnitsWords(with_profile);
    utc_start_us_ = meta.utc_start_us.value_or(0);
    settings_ = Held{0, meta.gain, meta.filter, meta.rate, {}};
    writer_.Begin(m);
  }
  void Row(std::int64_t t_us, std::int64_t a_us, std::uint64_t n,
           const records::Sample& s) override {
    const std::int64_t shift = options().time == TimeFormat::Utc ? 0 : utc_start_us_;
    if (!rows_) {
      rows_ = true;
      WriteHeld(t_us + shift);
    }
    if (!options().profile) {
      writer_.Row(t_us + shift, a_us + shift, n, s);
      return;
    }
    std::array<double, 7> physical{};
    std::size_t count = 0;
    PhysicalValues(*options().profile, s, [&](double v) { physical[count++] = v; });
    writer_.Row(t_us + shift, a_us + shift, n, s, {physical.data(), count});
  }
  void Gap(std::uint64_t n, std::uint32_t missing) override { writer_.Gap(n, missing); }
  void Settings(std::int64_t t_us, std::int32_t gain, std::int32_t filter,
                std::int32_t rate) override {
    if (!rows_) {
      settings_ = Held{t_us, gain, filter, rate, {}};
    } else {
      writer_.Settings(utc_start_us_ + t_us, gain, filter, rate);
    }
  }
  void Error(std::int64_t t_us, std::int32_t number, std::string_view words) override {
    if (!rows_) {
      errors_.push_back(Held{t_us, number, 0, 0, std::string(words)});
    } else {
      writer_.Error(utc_start_us_ + t_us, number, words);
    }
  }
  void Flush() override { writer_.Flush(); }
  void End() override {
    if (!rows_) WriteHeld(utc_start_us_);
    writer_.Close();
  }
  int error() const override { return writer_.error(); }

 private:
  struct Held {
    std::int64_t time_us;
    std::int32_t a, b, c;
    std::string words;
  };

  static mcap::WriterOptions McapOptions(const WriterOptions& options) {
    mcap::WriterOptions o;
    o.compression = options.compression;
    o.chunk_duration_ns = static_cast<std::uint64_t>(kMcapChunkUs) * 1000;
    return o;
  }

  // The settings that came before the first sample, at its time; the errors at their own
  // times, which may be later: the stamper holds samples back until their numbers are certain.
  void WriteHeld(std::int64_t first_row_us) {
    if (settings_) {
      writer_.Settings(first_row_us, settings_->a, settings_->b, settings_->c);
      settings_.reset();
    }
    for (const Held& e : errors_) {
      writer_.Error(std::max(first_row_us, utc_start_us_ + e.time_us), e.a, e.words);
    }
    errors_.clear();
  }

  mcap::SampleMcapWriter writer_;
  std::int64_t utc_start_us_ = 0;
  bool rows_ = false;
  std::optional<Held> settings_;
  std::vector<Held> errors_;
};

#endif  // GYROVANE_MCAP

}  // namespace

std::optional<SampleFormat> SampleFormatOfName(const std::string& path, bool* capture) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (capture != nullptr) *capture = ext == ".capture";
  if (ext == ".csv") return SampleFormat::Csv;
  if (ext == ".jsonl" || ext == ".ndjson") return SampleFormat::Jsonl;
  if (ext == ".mcap") return SampleFormat::Mcap;
  return std::nullopt;
}

std::unique_ptr<SampleWriter> MakeSampleWriter(const WriterOptions& options, std::FILE* out) {
  if (options.format == SampleFormat::Jsonl) return std::make_unique<JsonlWriter>(out, options);
  if (options.format == SampleFormat::Mcap) {
#ifdef GYROVANE_MCAP
    return std::make_unique<McapFileWriter>(out, options);
#else
    throw CommandError(kExitUsage, "this build of gyrovane writes no MCAP files");
#endif
  }
  return std::make_unique<CsvWriter>(out, options);
}

}  // namespace gyrovane::cli
