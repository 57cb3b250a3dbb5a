// How a stream's gaps and its end are told, the same whether the sensor was opened here or is
// watched through a daemon: a failed write fails the command, and the summary line counts what
// came.
#pragma once

#include <cstdint>
#include <string>

#include "sensor/stamper.h"

namespace gyrovane::cli {

class SampleWriter;

struct StreamCounts {
  std::uint64_t samples = 0;
  std::uint64_t errors = 0;
  std::uint64_t gaps = 0;
  std::uint64_t missing = 0;  // records lost in the gaps
};

// Counts a gap, says it on stderr ("gap: 3 records lost before sample 120 (time_s 0.070)", its
// time from the stream's start `start_us`) and marks it in the file, when one is written.
void ReportGap(const sensor::Gap& gap, std::int64_t start_us, StreamCounts& counts,
               SampleWriter* writer);

// Throws CommandError (exit 1) for a write that failed (`write_error`, an errno) for any reason
// but a reader that closed the pipe, which has had enough, like Ctrl-C. `output` is -o's file,
// empty for the standard output.
void FailOnWriteError(int write_error, const std::string& output, std::uint64_t samples);

// "1724 samples in 1.0 s<where><source>, 2 errors, 1 gap (3 records lost) (interrupted)": `where`
// and `source` are said as given (" through the gyrovane daemon", " from the simulated sensor");
// the last part says a closed output, else how the stream was ended (`ended_by`, empty for none).
std::string StreamSummary(const StreamCounts& counts, double seconds, const std::string& where,
                          const std::string& source, int write_error, const std::string& ended_by);

}  // namespace gyrovane::cli
