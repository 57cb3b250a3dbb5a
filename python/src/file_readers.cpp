#include "python/src/file_readers.h"

#include <algorithm>
#include <array>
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
#include "control/gyrovane.h"
#include "control/protocol.h"
#include "link/text.h"
#include "sensor/capture_source.h"
#include "sensor/file_columns.h"
#include "sensor/stamper.h"
#include "sensor/tick_host.h"
#include "sensor/words.h"
#include "timing/sample_clock.h"
#include "timing/utc_time.h"

namespace gyrovane::python {

namespace {

std::runtime_error CannotRead(const std::string& path) {
  return std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
}

// The most data records a capture of `file_bytes` can hold: every one is 29 characters. The
// room is reserved at once and only what is written to becomes resident.
std::size_t MostRecords(std::uintmax_t file_bytes) {
  return static_cast<std::size_t>(file_bytes / records::kDataLength + 1);
}

// The records of consecutive reads that hold data records and nothing else, each read decoded as
// the control decodes what one tick took: the part of a record that a read cut off waits for the
// next. Rows go to `rows` from `count` on, counted until `limit` (0: no limit), as the replay's
// data handler counts them.
class DataRun {
 public:
  DataRun(SampleRow* rows, std::size_t count, std::uint64_t limit, std::int64_t start_us)
      : rows_(rows), count_(count), limit_(limit), start_us_(start_us) {}

  // Decodes one read recorded at `t_us`; false, with nothing counted, when it holds anything but
  // data records (an error or settings record, characters to skip), which only the control can
  // play.
  bool Read(std::string_view bytes, std::int64_t t_us) {
    const std::size_t count_before = count_;
    const std::size_t carry_before = carry_length_;
    const bool reached_before = reached_limit_;
    const double t_s = static_cast<double>(t_us - start_us_) / 1e6;
    std::size_t pos = 0;
    if (carry_length_ > 0) {
      pos = std::min(records::kDataLength - carry_length_, bytes.size());
      std::memcpy(carry_.data() + carry_length_, bytes.data(), pos);
      carry_length_ += pos;
      if (carry_length_ < records::kDataLength) return true;
      Decode(carry_.data(), t_s);
      carry_length_ = 0;
    }
    for (; bytes.size() - pos >= records::kDataLength; pos += records::kDataLength) {
      if (bytes[pos] != records::kDataType) return Undo(count_before, carry_before, reached_before);
      Decode(bytes.data() + pos, t_s);
    }
    if (pos < bytes.size()) {
      if (bytes[pos] != records::kDataType) return Undo(count_before, carry_before, reached_before);
      carry_length_ = bytes.size() - pos;
      std::memcpy(carry_.data(), bytes.data() + pos, carry_length_);
    }
    return true;
  }

  std::size_t count() const { return count_; }
  bool reached_limit() const { return reached_limit_; }
  // Characters of a data record the last read left, as the control's receive buffer holds them.
  std::uint32_t partial() const { return static_cast<std::uint32_t>(carry_length_); }
  const records::Sample& last() const { return last_; }

 private:
  void Decode(const char* record, double t_s) {
    // The row from the decoded values themselves: read back from last_, they would wait for
    // its stores.
    const records::Sample values = records::DecodeData({record, records::kDataLength});
    last_ = values;
    if (reached_limit_) return;
    const std::uint64_t n = ++count_;
    rows_[n - 1] = RowOf(n, t_s, values);
    if (limit_ != 0 && n >= limit_) reached_limit_ = true;
  }

  // The carry's first characters are still the ones it held: only what came after them was
  // written, and the rows past the count are written again when they are counted.
  bool Undo(std::size_t count, std::size_t carry_length, bool reached_limit) {
    count_ = count;
    carry_length_ = carry_length;
    reached_limit_ = reached_limit;
    return false;
  }

