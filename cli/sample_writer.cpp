#include "cli/sample_writer.h"

#include <fmt/format.h>

#include <cerrno>

#include "sensor/words.h"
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

namespace {

// Seconds with microseconds: the resolution of the host's monotonic clock and of captures.
struct Seconds {
  std::int64_t us;
};

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

// The physical values of a sample, in the order of PhysicalColumnNames.
template <typename Out>
void PhysicalValues(const profile::Profile& p, const records::Sample& s, Out out,
                    const std::vector<std::string>* names) {
  const profile::PhysicalSample v = profile::ToPhysical(p, s);
  std::size_t i = 0;
  const auto put = [&](double x) {
    if (names != nullptr) {
      fmt::format_to(out, ",\"{}\":{:.9g}", (*names)[i++], x);
    } else {
      fmt::format_to(out, ",{:.9g}", x);
    }
  };
  if (v.gyro) {
    for (const double x : *v.gyro) put(x);
  }
  if (v.accel) {
    for (const double x : *v.accel) put(x);
  }
  if (v.temperature) put(*v.temperature);
}

}  // namespace

std::string ProfileWords(const profile::Profile& p) {
  std::string words = p.name + ":";
  const auto group = [&](const char* first, const char* last, profile::Unit unit) {
    words += fmt::format("{} {}_{}..{}_{} in {}", words.back() == ':' ? "" : ",", first,
                         profile::UnitSuffix(unit), last, profile::UnitSuffix(unit),
                         profile::UnitName(unit));
  };
  if (p.gyro) group("gyrox", "gyroz", p.gyro->unit);
  if (p.accel) group("accelx", "accelz", p.accel->unit);
  if (p.temperature) {
    words += fmt::format("{} temp_{} in {}", words.back() == ':' ? "" : ",",
                         profile::UnitSuffix(p.temperature->unit),
                         profile::UnitName(p.temperature->unit));
  }
  if (words.back() == ':') words += " no groups, so no physical columns";
  return words;
}

}  // namespace gyrovane::cli

template <>
struct fmt::formatter<gyrovane::cli::Seconds> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(gyrovane::cli::Seconds s, Context& ctx) const {
    const std::int64_t abs = s.us < 0 ? -s.us : s.us;
    return fmt::format_to(ctx.out(), "{}{}.{:06}", s.us < 0 ? "-" : "", abs / 1'000'000,
                          abs % 1'000'000);
  }
};

namespace gyrovane::cli {

namespace {

// Each row is formatted into one reused buffer: a stream at the full line rate writes
// 1,724 of them a second.
class CsvWriter final : public SampleWriter {
 public:
  using SampleWriter::SampleWriter;
  FileMetadata WithProfile(const FileMetadata& meta) const {
    FileMetadata m = meta;
    if (options().profile) m.profile = ProfileWords(*options().profile);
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
      fmt::format_to(std::back_inserter(row_), "{},{},", Seconds{t_us}, Seconds{a_us});
    }
    fmt::format_to(std::back_inserter(row_), "{},{},{},{},{},{},{},{}", n, s.gyro_x, s.gyro_y,
                   s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp);
    if (options().profile) {
      PhysicalValues(*options().profile, s, std::back_inserter(row_), nullptr);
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
    if (options().profile) m.profile = ProfileWords(*options().profile);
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
        ToolVersion(), JsonString(meta.serial), meta.simulated ? "true" : "false",
        JsonString(meta.source), sensor::SettingName(protocol::kGain, meta.gain),
        sensor::SettingName(protocol::kFilter, meta.filter),
        sensor::SettingName(protocol::kRate, meta.rate),
        JsonString(sensor::SettingsInWords(meta.gain, meta.filter, meta.rate)),
        meta.utc_start_us ? JsonString(timing::FormatUtc(*meta.utc_start_us)) : "null",
        utc ? "time_utc" : "time_s",
        JsonString(utc ? std::string(kTimeMeaning) + ", in UTC"
                       : std::string(kTimeMeaning) + "; seconds since the stream started"),
        utc ? "arrival_utc" : "arrival_s",
        JsonString(utc ? std::string(kArrivalMeaning) + ", in UTC"
                       : std::string(kArrivalMeaning) + "; seconds since the stream started"),
        options().profile ? JsonString(options().profile->name) : "null",
        JsonString(sensor::UnitsWords(WithProfile(meta))));
    bool first = true;
    for (const auto& [name, value] : meta.calibration) {
      text += fmt::format("{}\"{}\":{}", first ? "" : ",", name, value);
      first = false;
    }
    Put(text + "}}}\n");
  }
  void Row(std::int64_t t_us, std::int64_t a_us, std::uint64_t n,
           const records::Sample& s) override {
    row_.clear();
    if (options().time == TimeFormat::Utc) {
      fmt::format_to(std::back_inserter(row_), "{{\"time_utc\":\"{}\",\"arrival_utc\":\"{}\",",
                     timing::FormatUtc(t_us), timing::FormatUtc(a_us));
    } else {
      fmt::format_to(std::back_inserter(row_), "{{\"time_s\":{},\"arrival_s\":{},", Seconds{t_us},
                     Seconds{a_us});
    }
    fmt::format_to(std::back_inserter(row_),
                   "\"sample\":{},\"GYROX\":{},\"GYROY\":{},\"GYROZ\":{},\"ACCELX\":{},"
                   "\"ACCELY\":{},\"ACCELZ\":{},\"TEMP\":{}",
                   n, s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp);
    if (options().profile) {
      PhysicalValues(*options().profile, s, std::back_inserter(row_), &names_);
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

}  // namespace

std::unique_ptr<SampleWriter> MakeSampleWriter(const WriterOptions& options, std::FILE* out) {
  if (options.format == SampleFormat::Jsonl) return std::make_unique<JsonlWriter>(out, options);
  return std::make_unique<CsvWriter>(out, options);
}

}  // namespace gyrovane::cli
