// Samples as text: CSV with a header line, or one JSON object per line. Both carry the host's
// time (seconds since the stream started), the sample's number (from 1) and the seven values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "control/records.h"

namespace gyrovane::cli {

enum class SampleFormat { Csv, Jsonl };

// Writing never throws: it runs inside the control's data event. A failed write is kept, and
// the stream looks at error() to stop.
class SampleWriter {
 public:
  explicit SampleWriter(std::FILE* out) : out_(out) {}
  virtual ~SampleWriter() = default;
  virtual void Row(std::int64_t host_time_us, std::uint64_t number, const records::Sample& s) = 0;
  // Hands what is written so far to the file, for readers that follow it live.
  void Flush();
  // The errno of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  void Put(std::string_view text);

 private:
  std::FILE* out_;
  int error_ = 0;
};

// Writes to `out`, which the caller keeps open. CSV writes its header at once.
std::unique_ptr<SampleWriter> MakeSampleWriter(SampleFormat format, std::FILE* out);

// The CSV header line, without the newline; the plot reads files that begin with it.
inline constexpr std::string_view kCsvHeader =
    "host_time_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP";

}  // namespace gyrovane::cli