  SampleRow* rows_;
  std::size_t count_;
  std::uint64_t limit_;
  std::int64_t start_us_;
  bool reached_limit_ = false;
  std::array<char, records::kDataLength> carry_{};
  std::size_t carry_length_ = 0;
  records::Sample last_{};
};

}  // namespace

namespace {

// The reads a run decoded, each as the tick that would have taken it: when it was recorded, when
// it was due, the records it completed and what it left of the next.
struct Take {
  std::int64_t t_us;
  std::int64_t due_us;
  std::uint32_t count;
  std::uint32_t partial;
};

// A capture played as `gyrovane replay` plays it (the recorded settings, the recorded host's
// sample count, the stream's end where the recording's ended), its samples stamped with the
// times the recording host read them, on the capture's time line, as the replay stamps them.
// The capture is read as it plays, so a long one is never held in memory beside its samples.
class CaptureReplay {
 public:
  CaptureReplay(const std::string& path, std::unique_ptr<capture::CaptureReader> reader,
                SampleRow* rows)
      : path_(path),
        link_(std::move(reader), clock_),
        host_(clock_),
        control_(host_, link_),
        rows_(rows) {
    out_.serial = link_.Serial();
    out_.simulated = link_.simulated();
    out_.source = link_.source();
    limit_ = link_.StopCount().value_or(0);
    host_.Attach(control_);
    Hook();
    control_.Initialize();
    control_.InitProperties();
  }

  CaptureSamples Run(bool decode_directly) {
    OpenAndStart();
    while (!stopping_ && !lost_ && !link_.AtStop()) {
      if (decode_directly && ticks_before_next_try_ == 0 && DecodeRun()) continue;
      if (ticks_before_next_try_ > 0) --ticks_before_next_try_;
      host_.ProcessPendingMessages();
    }
    return Finish();
  }

 private:
  // Reads looked at for one that ends with a whole record (at the line rate one in 29 does), and
  // the reads handed on at once: what is looked at is held in memory.
  static constexpr std::size_t kMostAhead = 4096;
  static constexpr std::size_t kRunReads = 64;

  void Hook() {
    host_.on_message = [this](std::u16string_view text) {
      out_.notices.push_back(link::ToUtf8(text));
    };
    host_.on_error = [this](std::int32_t number) { OnError(number); };
    host_.on_data = [this] { OnSample(); };
    // Each tick's records are one read, as they were live.
    host_.after_tick = [this] {
      last_tick_us_ = clock_.NowUs();
      if (out_.count == reported_) return;
      Stamp(link_.LastReadTimeUs(), static_cast<std::uint32_t>(out_.count - reported_),
            records::PartialDataBytes(control_.PendingReceive()));
    };
  }

  void OnError(std::int32_t number) {
    if (number == 0) return;
    if (control_.phase() == Phase::AwaitingReset && !lost_) {
      lost_ = true;
      out_.notices.push_back(sensor::ErrorInWords(number) + "; the recorded stream ended after " +
                             std::to_string(out_.count) + " samples");
      return;
    }
    out_.notices.push_back(sensor::ErrorInWords(number));
  }

  void OnSample() {
    if (stopping_ || control_.phase() != Phase::Streaming) return;
    const double t_s = static_cast<double>(link_.LastReadTimeUs() - start_us_) / 1e6;
    const std::uint64_t n = ++out_.count;
    rows_[n - 1] = RowOf(n, t_s, control_.LatestSample());
    if (limit_ != 0 && n >= limit_) stopping_ = true;
  }

  void OpenAndStart() {
    if (control_.INSOpen(link::FromUtf8(out_.serial)) != 0) {
      std::string line = path_ + ": the recorded sensor did not open in the replay";
      for (const std::string& n : out_.notices) line += "; " + n;
      throw std::invalid_argument(line);
    }
    sensor::ApplySettings(control_, sensor::RecordedRequestOf(link_));
    stamper_.Start(control_.INSInterleave());
    if (control_.INSStart() != VariantResult(0)) {
      throw std::invalid_argument(path_ + ": the replayed stream did not start");
    }
    start_us_ = link_.StartTimeUs().value_or(0);
  }

