// The sensor's samples as an MCAP file (mcap/MCAP_LAYOUT.md): what a host writes for
// `-o run.mcap`, with the same calls, in the same order, as the CSV and JSON lines writers get
// (cli/sample_writer.h): Begin with the file's metadata, Row for each sample, Gap before the
// sample that follows records lost; and besides them the settings changes and errors of the
// stream. Close finishes the file with its index; a run killed before that keeps every chunk
// already written (about 6,000 samples each).
//
// Times: `time_us` and `arrival_us` are UTC microseconds since 1970 when the metadata's
// utc_start_us is known, else microseconds since the stream's start (as if it had started at
// 1970-01-01T00:00:00Z). A message's log and publish times are its sample's time in
// nanoseconds; its JSON holds both times in seconds since the stream's start, as a CSV's rows.
//
// Writing never throws; the first failed write is kept in error(), as SampleWriter keeps it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/records.h"
#include "mcap/imu_messages.h"
#include "mcap/mcap_writer.h"

namespace gyrovane::mcap {

// What the file says of itself, in its "gyrovane" Metadata record.
struct SampleFileMetadata {
  std::string serial;
  std::string source;  // how the sensor was reached, in words
  bool simulated = false;
  std::int32_t gain = 0, filter = 0, rate = 0;
  std::vector<std::pair<std::string, std::int32_t>> calibration;
  // UTC of the stream's time 0, in microseconds since 1970; nullopt when unknown.
  std::optional<std::int64_t> utc_start_us;
  // "1.0.0"; empty for this library's own.
  std::string program_version;
  // The sample-time estimator's parameters, by name ("max_skew_ppm" -> "500").
  StringMap time_estimate;
  // What the values are in, in words (counts, or the sensor profile that gave physical values
  // beside them); empty: not said.
  std::string units;
  // The physical values' columns each message holds after the counts, as (name, words); their
  // values come with each Row.
  std::vector<std::pair<std::string, std::string>> physical;
  // Further facts, written after the others as they are: what a file converted from another
  // said of itself that this library has no name for.
  StringMap other;
};

class SampleMcapWriter {
 public:
  // Writes to `out`, which the caller keeps open (and closes after Close()).
  SampleMcapWriter(std::FILE* out, const WriterOptions& options = {});
  SampleMcapWriter(std::unique_ptr<ByteSink> sink, const WriterOptions& options = {});
  // Closes the file if it is still open.
  ~SampleMcapWriter();

  // The schemas, the two channels and the metadata. Called once, before the first row.
  void Begin(const SampleFileMetadata& meta);
  // `physical`: the values of the metadata's physical columns, in their order (none without).
  void Row(std::int64_t time_us, std::int64_t arrival_us, std::uint64_t number,
           const records::Sample& s, std::span<const double> physical = {});
  // `missing` records were lost just before sample `number`: the event goes out with the log
  // time of that sample, when its row comes (or of the last row, if none comes).
  void Gap(std::uint64_t number, std::uint32_t missing);
  // The settings now in force, and an error the control reported, at `time_us`.
  void Settings(std::int64_t time_us, std::int32_t gain, std::int32_t filter, std::int32_t rate);
  void Error(std::int64_t time_us, std::int32_t number, std::string_view words);

  // Hands the closed chunks to the file.
  void Flush();
  // Writes what is left and the index. True if the whole file was written.
  bool Close();
  // The errno of the first failed write, or 0.
  int error() const { return writer_.error(); }
  // Chunks in the file so far (after a Flush), and the messages in them: the file holds every
  // message up to the last of them.
  std::uint32_t chunks_written() const { return writer_.chunks_written(); }
  std::uint64_t messages_written() const { return writer_.messages_written(); }

 private:
  void Event(std::int64_t time_us, const ImuEvent& e);
  std::uint64_t LogTime(std::int64_t time_us) const;

  McapWriter writer_;
  std::uint16_t imu_channel_ = 0, events_channel_ = 0;
  std::int64_t utc_start_us_ = 0;
  std::int64_t last_time_us_ = 0;
  std::optional<ImuEvent> pending_gap_;
  SampleJson json_;
  std::vector<std::string> physical_names_;
  std::string row_;  // a sample's JSON with its physical values
};

// The Metadata record's entries for `meta`, in the order written.
StringMap MetadataEntries(const SampleFileMetadata& meta);

}  // namespace gyrovane::mcap
