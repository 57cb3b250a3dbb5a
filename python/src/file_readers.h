// Samples from files the command-line host wrote: a capture, played back through the same
// control as `gyrovane replay` does it, and a CSV of `gyrovane stream`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "python/src/sample_row.h"
#include "sensor/stamper.h"

namespace gyrovane::python {

// Rows are written into storage the caller provides, so they go straight into the array that
// is handed to Python: `reserve(n)` returns room for n rows (it may move the earlier ones), and
// at the end the caller keeps the first `count` rows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual SampleRow* Reserve(std::size_t rows) = 0;
};

struct CaptureSamples {
  std::size_t count = 0;
  std::vector<sensor::Gap> gaps;
  // Message boxes and errors of the replayed control, in words; the error that ended the
  // recorded stream, when one did, is the last.
  std::vector<std::string> notices;
  std::string serial;
  bool simulated = false;
  std::string source;
  // Reads whose records were decoded straight from the capture rather than through the control.
  std::size_t reads_decoded_directly = 0;
};

// Throws std::invalid_argument, with the path and the line, for a file that is not a capture,
// and std::runtime_error when it cannot be read.
//
// Runs of reads that hold data records and nothing else are decoded straight from the capture,
// with the times and states the control would have had after them, which gives the same samples
// many times faster; `decode_directly` false plays every read through the control.
CaptureSamples ReadCaptureSamples(const std::string& path, RowSink& sink,
                                  bool decode_directly = true);

// Records lost in front of the file's row `index`, numbered `sample`: where the numbers jump.
struct FileGap {
  std::size_t index = 0;
  std::uint64_t sample = 0;
  std::uint64_t missing = 0;
};

struct TextSamples {
  std::size_t count = 0;
  std::vector<FileGap> gaps;
  // The last line had no end (the run writing it was killed) and is left out.
  bool torn = false;
};

// A file `gyrovane stream` wrote, as `gyrovane plot` reads it: its CSV (times in seconds, in UTC,
// or the host's time alone of older versions) or its JSON lines. UTC times count from the file's
// utc_start, or from its first sample's where it has none. Throws like ReadCaptureSamples.
TextSamples ReadSampleCsv(const std::string& path, RowSink& sink);

}  // namespace gyrovane::python