  // `count` more rows came in one read recorded at `t_us`: the stamps now certain go to their
  // rows, and their gaps to the result.
  void Stamp(std::int64_t t_us, std::uint32_t count, std::uint32_t partial) {
    stamper_.Arrived(t_us, count, partial, stamps_);
    reported_ += count;
    TakeStamps();
  }

  void TakeStamps() {
    // In locals: a store into a row could otherwise be into this object.
    SampleRow* const rows = rows_;
    const auto start_us = start_us_;
    const std::size_t n = std::min(stamps_.size(), reported_ - timed_);
    const sensor::Stamp* stamps = stamps_.data();
    std::size_t timed = timed_;
    for (std::size_t i = 0; i < n; ++i) {
      const sensor::Stamp& t = stamps[i];
      SampleRow& row = rows[timed++];
      row.sample = t.number;
      row.time_s = static_cast<double>(t.time_us - start_us) / 1e6;
      if (t.missing > 0) out_.gaps.push_back(sensor::Gap{t.number, t.missing, t.time_us});
    }
    timed_ = timed;
    stamps_.clear();
  }

  // Reads of data records alone, decoded here as the control would decode them a tick at a
  // time, from a moment just after a tick that took a whole read (nothing of a record waits in
  // the control, its silence count is full) to the end of a later read that also left nothing of
  // a record. The host's timer then runs the ticks those reads would have had without the
  // control, each read taken on the first tick at which it is due and after the tick that took
  // the one before, as the replay hands out one recorded read a call; the control is left as that
  // last read's tick would have left it, and plays whatever else comes. False when the control
  // must play what comes next.
  bool DecodeRun() {
    const std::int64_t now = clock_.NowUs();
    if (now != last_tick_us_ || !link_.BetweenReads()) return false;
    const std::int32_t quiet_ticks = control_.QuietTicksAfterCleanRead();
    if (quiet_ticks == 0) return false;
    const Kept kept = LookAhead(now, quiet_ticks);
    if (kept.reads == 0) {
      // The control plays what was looked at before the next try.
      ticks_before_next_try_ = takes_.size() + 1;
      return false;
    }
    PassTheirTicks(kept.takes);
    if (limit_ != 0 && out_.count >= limit_) stopping_ = true;
    out_.reads_decoded_directly += kept.reads;
    link_.TakeReads(kept.reads);
    control_.AfterDecodedReads(kept.most_queued, kept.last);
    return true;
  }

  // The reads a run keeps: up to the last one that left nothing of a record.
  struct Kept {
    std::size_t reads = 0;
    std::size_t takes = 0;
    std::int32_t most_queued = 0;
    records::Sample last{};
  };

  // Decodes the upcoming reads into the rows while they hold data records alone and come before
  // the stream would count as silent; what is kept ends with a read that left nothing of a record.
  Kept LookAhead(std::int64_t now, std::int32_t quiet_ticks) {
    DataRun run(rows_, out_.count, limit_, start_us_);
    takes_.clear();
    std::int64_t due_before_us = now;
    std::int32_t most_queued = 0;
    Kept kept;
    const auto keep = [&](std::size_t reads) {
      kept = {reads, takes_.size(), most_queued, run.last()};
    };
    for (std::size_t i = 0; i - kept.reads < kMostAhead; ++i) {
      const capture::CaptureEvent* e = link_.Upcoming(i);
      if (e == nullptr) {
        // The replay ends once the last read is taken, whatever it left.
        if (i > 0) keep(i);
        break;
      }
      if (e->kind != capture::CaptureEvent::Kind::Read || e->bytes.empty() ||
          e->bytes.size() > pump::kReadBufferSize ||
          run.partial() + e->bytes.size() > pump::kOverflowThreshold) {
        break;
      }
      // Each tick falls within half a period of its place on the timer's grid, so between the
      // ticks that take two reads due d apart come at most d / period + 2 ticks that find
      // nothing.
      const std::int64_t due_us = link_.DueUs(e->t_us);
      if ((due_us - due_before_us) / pump::kTickUs + 2 >= quiet_ticks) break;
      const std::size_t before = run.count();
      if (!run.Read(e->bytes, e->t_us)) break;
      due_before_us = due_us;
      most_queued = std::max(most_queued, static_cast<std::int32_t>(e->bytes.size()));
      takes_.push_back(
          {e->t_us, due_us, static_cast<std::uint32_t>(run.count() - before), run.partial()});
      if (run.partial() == 0 || run.reached_limit()) keep(i + 1);
      if (run.reached_limit() || (kept.reads == i + 1 && kept.reads >= kRunReads)) break;
    }
    return kept;
  }

