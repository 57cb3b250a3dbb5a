#include "cli/sample_writer.h"

#include <fmt/format.h>

#include <cerrno>

namespace gyrovane::cli {

void SampleWriter::Put(std::string_view text) {
  if (error_ != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) error_ = errno ? errno : EIO;
}

void SampleWriter::Flush() {
  if (error_ == 0 && std::fflush(out_) != 0) error_ = errno ? errno : EIO;
}

namespace {

// Host time in seconds with milliseconds, which is what the host's clock resolves.
struct Seconds {
  std::int64_t us;
};

}  // namespace
}  // namespace gyrovane::cli

template <>
struct fmt::formatter<gyrovane::cli::Seconds> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(gyrovane::cli::Seconds s, Context& ctx) const {
    const std::int64_t ms = s.us / 1000;
    const std::int64_t abs = ms < 0 ? -ms : ms;
    return fmt::format_to(ctx.out(), "{}{}.{:03}", ms < 0 ? "-" : "", abs / 1000, abs % 1000);
  }
};

namespace gyrovane::cli {
namespace {

// Each row is formatted into one reused buffer: a stream at the full line rate writes
// 1,724 of them a second.
class CsvWriter final : public SampleWriter {
 public:
  explicit CsvWriter(std::FILE* out) : SampleWriter(out) { Put(fmt::format("{}\n", kCsvHeader)); }
  void Row(std::int64_t t_us, std::uint64_t n, const records::Sample& s) override {
    row_.clear();
    fmt::format_to(std::back_inserter(row_), "{},{},{},{},{},{},{},{},{}\n", Seconds{t_us}, n,
                   s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp);
    Put({row_.data(), row_.size()});
  }

 private:
  fmt::memory_buffer row_;
};

class JsonlWriter final : public SampleWriter {
 public:
  using SampleWriter::SampleWriter;
  void Row(std::int64_t t_us, std::uint64_t n, const records::Sample& s) override {
    row_.clear();
    fmt::format_to(std::back_inserter(row_),
                   "{{\"host_time_s\":{},\"sample\":{},\"GYROX\":{},\"GYROY\":{},\"GYROZ\":{},"
                   "\"ACCELX\":{},\"ACCELY\":{},\"ACCELZ\":{},\"TEMP\":{}}}\n",
                   Seconds{t_us}, n, s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z,
                   s.temp);
    Put({row_.data(), row_.size()});
  }

 private:
  fmt::memory_buffer row_;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeSampleWriter(SampleFormat format, std::FILE* out) {
  if (format == SampleFormat::Jsonl) return std::make_unique<JsonlWriter>(out);
  return std::make_unique<CsvWriter>(out);
}

}  // namespace gyrovane::cli
