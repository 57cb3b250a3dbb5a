/*
 * Puts a stream's losses, failures and end into words, on totals the caller owns, so nothing is
 * kept here between calls. Gaps are counted and told one by one as samples are written. At the end
 * StreamRun has the write error judged first, and asks for the summary only if that did not throw.
 */
#include "cli/stream_end.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "cli/sample_writer.h"
#include "cli/toolkit_names.h"

namespace gyrovane::cli {

namespace {

// Only adds an s, so `what` needs a regular plural: 0 gives "0 gaps", 1 gives "1 gap".
std::string Counted(std::uint64_t n, const char* what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

}  // namespace

void ReportGap(const sensor::Gap& gap, std::int64_t start_us, StreamCounts& counts,
               SampleWriter* writer) {
  ++counts.gaps;
  // One gap may cover several records: after gaps of 3 and 1, `gaps` is 2 and `missing` is 4.
  counts.missing += gap.missing;
  PrintLine(fmt::format("gap: {} record{} lost before sample {} (time_s {:.3f})", gap.missing,
                        gap.missing == 1 ? "" : "s", gap.before,
                        static_cast<double>(gap.time_us - start_us) / 1e6));
  if (writer != nullptr) writer->Gap(gap.before, gap.missing);
}

void FailOnWriteError(int write_error, const std::string& output, std::uint64_t samples) {
  // EPIPE passes here and is told in the summary instead, as "(output closed)".
  if (write_error == 0 || write_error == EPIPE) return;
  throw CommandError(kExitFailed,
                     fmt::format("cannot write {}: {}; the stream stopped after {} samples",
                                 output.empty() ? "the standard output" : output,
                                 std::strerror(write_error), samples));
}

std::string StreamSummary(const StreamCounts& counts, double seconds, const std::string& where,
                          const std::string& source, int write_error, const std::string& ended_by) {
  std::string line =
      fmt::format("{} samples in {:.1f} s{}{}", counts.samples, seconds, where, source);
  if (counts.errors != 0) line += ", " + Counted(counts.errors, "error");
  if (counts.gaps != 0) {
    line += fmt::format(", {} ({} lost)", Counted(counts.gaps, "gap"),
                        Counted(counts.missing, "record"));
  }
  if (write_error == EPIPE) {
    line += " (output closed)";
  } else if (!ended_by.empty()) {
    line += " (" + ended_by + ")";
  }
  return line;
}

}  // namespace gyrovane::cli