  // The ticks the first `count` takes would have had, each followed by what its handler did.
  void PassTheirTicks(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      do {
        host_.PassTick();
      } while (clock_.NowUs() < takes_[k].due_us);
      if (takes_[k].count == 0) continue;
      out_.count += takes_[k].count;
      Stamp(takes_[k].t_us, takes_[k].count, takes_[k].partial);
    }
    last_tick_us_ = clock_.NowUs();
  }

  CaptureSamples Finish() {
    // The samples are all taken; the recorded close need not be played.
    stamper_.Flush(stamps_);
    TakeStamps();
    if (!link_.ReadError().empty()) throw std::invalid_argument(path_ + ": " + link_.ReadError());
    if (link_.Torn()) {
      out_.notices.push_back("the last line of " + path_ +
                             " is cut short; the replay ended before it");
    }
    return std::move(out_);
  }

  std::string path_;
  VirtualClock clock_;
  capture::ReplayLink link_;
  sensor::TickHost host_;
  Gyrovane control_;
  SampleRow* rows_;
  CaptureSamples out_;
  std::uint64_t limit_ = 0;
  bool stopping_ = false;
  bool lost_ = false;
  std::int64_t start_us_ = 0;
  sensor::Stamper stamper_;
  std::vector<sensor::Stamp> stamps_;
  std::size_t reported_ = 0;        // rows reported to the stamper
  std::size_t timed_ = 0;           // rows with their stamps
  std::int64_t last_tick_us_ = -1;  // when the control last ran a tick, or a run played one
  std::vector<Take> takes_;
  std::size_t ticks_before_next_try_ = 0;
};

}  // namespace

CaptureSamples ReadCaptureSamples(const std::string& path, RowSink& sink, bool decode_directly) {
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) throw CannotRead(path);
  std::error_code size_error;
  const std::uintmax_t file_bytes = std::filesystem::file_size(path, size_error);
  if (size_error) {
    throw std::runtime_error("cannot read " + path + ": " + size_error.message());
  }
  auto reader = std::make_unique<capture::CaptureReader>(std::move(in));
  if (!reader->error().empty()) throw std::invalid_argument(path + ": " + reader->error());
  SampleRow* rows = sink.Reserve(MostRecords(file_bytes));
  return CaptureReplay(path, std::move(reader), rows).Run(decode_directly);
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

namespace {

// The lines of the JSON lines a stream writes, as `gyrovane plot` tells them apart.
constexpr std::string_view kJsonHeader = "{\"header\":";
constexpr std::string_view kJsonGap = "{\"gap\":";

using sensor::JsonLineValue;

template <typename T>
bool ParseWhole(std::string_view text, T* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The text up to the next ',' of `rest`, which then starts after it.
bool NextField(std::string_view& rest, std::string_view* field) {
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  *field = rest.substr(0, comma);
  rest.remove_prefix(comma + 1);
  return true;
}

// Whether the file's last line has no end: the writer was stopped in the middle of it.
bool EndsInsideALine(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) return false;
  in.seekg(-1, std::ios::end);
  char last = '\n';
  return in.get(last) && last != '\n';
}

// The text files of `gyrovane stream`: the CSV (times in seconds, in UTC with --time utc, or the
// host's time alone from older versions) and the JSON lines, read as `gyrovane plot` reads them:
// a last line cut short is left out, a bad line before it is an error naming it.
class SampleTextReader {
 public:
  SampleTextReader(const std::string& path, RowSink& sink)
      : path_(path), sink_(sink), lines_(path), torn_(EndsInsideALine(path)) {}

