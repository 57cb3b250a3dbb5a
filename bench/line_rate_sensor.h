// A sensor at the full line rate on the far side of a pseudo-terminal, for benchmarks of whole
// host processes: it answers "T" with its settings record unless it is mute, and once it has
// seen "S" sends data records back to back at 500,000 baud (50,000 bytes, 1,724 records a
// second) until "E". A directory of by-id style names leads to it, as udev's does to an adapter.
// Serve() does one pass; call it every millisecond or so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace gyrovane::bench {

inline constexpr char kLineRateSerial[] = "BENCH001";
inline constexpr double kLineBytesPerSecond = 50'000;  // 500,000 baud, ten bits a byte

class LineRatePtySensor {
 public:
  // A sensor of its own folder; or, given `dir`, one of several whose names share that folder
  // (which it leaves there), each with its own serial number.
  explicit LineRatePtySensor(bool answers, std::string serial = kLineRateSerial,
                             std::filesystem::path dir = {});
  ~LineRatePtySensor();
  LineRatePtySensor(const LineRatePtySensor&) = delete;
  LineRatePtySensor& operator=(const LineRatePtySensor&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t records_sent() const { return records_; }

  // One pass: take the host's commands, then send what the line has carried since the last.
  void Serve();

 private:
  void Command(char c);

  bool answers_;
  int master_ = -1, slave_keep_ = -1;
  std::filesystem::path dir_, link_;
  bool own_dir_ = false;
  bool streaming_ = false;
  double stream_start_ = 0;
  std::uint64_t queued_bytes_ = 0, records_ = 0;
  std::string out_;
};

}  // namespace gyrovane::bench
