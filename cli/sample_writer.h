// Samples as text: CSV, or one JSON object per line. Each sample carries when it was taken
// (estimated from the arrivals by timing/sample_clock.h) and when the host read it, either in
// seconds since the stream started or as UTC times, its number (from 1) and the seven values.
// A file begins with what it holds (tool, sensor, settings, calibration, UTC start, simulated or
// not): `#` lines before the CSV's column names, one header object in JSON lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/records.h"
#include "profile/sensor_profile.h"
#include "sensor/file_columns.h"
#include "sensor/file_metadata.h"

namespace gyrovane::cli {

using sensor::FileMetadata;
using sensor::kCsvHeader;
using sensor::kCsvHostTimeHeader;
using sensor::kCsvUtcHeader;
using sensor::MetadataLines;
using sensor::TimeFormat;

enum class SampleFormat { Csv, Jsonl };

struct WriterOptions {
  SampleFormat format = SampleFormat::Csv;
  TimeFormat time = TimeFormat::Seconds;
  bool metadata = true;  // false: no # lines, no header object
  // Physical columns beside the counts (profile::PhysicalColumnNames), and the metadata naming
  // the profile; none without one.
  std::shared_ptr<const profile::Profile> profile;
};

// The profile's words in a file's metadata: its name, the physical columns and their units.
std::string ProfileWords(const profile::Profile& profile);

// Writing never throws: it runs inside the control's data event. A failed write is kept, and
// the stream looks at error() to stop.
class SampleWriter {
 public:
  SampleWriter(std::FILE* out, const WriterOptions& options) : out_(out), options_(options) {}
  virtual ~SampleWriter() = default;

  // The file's beginning: the metadata (unless left out) and the CSV's column names. Called
  // once, before the first row (when the first sample's time, and so the UTC start, is known).
  virtual void Begin(const FileMetadata& meta) = 0;
  // `time_us` and `arrival_us` count from the stream's start, or from 1970 in UTC for
  // TimeFormat::Utc.
  virtual void Row(std::int64_t time_us, std::int64_t arrival_us, std::uint64_t number,
                   const records::Sample& s) = 0;
  // `missing` records were lost just before sample `number`.
  virtual void Gap(std::uint64_t number, std::uint32_t missing) = 0;

  // Hands what is written so far to the file, for readers that follow it live and so that a
  // killed run keeps it.
  void Flush();
  // The errno of the first failed write, or 0.
  int error() const { return error_; }
  const WriterOptions& options() const { return options_; }

 protected:
  void Put(std::string_view text);

 private:
  std::FILE* out_;
  WriterOptions options_;
  int error_ = 0;
};

// Writes to `out`, which the caller keeps open.
std::unique_ptr<SampleWriter> MakeSampleWriter(const WriterOptions& options, std::FILE* out);

}  // namespace gyrovane::cli