  TextSamples Read() {
    std::string_view line;
    const bool any = lines_.Next(&line);
    const bool json = any && !line.empty() && line.front() == '{';
    bool last_was_row = false;
    for (bool more = any; more; more = lines_.Next(&line)) {
      ++number_;
      last_was_row = false;
      if (!(json ? JsonLine(line, &last_was_row) : CsvLine(line, &last_was_row))) break;
    }
    if (!json && !columns_) {
      // Only # lines, or nothing: the header never came (a file cut short in it is no better).
      Fail(std::to_string(out_.torn ? number_ : number_ + 1) + " is not the header " +
           std::string(sensor::kCsvHeader));
    }
    // The line cut short is left out whatever it held: a sample, or a gap's or header's object.
    if (torn_) {
      out_.torn = true;
      if (last_was_row) Drop();
    }
    out_.count = count_;
    return std::move(out_);
  }

 private:
  enum class Times { Seconds, Utc, HostTime };

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::invalid_argument(path_ + ": line " + what);
  }

  // A line that does not parse: the end of the file when it is the last one and cut short
  // (false), otherwise an error.
  bool Unparsable(const std::string& what) {
    std::string_view next;
    if (torn_ && !lines_.Next(&next)) {
      out_.torn = true;
      return false;
    }
    Fail(std::to_string(number_) + " " + what);
  }

  bool CsvLine(std::string_view line, bool* row) {
    if (!columns_) {
      if (!line.empty() && line.front() == '#') {
        constexpr std::string_view kUtcStart = "# utc_start: ";
        if (line.substr(0, kUtcStart.size()) == kUtcStart) {
          utc_origin_us_ = timing::ParseUtc(line.substr(kUtcStart.size()));
        }
        return true;
      }
      // A sensor profile's physical columns may follow the counts': the counts are read, the
      // rest of each row is left.
      const auto header = [&](std::string_view names) {
        if (line.substr(0, names.size()) != names) return false;
        if (line.size() == names.size()) return true;
        physical_columns_ = line[names.size()] == ',';
        return physical_columns_;
      };
      if (header(sensor::kCsvHeader)) {
        columns_ = Times::Seconds;
      } else if (header(sensor::kCsvUtcHeader)) {
        columns_ = Times::Utc;
      } else if (line == sensor::kCsvHostTimeHeader) {
        columns_ = Times::HostTime;
      } else {
        return Unparsable("is not the header " + std::string(sensor::kCsvHeader));
      }
      return true;
    }
    if (line.empty() || line.front() == '#') return true;
    // Fields are parsed into aligned locals: the row is packed.
    double t_s = 0;
    double arrival_s = 0;
    std::uint64_t sample = 0;
    std::int16_t values[7] = {};
    std::string_view rest = line;
    bool ok = false;
    switch (*columns_) {
      case Times::Seconds:
        ok = ParseField(rest, &t_s, false) && ParseField(rest, &arrival_s, false);
        break;
      case Times::HostTime:
        ok = ParseField(rest, &t_s, false);
        arrival_s = t_s;
        break;
      case Times::Utc: {
        std::string_view t, a;
        ok = NextField(rest, &t) && NextField(rest, &a) && Utc(t, &t_s) && Utc(a, &arrival_s);
        break;
      }
    }
    ok = ok && ParseField(rest, &sample, false);
    for (int i = 0; ok && i < 7; ++i) {
      ok = ParseField(rest, &values[i], i == 6 && !physical_columns_);
    }
    if (!ok) {
      const char* times = *columns_ == Times::Seconds    ? "seconds,seconds"
                          : *columns_ == Times::HostTime ? "seconds"
                                                         : "UTC time,UTC time";
      return Unparsable(std::string("is not a sample row (") + times + ",sample,7 whole numbers)");
    }
    Add(sample, t_s, arrival_s, values);
    *row = true;
    return true;
  }

