#include "python/src/file_readers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "capture/capture_file.h"
#include "capture/replay_link.h"
#include "cli/sample_writer.h"
#include "cli/words.h"
#include "control/gyrovane.h"
#include "control/protocol.h"
#include "link/text.h"
#include "python/src/thread_host.h"
#include "timing/sample_clock.h"

namespace gyrovane::python {

namespace {

// A file is read whole, so the estimator may hold records back until their numbers are certain:
// a gap is then placed where it happened rather than where it was found.
constexpr std::int64_t kCaptureHoldUs = 2'000'000;

std::runtime_error CannotRead(const std::string& path) {
  return std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
}

// The most data records a capture of `file_bytes` can hold: every one is 29 characters. The
// room is reserved at once and only what is written to becomes resident.
std::size_t MostRecords(std::uintmax_t file_bytes) {
  return static_cast<std::size_t>(file_bytes / records::kDataLength + 1);
}

}  // namespace

CaptureSamples ReadCaptureSamples(const std::string& path, RowSink& sink) {
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) throw CannotRead(path);
  std::error_code size_error;
  const std::uintmax_t file_bytes = std::filesystem::file_size(path, size_error);
  if (size_error) {
    throw std::runtime_error("cannot read " + path + ": " + size_error.message());
  }
  auto reader = std::make_unique<capture::CaptureReader>(std::move(in));
  if (!reader->error().empty()) throw std::invalid_argument(path + ": " + reader->error());

  // The replay runs as `gyrovane replay` runs it: the recorded settings, the recorded host's
  // sample count, the stream's end where the recording's ended. The capture is read as it
  // plays, so a long one is never held in memory beside its samples.
  VirtualClock clock;
  capture::ReplayLink link(std::move(reader), clock);
  CaptureSamples out;
  out.serial = link.Serial();
  out.simulated = link.simulated();
  out.source = link.source();
  SampleRow* rows = sink.Reserve(MostRecords(file_bytes));
  ThreadHost host(clock);
  Gyrovane control(host, link);
  host.Attach(control);

  bool stopping = false;
  bool lost = false;
  std::int64_t start_us = 0;
  std::uint64_t limit = link.StopCount().value_or(0);
  timing::SampleClockOptions clock_options;
  clock_options.max_hold_us = kCaptureHoldUs;
  timing::SampleClock sample_clock(clock_options);
  std::vector<timing::SampleTime> times;
  std::size_t reported = 0;  // rows reported to the estimator
  std::size_t timed = 0;     // rows with an estimate
  const auto take_times = [&] {
    for (const timing::SampleTime& t : times) {
      if (timed == reported) break;
      SampleRow& row = rows[timed++];
      row.sample = t.number + 1;  // counting the records lost: after a gap the numbers jump
      row.time_s = static_cast<double>(t.time_us - start_us) / 1e6;
      if (t.missing > 0) out.gaps.push_back(Gap{row.sample, t.missing});
    }
    times.clear();
  };
  host.on_message = [&](std::u16string_view text) { out.notices.push_back(link::ToUtf8(text)); };
  host.on_error = [&](std::int32_t number) {
    if (number == 0) return;
    if (control.phase() == Phase::AwaitingReset && !lost) {
      lost = true;
      out.notices.push_back("error " + cli::ErrorInWords(number) +
                            "; the recorded stream ended after " + std::to_string(out.count) +
                            " samples");
      return;
    }
    out.notices.push_back("error " + cli::ErrorInWords(number));
  };
  // Samples are stamped with the times the recording host read them, on the capture's time line,
  // as `gyrovane replay` stamps them.
  host.on_data = [&] {
    if (stopping || control.phase() != Phase::Streaming) return;
    const double t_s = static_cast<double>(link.LastReadTimeUs() - start_us) / 1e6;
    const std::uint64_t n = ++out.count;
    rows[n - 1] = SampleRow{
        n,
        t_s,
        t_s,
        {static_cast<std::int16_t>(control.GYROX), static_cast<std::int16_t>(control.GYROY),
         static_cast<std::int16_t>(control.GYROZ), static_cast<std::int16_t>(control.ACCELX),
         static_cast<std::int16_t>(control.ACCELY), static_cast<std::int16_t>(control.ACCELZ),
         static_cast<std::int16_t>(control.TEMP)}};
    if (limit != 0 && n >= limit) stopping = true;
  };
  control.Initialize();
  control.InitProperties();

