// Samples as files: CSV, one JSON object per line, or MCAP for robotics tools. Each sample
// carries when it was taken (estimated from the arrivals by timing/sample_clock.h) and when the
// host read it, either in seconds since the stream started or as UTC times, its number (from 1)
// and the seven values. A file begins with what it holds (tool, sensor, settings, calibration,
// UTC start, simulated or not): `#` lines before the CSV's column names, one header object in
// JSON lines, a metadata record in MCAP (mcap/MCAP_LAYOUT.md).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/records.h"
#include "mcap/compression.h"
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

enum class SampleFormat { Csv, Jsonl, Mcap };

struct WriterOptions {
  SampleFormat format = SampleFormat::Csv;
  TimeFormat time = TimeFormat::Seconds;
  bool metadata = true;                                     // false: no # lines, no header object
  mcap::Compression compression = mcap::Compression::Zstd;  // MCAP's chunks
  // Physical columns beside the counts (profile::PhysicalColumnNames), and the metadata naming
  // the profile; none without one.
  std::shared_ptr<const profile::Profile> profile;
};

// An MCAP file's chunk closes at 1 MiB or once it holds this much of the stream, so a run that
// is killed loses little more than this.
inline constexpr std::int64_t kMcapChunkUs = 1'000'000;

// Writing never throws: it runs inside the control's data event. A failed write is kept, and
// the stream looks at error() to stop.
class SampleWriter {
 public:
  SampleWriter(std::FILE* out, const WriterOptions& options) : out_(out), options_(options) {}
  // What is still held goes to the file (which the caller then flushes or closes), also when a
  // command ends early.
  virtual ~SampleWriter() { HandOver(); }

  // The file's beginning: the metadata (unless left out) and the CSV's column names. Called
  // once, before the first row (when the first sample's time, and so the UTC start, is known).
  virtual void Begin(const FileMetadata& meta) = 0;
  // `time_us` and `arrival_us` count from the stream's start, or from 1970 in UTC for
  // TimeFormat::Utc.
  virtual void Row(std::int64_t time_us, std::int64_t arrival_us, std::uint64_t number,
                   const records::Sample& s) = 0;
  // `missing` records were lost just before sample `number`.
  virtual void Gap(std::uint64_t number, std::uint32_t missing) = 0;
  // The settings in force from `time_us` on, and an error the control reported at `time_us`
  // (times as Row's). Only MCAP has a place for them: a CSV's and JSON lines' settings are in
  // their metadata, and errors go to stderr.
  virtual void Settings(std::int64_t /*time_us*/, std::int32_t /*gain*/, std::int32_t /*filter*/,
                        std::int32_t /*rate*/) {}
  virtual void Error(std::int64_t /*time_us*/, std::int32_t /*number*/,
                     std::string_view /*words*/) {}

  // Hands what is written so far to the file, for readers that follow it live and so that a
  // killed run keeps it.
  virtual void Flush();
  // The file's end: what is left, and for MCAP the index. Nothing is written after it.
  virtual void End() { Flush(); }
  // The errno of the first failed write, or 0.
  virtual int error() const { return error_; }
  const WriterOptions& options() const { return options_; }

 protected:
  // Text for the file. It is held and handed to the C library some 16 KiB at a time (or at a
  // flush): a call per row cost as much as the row's formatting.
  void Put(std::string_view text) {
    held_.append(text);
    Held();
  }
  // The text held, for a row written into it in place; Held() once it is written.
  fmt::memory_buffer& held() { return held_; }
  void Held() {
    if (held_.size() >= kHandOverBytes) HandOver();
  }
  std::FILE* out() const { return out_; }

 private:
  static constexpr std::size_t kHandOverBytes = 16 * 1024;
  void HandOver();

  std::FILE* out_;
  WriterOptions options_;
  fmt::memory_buffer held_;
  int error_ = 0;
};

// The format a file's name asks for: .csv, .jsonl (or .ndjson), .mcap; nullopt for another.
// `capture`, when given, says whether the name ends in .capture.
std::optional<SampleFormat> SampleFormatOfName(const std::string& path, bool* capture = nullptr);

// Writes to `out`, which the caller keeps open.
std::unique_ptr<SampleWriter> MakeSampleWriter(const WriterOptions& options, std::FILE* out);

// The sample-time estimator's parameters as this version runs it, by name.
std::vector<std::pair<std::string, std::string>> TimeEstimateParameters();

}  // namespace gyrovane::cli
