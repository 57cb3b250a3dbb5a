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

// Milliseconds are what the host's clock resolves; more digits would only show noise.
std::string Seconds(std::int64_t us) {
  const std::int64_t ms = us / 1000;
  return fmt::format("{}{}.{:03}", ms < 0 ? "-" : "", (ms < 0 ? -ms : ms) / 1000,
                     (ms < 0 ? -ms : ms) % 1000);
}

class CsvWriter final : public SampleWriter {
 public:
  explicit CsvWriter(std::FILE* out) : SampleWriter(out) { Put(fmt::format("{}\n", kCsvHeader)); }
  void Row(std::int64_t t_us, std::uint64_t n, const records::Sample& s) override {
    Put(fmt::format("{},{},{},{},{},{},{},{},{}\n", Seconds(t_us), n, s.gyro_x, s.gyro_y, s.gyro_z,
                    s.accel_x, s.accel_y, s.accel_z, s.temp));
  }
};

class JsonlWriter final : public SampleWriter {
 public:
  using SampleWriter::SampleWriter;
  void Row(std::int64_t t_us, std::uint64_t n, const records::Sample& s) override {
    Put(fmt::format(
        "{{\"host_time_s\":{},\"sample\":{},\"GYROX\":{},\"GYROY\":{},\"GYROZ\":{},"
        "\"ACCELX\":{},\"ACCELY\":{},\"ACCELZ\":{},\"TEMP\":{}}}\n",
        Seconds(t_us), n, s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp));
  }
};

}  // namespace

std::unique_ptr<SampleWriter> MakeSampleWriter(SampleFormat format, std::FILE* out) {
  if (format == SampleFormat::Jsonl) return std::make_unique<JsonlWriter>(out);
  return std::make_unique<CsvWriter>(out);
}

}  // namespace gyrovane::cli
