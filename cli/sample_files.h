// The sample files the command line writes, read back: CSV, JSON lines and MCAP, each into what
// it says of itself, its rows, its gaps and (MCAP) its events, for `plot` and `convert` alike.
// What a file is comes from its first bytes, not its name.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/sample_writer.h"
#include "control/records.h"

namespace gyrovane::cli {

enum class SampleFileKind { Capture, Csv, Jsonl, Mcap };

// What a file is, from its first bytes: a capture's first line, MCAP's magic, a JSON object;
// anything else is taken for CSV, whose reader says so when it is not.
SampleFileKind SampleFileKindOf(std::string_view first_bytes);
// "a capture", "CSV", "JSON lines", "MCAP".
std::string_view SampleFileKindName(SampleFileKind kind);

struct SampleFileHead {
  SampleFileKind kind = SampleFileKind::Csv;
  // How the rows' times count: from the stream's start, or as UTC.
  TimeFormat time = TimeFormat::Seconds;
  // A file of a version before the sample times: a row's time is when the host read it, and its
  // arrival is not known (0).
  bool host_time_only = false;
  // What the file says of itself; nullopt for a file written without (--no-metadata).
  std::optional<FileMetadata> metadata;
  // The names of a CSV's columns after the counts: a sensor profile's physical values, which
  // the reader leaves out (they follow from the counts and the profile).
  std::vector<std::string> physical_columns;
};

// What a file holds, in file order. Head comes once, before everything else.
class SampleFileVisitor {
 public:
  virtual ~SampleFileVisitor() = default;
  virtual void Head(const SampleFileHead& head) = 0;
  // Times as the head says.
  virtual void Row(std::int64_t time_us, std::int64_t arrival_us, std::uint64_t number,
                   const records::Sample& s) = 0;
  // `missing` records were lost just before sample `before`: a JSON lines' gap object, an MCAP
  // gap event, or in a CSV a sample number that jumps.
  virtual void Gap(std::uint64_t /*before*/, std::uint32_t /*missing*/) {}
  // An MCAP file's settings and error events, at their times since the stream's start.
  virtual void Settings(std::int64_t /*time_us*/, std::int32_t /*gain*/, std::int32_t /*filter*/,
                        std::int32_t /*rate*/) {}
  virtual void Error(std::int64_t /*time_us*/, std::int32_t /*number*/,
                     std::string_view /*words*/) {}
};

struct SampleFileEnd {
  // Not empty when the file ended early (a run that was killed): what was left out, in words,
  // as in "its last line is cut short (a run that was killed)".
  std::string cut_short;
  // Messages of an MCAP file on topics other than the sensor's, left out.
  std::uint64_t other_messages = 0;
};

// Reads `in` (CSV, JSON lines or MCAP, by its first bytes) to `visitor`. Throws CommandError
// (exit 1) naming `name`, the line and what was expected, for what is not such a file, a
// capture included (a capture is replayed, not read).
SampleFileEnd ReadSampleFile(std::istream& in, const std::string& name, SampleFileVisitor& visitor);

}  // namespace gyrovane::cli