  if (control.INSOpen(link::FromUtf8(out.serial)) != 0) {
    std::string line = path + ": the recorded sensor did not open in the replay";
    for (const std::string& n : out.notices) line += "; " + n;
    throw std::invalid_argument(line);
  }
  for (const std::string& command : link.SettingCommands()) {
    const protocol::Setting* setting = protocol::SettingOf(command[0]);
    const std::int32_t value = command[1] - '0';
    if (setting == &protocol::kGain) control.setINSGain(value);
    if (setting == &protocol::kFilter) control.setINSFilter(value);
    if (setting == &protocol::kRate) control.setINSInterleave(value);
  }
  sample_clock.Start(timing::SampleClock::NominalPeriodUs(control.INSInterleave()), times);
  // Each tick's records are one read, as they were live.
  host.after_tick = [&] {
    if (out.count == reported) return;
    const std::uint32_t partial = records::PartialDataBytes(control.PendingReceive());
    sample_clock.Arrived(link.LastReadTimeUs(), static_cast<std::uint32_t>(out.count - reported),
                         partial, times);
    reported = out.count;
    take_times();
  };
  if (control.INSStart() != VariantResult(0)) {
    throw std::invalid_argument(path + ": the replayed stream did not start");
  }
  start_us = link.StartTimeUs().value_or(0);
  while (!stopping && !lost && !link.AtStop()) host.ProcessPendingMessages();
  // The samples are all taken; the recorded close need not be played.
  sample_clock.Flush(times);
  take_times();
  if (!link.ReadError().empty()) throw std::invalid_argument(path + ": " + link.ReadError());
  if (link.Torn()) {
    out.notices.push_back("the last line of " + path + " is cut short; the replay ended before it");
  }
  return out;
}

namespace {

// Reads a file in large pieces and hands out whole lines.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) throw CannotRead(path);
  }
  ~LineReader() { std::fclose(file_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its end, or false at the end of the file.
  bool Next(std::string_view* line) {
    for (;;) {
      const std::size_t live = end_ - pos_;
      const char* nl = static_cast<const char*>(std::memchr(buffer_.data() + pos_, '\n', live));
      if (nl != nullptr) {
        *line = std::string_view(buffer_.data() + pos_, nl - (buffer_.data() + pos_));
        pos_ = static_cast<std::size_t>(nl - buffer_.data()) + 1;
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        return true;
      }
      if (eof_) {
        if (live == 0) return false;
        *line = std::string_view(buffer_.data() + pos_, live);
        pos_ = end_;
        return true;
      }
      std::memmove(buffer_.data(), buffer_.data() + pos_, live);
      end_ = live;
      pos_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
      if (got == 0) {
        if (std::ferror(file_)) throw std::runtime_error("cannot read the file");
        eof_ = true;
      }
      end_ += got;
    }
  }

 private:
  std::FILE* file_;
  std::string buffer_ = std::string(1 << 20, '\0');
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

template <typename T>
bool ParseField(std::string_view& rest, T* value, bool last) {
  const char* begin = rest.data();
  const char* end = begin + rest.size();
  const auto [stop, ec] = std::from_chars(begin, end, *value);
  if (ec != std::errc() || stop == begin) return false;
  if (last) {
    if (stop != end) return false;
  } else {
    if (stop == end || *stop != ',') return false;
  }
  rest.remove_prefix(static_cast<std::size_t>(stop - begin) + (last ? 0 : 1));
  return true;
}

}  // namespace

std::size_t ReadSampleCsv(const std::string& path, RowSink& sink) {
  LineReader reader(path);
  std::string_view line;
  std::size_t line_number = 0;
  // The # lines of metadata come before the column names.
  bool more = false;
  while ((more = reader.Next(&line)) && !line.empty() && line.front() == '#') ++line_number;
  ++line_number;
  if (more && line == cli::kCsvUtcHeader) {
    throw std::invalid_argument(path + ": line " + std::to_string(line_number) +
                                ": its times are UTC (gyrovane stream --time utc); read_csv takes "
                                "the seconds of the default --time seconds");
  }
  // Files from before the sample times have the host's time only.
  const bool host_time_only = more && line == cli::kCsvHostTimeHeader;
  if (!more || (line != cli::kCsvHeader && !host_time_only)) {
    throw std::invalid_argument(path + ": line " + std::to_string(line_number) +
                                " is not the header " + std::string(cli::kCsvHeader));
  }
  std::size_t count = 0;
  std::size_t room = 1 << 16;
  SampleRow* rows = sink.Reserve(room);
  while (reader.Next(&line)) {
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    if (count == room) {
      room += room / 2;
      rows = sink.Reserve(room);
    }
    // Fields are parsed into aligned locals: the row is packed.
    double t_s = 0;
    double arrival_s = 0;
    std::uint64_t sample = 0;
    std::int16_t values[7] = {};
    std::string_view rest = line;
    bool ok = ParseField(rest, &t_s, false);
    if (host_time_only) {
      arrival_s = t_s;
    } else {
      ok = ok && ParseField(rest, &arrival_s, false);
    }
    ok = ok && ParseField(rest, &sample, false);
    for (int i = 0; ok && i < 7; ++i) ok = ParseField(rest, &values[i], i == 6);
    if (!ok) {
      throw std::invalid_argument(
          path + ": line " + std::to_string(line_number) + " is not a sample row (" +
          (host_time_only ? "seconds" : "seconds,seconds") + ",sample,7 whole numbers)");
    }
    SampleRow& r = rows[count];
    r.sample = sample;
    r.time_s = t_s;
    r.arrival_s = arrival_s;
    std::memcpy(r.values, values, sizeof values);
    ++count;
  }
  return count;
}

}  // namespace gyrovane::python
