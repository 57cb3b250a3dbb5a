#include "cli/sample_writer.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

void SampleWriter::Put(std::string_view text) {
  if (error_ != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) error_ = errno ? errno : EIO;
}

void SampleWriter::Flush() {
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

// Seconds with microseconds: the resolution of the host's monotonic clock and of captures.
struct Seconds {
  std::int64_t us;
};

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

}  // namespace

}  // namespace gyrovane::cli

template <>
struct fmt::formatter<gyrovane::cli::Seconds> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(gyrovane::cli::Seconds s, Context& ctx) const {
    const std::int64_t abs = s.us < 0 ? -s.us : s.us;
    return fmt::format_to(ctx.out(), FMT_COMPILE("{}{}.{:06}"), s.us < 0 ? "-" : "",
                          abs / 1'000'000, abs % 1'000'000);
  }
};

namespace gyrovane::cli {

namespace {

// Each row is formatted into one reused buffer, with formats compiled rather than parsed for
// every row: a stream at the full line rate writes 1,724 of them a second.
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
    row_.clear();
    if (options().time == TimeFormat::Utc) {
      fmt::format_to(std::back_inserter(row_), "{},{},", timing::FormatUtc(t_us),
                     timing::FormatUtc(a_us));
    } else {
      fmt::format_to(std::back_inserter(row_), FMT_COMPILE("{},{},"), Seconds{t_us}, Seconds{a_us});
    }
    fmt::format_to(std::back_inserter(row_), FMT_COMPILE("{},{},{},{},{},{},{},{}"), n, s.gyro_x,
                   s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp);
    if (options().profile) {
      PhysicalValues(*options().profile, s,
                     [&](double x) { fmt::format_to(std::back_inserter(row_), ",{:.9g}", x); });
    }
    row_.push_back('\n');
    Put({row_.data(), row_.size()});
  }
  // The time column shows a gap; the CSV's rows stay samples only.
  void Gap(std::uint64_t, std::uint32_t) override {}

 private:
  fmt::memory_buffer row_;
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
    row_.clear();
    if (options().time == TimeFormat::Utc) {
      fmt::format_to(std::back_inserter(row_), "{{\"time_utc\":\"{}\",\"arrival_utc\":\"{}\",",
                     timing::FormatUtc(t_us), timing::FormatUtc(a_us));
    } else {
      fmt::format_to(std::back_inserter(row_), FMT_COMPILE("{{\"time_s\":{},\"arrival_s\":{},"),
                     Seconds{t_us}, Seconds{a_us});
    }
    fmt::format_to(std::back_inserter(row_),
                   FMT_COMPILE("\"sample\":{},\"GYROX\":{},\"GYROY\":{},\"GYROZ\":{},\"ACCELX\":{},"
                               "\"ACCELY\":{},\"ACCELZ\":{},\"TEMP\":{}"),
                   n, s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp);
    if (options().profile) {
      std::size_t i = 0;
      PhysicalValues(*options().profile, s, [&](double x) {
        fmt::format_to(std::back_inserter(row_), ",\"{}\":{:.9g}", names_[i++], x);
      });
    }
    row_.append(std::string_view("}\n"));
    Put({row_.data(), row_.size()});
  }
  void Gap(std::uint64_t n, std::uint32_t missing) override {
    Put(fmt::format("{{\"gap\":{{\"before_sample\":{},\"missing\":{}}}}}\n", n, missing));
  }

 private:
  fmt::memory_buffer row_;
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
