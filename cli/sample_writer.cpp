#include "cli/sample_writer.h"

#include <fmt/format.h>

namespace gyrovane::cli {

namespace {

// Milliseconds are what the host's clock resolves; more digits would only show noise.
std::string Seconds(std::int64_t us) {
  const std::int64_t ms = us / 1000;
  return fmt::format("{}{}.{:03}", ms < 0 ? "-" : "", (ms < 0 ? -ms : ms) / 1000,
                     (ms < 0 ? -ms : ms) % 1000);
}

class CsvWriter final : public SampleWriter {
 public:
  explicit CsvWriter(std::FILE* out) : out_(out) { fmt::print(out_, "{}\n", kCsvHeader); }
  void Row(std::int64_t t_us, std::uint64_t n, const records::Sample& s) override {
    fmt::print(out_, "{},{},{},{},{},{},{},{},{}\n", Seconds(t_us), n, s.gyro_x, s.gyro_y, s.gyro_z,
               s.accel_x, s.accel_y, s.accel_z, s.temp);
  }

  void Flush() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

class JsonlWriter final : public SampleWriter {
 public:
  explicit JsonlWriter(std::FILE* out) : out_(out) {}
  void Row(std::int64_t t_us, std::uint64_t n, const records::Sample& s) override {
    fmt::print(out_,
               "{{\"host_time_s\":{},\"sample\":{},\"GYROX\":{},\"GYROY\":{},\"GYROZ\":{},"
               "\"ACCELX\":{},\"ACCELY\":{},\"ACCELZ\":{},\"TEMP\":{}}}\n",
               Seconds(t_us), n, s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z,
               s.temp);
  }

  void Flush() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeSampleWriter(SampleFormat format, std::FILE* out) {
  if (format == SampleFormat::Jsonl) return std::make_unique<JsonlWriter>(out);
  return std::make_unique<CsvWriter>(out);
}

}  // namespace gyrovane::cli
