/*
 * Writes a sensor's stream through one McapWriter as JSON messages on two channels, one for the
 * samples and one for the events between them. The constructor opens the file, and Begin must come
 * next: it adds the schemas, channels and metadata and sets the channel ids, start time and column
 * names that the later calls use. Row, Gap, Settings and Error then follow in stream order, and
 * Close ends the file. A gap comes without a time, so it waits in pending_gap_ for the row that
 * gives it one.
 */
#include "mcap/sample_mcap_writer.h"

#include <cstdio>

#include "about/about.h"
#include "control/protocol.h"
#include "timing/utc_time.h"

namespace gyrovane::mcap {

namespace {

std::string ThisVersion() {
  const about::LibraryInfo info = about::ThisLibrary();
  return std::to_string(info.major) + "." + std::to_string(info.minor) + "." +
         std::to_string(info.revision);
}

// Only an empty or default name gets the version, as in "gyrovane 1.4.2"; a name the caller chose
// is left alone.
WriterOptions WithLibrary(WriterOptions options) {
  if (options.library.empty() || options.library == "gyrovane") {
    options.library = "gyrovane " + ThisVersion();
  }
  return options;
}

}  // namespace

StringMap MetadataEntries(const SampleFileMetadata& meta) {
  StringMap m;
  m.emplace_back("tool", "gyrovane");
  // The program's own version goes first, and the library's stands in when there is none.
  m.emplace_back("version", meta.program_version.empty() ? ThisVersion() : meta.program_version);
  m.emplace_back("sensor", meta.serial);
  m.emplace_back("simulated", meta.simulated ? "true" : "false");
  m.emplace_back("source", meta.source);
  m.emplace_back("gain", SettingText(protocol::kGain, meta.gain));
  m.emplace_back("filter", SettingText(protocol::kFilter, meta.filter));
  m.emplace_back("rate", SettingText(protocol::kRate, meta.rate));
  // The test is whether a start is present, not its value: a start of 0 is a time like others and
  // is formatted.
  m.emplace_back("utc_start",
                 meta.utc_start_us ? timing::FormatUtc(*meta.utc_start_us) : "unknown");
  m.emplace_back("time_s",
                 std::string("when the sample was taken: estimated from the arrivals by fitting "
                             "the sensor's clock; seconds since the stream started (utc_start); "
                             "the message's log time is ") +
                     (meta.utc_start_us ? "the same time in UTC"
                                        : "the same time counted from 1970-01-01T00:00:00Z, as "
                                          "the stream's UTC start is unknown"));
  m.emplace_back("arrival_s",
                 "when the host read the sample from the link; seconds since the stream started");
  for (const auto& [name, value] : meta.calibration) {
    m.emplace_back("calibration." + name, std::to_string(value));
  }
  for (const auto& [name, value] : meta.time_estimate) {
    m.emplace_back("time_estimate." + name, value);
  }
  if (!meta.units.empty()) m.emplace_back("units", meta.units);
  // Appended, not merged: an entry whose name is already in the list appears a second time.
  for (const auto& entry : meta.other) m.push_back(entry);
  return m;
}

SampleMcapWriter::SampleMcapWriter(std::FILE* out, const WriterOptions& options)
    : SampleMcapWriter(MakeFileSink(out, false), options) {}

SampleMcapWriter::SampleMcapWriter(std::unique_ptr<ByteSink> sink, const WriterOptions& options)
    : writer_(WithLibrary(options)) {
  // The result is not looked at here: a failure stays in the writer's error(), and its later calls
  // do nothing.
  writer_.Open(std::move(sink));
}

SampleMcapWriter::~SampleMcapWriter() {
  // The result is lost here, so a caller who must know whether the file is whole calls Close
  // itself.
  if (writer_.is_open()) Close();
}

void SampleMcapWriter::Begin(const SampleFileMetadata& meta) {
  // With no known start 0 is subtracted in Row, so times are then expected to count from the
  // stream's start already.
  utc_start_us_ = meta.utc_start_us.value_or(0);
  // Kept in the order of meta.physical, as Row matches names to values by position, and quoted
  // once here instead of for every row.
  physical_names_.clear();
  for (const auto& column : meta.physical)
    physical_names_.push_back('"' + column.first + '"');  // names as letters, digits, _
  const std::uint16_t sample_schema =
      writer_.AddSchema(kSampleSchemaName, kSchemaEncoding, SampleSchema(meta.physical));
  const std::uint16_t event_schema =
      writer_.AddSchema(kEventSchemaName, kSchemaEncoding, kEventSchema);
  imu_channel_ = writer_.AddChannel(sample_schema, ImuTopic(meta.serial), kMessageEncoding);
  events_channel_ = writer_.AddChannel(event_schema, EventsTopic(meta.serial), kMessageEncoding);
  writer_.WriteMetadata(kMetadataName, MetadataEntries(meta));
}

// From microseconds to MCAP's nanoseconds: 1500000 becomes 1500000000.
std::uint64_t SampleMcapWriter::LogTime(std::int64_t time_us) const {
  // MCAP's times are unsigned: a time before 1970 (only a stream of unknown UTC start can have
  // one, a little before its start) is put at 0.
  return time_us > 0 ? static_cast<std::uint64_t>(time_us) * 1000 : 0;
}

void SampleMcapWriter::Event(std::int64_t time_us, const ImuEvent& e) {
  const std::uint64_t t = LogTime(time_us);
  writer_.Write(events_channel_, t, t, EventJson(e));
}

void SampleMcapWriter::Row(std::int64_t time_us, std::int64_t arrival_us, std::uint64_t number,
                           const records::Sample& s, std::span<const double> physical) {
  // At or past the number, not equal to it: a gap before sample 120 is still written if the next
  // row is 121. It goes ahead of the row, with the row's time.
  if (pending_gap_ && number >= pending_gap_->before_sample) {
    Event(time_us, *pending_gap_);
    pending_gap_.reset();
  }
  const std::uint64_t t = LogTime(time_us);
  const std::string_view counts =
      json_.Format({number, time_us - utc_start_us_, arrival_us - utc_start_us_, s});
  if (physical.empty() || physical_names_.empty()) {
    writer_.Write(imu_channel_, t, t, counts);
  } else {
    // Drops the closing brace so that more members can follow; it is put back after the loop.
    // {"n":7} would become {"n":7,"x":0.5}.
    row_.assign(counts.substr(0, counts.size() - 1));
    // Ample for "%.9g": the longest finite double, such as -1.23456789e-308, takes 16 characters,
    // so n is the length really written.
    char number_text[32];
    for (std::size_t i = 0; i < physical.size() && i < physical_names_.size(); ++i) {
      // Nine digits: a float's worth, more than any sensor's counts carry.
      const int n = std::snprintf(number_text, sizeof number_text, "%.9g", physical[i]);
      row_ += ',';
      row_ += physical_names_[i];
      row_ += ':';
      row_.append(number_text, static_cast<std::size_t>(n));
    }
    row_ += '}';
    writer_.Write(imu_channel_, t, t, row_);
  }
  // For a gap that has to be written with no row after it.
  last_time_us_ = time_us;
}

void SampleMcapWriter::Gap(std::uint64_t number, std::uint32_t missing) {
  // There is room for one waiting gap. An earlier one that no row has claimed is written now, at
  // the last row's time.
  if (pending_gap_) Event(last_time_us_, *pending_gap_);
  ImuEvent e;
  e.kind = ImuEvent::Kind::Gap;
  e.before_sample = number;
  e.missing = missing;
  pending_gap_ = e;
}

// Written at once, even while a gap is waiting, so the gap's event can come after this one in the
// file.
void SampleMcapWriter::Settings(std::int64_t time_us, std::int32_t gain, std::int32_t filter,
                                std::int32_t rate) {
  ImuEvent e;
  e.kind = ImuEvent::Kind::Settings;
  e.gain = gain;
  e.filter = filter;
  e.rate = rate;
  Event(time_us, e);
}

void SampleMcapWriter::Error(std::int64_t time_us, std::int32_t number, std::string_view words) {
  ImuEvent e;
  e.kind = ImuEvent::Kind::Error;
  e.error = number;
  e.words = std::string(words);
  Event(time_us, e);
}

void SampleMcapWriter::Flush() {
  // A waiting gap is not written by this; it stays until a row, another gap or Close.
  writer_.Flush();
}

bool SampleMcapWriter::Close() {
  // A second call writes nothing and answers from the error kept by the writer.
  if (!writer_.is_open()) return writer_.error() == 0;
  // A gap at the very end has no row to wait for, so it takes the last row's time. This must come
  // before the writer closes, as no message can be added after that.
  if (pending_gap_) {
    Event(last_time_us_, *pending_gap_);
    pending_gap_.reset();
  }
  return writer_.Close();
}

}  // namespace gyrovane::mcap