  bool JsonLine(std::string_view line, bool* row) {
    if (line.empty() || line.substr(0, kJsonGap.size()) == kJsonGap) return true;
    if (line.substr(0, kJsonHeader.size()) == kJsonHeader) {
      utc_origin_us_ = timing::ParseUtc(JsonLineValue(line, "\"utc_start\":"));
      return true;
    }
    static constexpr std::array<std::string_view, 7> kValues = {
        "\"GYROX\":",  "\"GYROY\":",  "\"GYROZ\":", "\"ACCELX\":",
        "\"ACCELY\":", "\"ACCELZ\":", "\"TEMP\":"};
    double t_s = 0;
    double arrival_s = 0;
    std::uint64_t sample = 0;
    std::int16_t values[7] = {};
    bool ok = line.front() == '{' && line.back() == '}';
    if (const std::string_view utc = JsonLineValue(line, "\"time_utc\":"); ok && !utc.empty()) {
      ok = Utc(utc, &t_s) && Utc(JsonLineValue(line, "\"arrival_utc\":"), &arrival_s);
    } else if (const std::string_view s = JsonLineValue(line, "\"time_s\":"); ok && !s.empty()) {
      ok = ParseWhole(s, &t_s) && ParseWhole(JsonLineValue(line, "\"arrival_s\":"), &arrival_s);
    } else if (ok) {
      ok = ParseWhole(JsonLineValue(line, "\"host_time_s\":"), &t_s);
      arrival_s = t_s;
    }
    ok = ok && ParseWhole(JsonLineValue(line, "\"sample\":"), &sample);
    for (std::size_t i = 0; ok && i < kValues.size(); ++i) {
      ok = ParseWhole(JsonLineValue(line, kValues[i]), &values[i]);
    }
    if (!ok) {
      return Unparsable(
          "is not a sample of gyrovane stream's JSON lines (its times, number and seven values)");
    }
    Add(sample, t_s, arrival_s, values);
    *row = true;
    return true;
  }

  // A UTC time as seconds since the file's utc_start, or, in a file without it, since the first
  // sample's time.
  bool Utc(std::string_view text, double* seconds) {
    const auto utc = timing::ParseUtc(text);
    if (!utc) return false;
    if (!utc_origin_us_) utc_origin_us_ = *utc;
    *seconds = static_cast<double>(*utc - *utc_origin_us_) / 1e6;
    return true;
  }

  void Add(std::uint64_t sample, double t_s, double arrival_s, const std::int16_t (&values)[7]) {
    if (count_ == room_) {
      room_ = room_ == 0 ? std::size_t{1} << 16 : room_ + room_ / 2;
      rows_ = sink_.Reserve(room_);
    }
    // The numbers jump over the records lost, as the host numbers them.
    if (count_ > 0 && sample > previous_ + 1) {
      out_.gaps.push_back({count_, sample, sample - previous_ - 1});
    }
    previous_ = sample;
    SampleRow& r = rows_[count_++];
    r.sample = sample;
    r.time_s = t_s;
    r.arrival_s = arrival_s;
    std::memcpy(r.values, values, sizeof values);
  }

  // The last row, which came from a line cut short.
  void Drop() {
    --count_;
    if (!out_.gaps.empty() && out_.gaps.back().index == count_) out_.gaps.pop_back();
  }

  const std::string& path_;
  RowSink& sink_;
  LineReader lines_;
  const bool torn_;
  std::size_t number_ = 0;
  std::optional<Times> columns_;
  bool physical_columns_ = false;
  std::optional<std::int64_t> utc_origin_us_;
  SampleRow* rows_ = nullptr;
  std::size_t room_ = 0;
  std::size_t count_ = 0;
  std::uint64_t previous_ = 0;
  TextSamples out_;
};

}  // namespace

TextSamples ReadSampleCsv(const std::string& path, RowSink& sink) {
  return SampleTextReader(path, sink).Read();
}

}  // namespace gyrovane::python
