/*
 * Fetches one sensor's stored samples through fleet::Pull and writes them to a single sample file.
 * The options are checked first and the whole pull is finished before the output is opened, so a
 * bad option, a failed pull or an empty result leaves an existing file untouched. The first
 * session supplies the metadata and the zero of the time column for the whole file. The sessions
 * are then written in the order they came, each gap ahead of the sample that follows it, until the
 * samples or the requested duration run out.
 */
#include "cli/pull.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "cli/files.h"
#include "cli/sample_writer.h"
#include "cli/toolkit_names.h"
#include "fleet/pull_reader.h"
#include "fleet/subjects.h"
#include "timing/utc_time.h"

namespace gyrovane::cli {

namespace {

// Splits at commas and drops empty parts: "a,,b," gives a and b, and an empty list gives no
// servers. Spaces are not trimmed.
std::vector<std::string> Servers(const std::string& list) {
  std::vector<std::string> out;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (comma != 0) out.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// Describes the file by its first session alone; settings that differ in a later session do not
// show here.
FileMetadata MetadataOf(const std::string& serial, const fleet::PulledSession& first) {
  FileMetadata meta;
  meta.serial = serial;
  meta.source = first.facts.source;
  meta.simulated = first.facts.simulated;
  meta.gain = first.facts.gain;
  meta.filter = first.facts.filter;
  meta.rate = first.facts.rate;
  meta.calibration = first.facts.calibration;
  meta.utc_start_us = first.facts.start_utc_us;
  meta.other.emplace_back("stream session", std::to_string(first.facts.session));
  return meta;
}

}  // namespace

int RunPull(const PullCommandOptions& given) {
  fleet::PullOptions o;
  o.servers = Servers(given.nats);
  o.credentials = given.nats_creds;
  o.serial = given.serial;
  o.prefix = given.subject_prefix;
  if (!o.prefix.empty()) {
    if (const std::string problem = fleet::PrefixProblem(o.prefix); !problem.empty()) {
      throw CommandError(kExitUsage, "--subject-prefix: " + problem);
    }
  }
  if (!given.since.empty()) {
    o.selection.since_utc_us = timing::ParseUtc(given.since);
    if (!o.selection.since_utc_us) {
      throw CommandError(kExitUsage, fmt::format("--since {}: not an ISO 8601 UTC time, such as "
                                                 "2024-12-18T09:30:00Z",
                                                 given.since));
    }
  }
  if (!given.session.empty()) {
    std::uint64_t id = 0;
    const char* end = given.session.data() + given.session.size();
    const auto [stop, ec] = std::from_chars(given.session.data(), end, id);
    // The whole text must be a number: "12ab" stops before the end, while "abc", "-1" and a number
    // too large for 64 bits set the error code.
    if (ec != std::errc() || stop != end) {
      throw CommandError(kExitUsage,
                         fmt::format("--session {}: not a stream's id (a whole number, as the "
                                     "file's metadata and the events name it)",
                                     given.session));
    }
    o.selection.session = id;
  }
  const StreamOptions& out_options = given.output;
  // A count of 0 means no limit, so the selection is then left as it is.
  if (out_options.count > 0) o.selection.count = out_options.count;

  fleet::PullResult pulled;
  try {
    pulled = fleet::Pull(o);
  } catch (const fleet::PullError& e) {
    throw CommandError(kExitFailed, e.what());
  }
  if (pulled.sessions.empty()) {
    throw CommandError(kExitFailed,
                       fmt::format("no samples of {} in the stream {}{}", given.serial,
                                   fleet::StreamName(o.prefix.empty() ? "gyrovane" : o.prefix),
                                   o.selection.since_utc_us || o.selection.session
                                       ? " that match --since or --session"
                                       : ""));
  }

  const fleet::PulledSession& first = pulled.sessions.front();
  const std::int64_t start_utc = first.facts.start_utc_us;
  const bool utc = out_options.time == TimeFormat::Utc;
  // Rows of later sessions are also measured from the first session's start, so the time column
  // runs on across sessions. With a start of 1,000,000,000 us, a sample at 1,002,500,000 is
  // written as 2,500,000.
  const auto on_file = [&](std::int64_t t_utc) { return utc ? t_utc : t_utc - start_utc; };
  // The duration runs from the first sample, not from the session's start, and its end is
  // excluded: with a first sample at 5,000,000 us and a duration of 2,000,000, a sample at
  // 7,000,000 is left out.
  const std::int64_t end_utc = out_options.duration_us > 0
                                   ? first.samples.front().time_us + out_options.duration_us
                                   : std::numeric_limits<std::int64_t>::max();

  OutputFile out(out_options.output);
  auto writer = MakeSampleWriter({out_options.format, out_options.time, out_options.metadata,
                                  out_options.compression, out_options.profile},
                                 out.file());
  writer->Begin(MetadataOf(given.serial, first));
  std::uint64_t rows = 0;
  std::uint64_t missing = 0;
  bool done = false;
  for (const fleet::PulledSession& s : pulled.sessions) {
    auto gap = s.gaps.begin();
    for (const sensor::StampedSample& x : s.samples) {
      if (x.time_us >= end_utc) {
        // The break leaves only the inner loop; the flag carries the end to the loop over
        // sessions.
        done = true;
        break;
      }
      // One iterator walks the gaps beside the samples, so both must be in the same order. A gap
      // is written only when the sample after it is, and one before a sample past the end is not
      // counted.
      if (gap != s.gaps.end() && gap->before == x.number) {
        writer->Gap(gap->before, gap->missing);
        missing += gap->missing;
        ++gap;
      }
      writer->Row(on_file(x.time_us), on_file(x.arrival_us), x.number, x.values);
      ++rows;
    }
    if (done) break;
  }
  writer->End();
  // Flushes what the writer's End left in the buffer; the writer's own error is looked at after
  // that.
  out.Finish();
  if (writer->error() != 0) {
    throw CommandError(
        kExitFailed, fmt::format("writing the samples failed: {}", std::strerror(writer->error())));
  }
  if (!out_options.quiet) {
    PrintLine(fmt::format(
        "pull: {} samples of {} in {} streams, {} missing{}", rows, given.serial,
        pulled.sessions.size(), missing,
        pulled.undecodable > 0
            ? fmt::format("; {} messages were not batches and were skipped", pulled.undecodable)
            : std::string()));
  }
  return kExitOk;
}

}  // namespace gyrovane::cli
