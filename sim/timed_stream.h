// A stream from the simulated sensor through the control, on a virtual clock, with the hosts' own
// 10 ms tick timer, each tick running late by a random amount as on a busy machine: every read
// the pump made,
// with its time and the true sample time of each record it decoded. What sample-time estimates
// are measured against, in the tests and the benchmark.
#pragma once

#include <cstdint>
#include <vector>

namespace gyrovane::sim {

// Something that happens to the stream `at_us` after it started.
struct StreamEvent {
  enum class Kind {
    Stall,    // the host runs no tick for `arg` us
    Silence,  // the sensor produces no record for `arg` us
    Drop,     // the next `arg` records are lost on the line
    Rate,     // the host switches the output rate to setting `arg`
  };
  std::int64_t at_us;
  Kind kind;
  std::int64_t arg;
};

struct TimedStreamOptions {
  int interleave = 0;  // I500
  double skew_ppm = 0;
  std::int64_t usb_latency_us = 16'000;  // 0: no USB batching
  std::uint32_t usb_transfer_bytes = 4096;
  std::int64_t tick_late_us = 1'000;  // each tick runs up to this late, uniformly
  std::uint32_t queue_limit_bytes = 0;
  std::int64_t duration_us = 30'000'000;
  std::uint64_t seed = 1;
  std::vector<StreamEvent> events;
};

struct TimedRecord {
  std::int64_t sampled_ns;  // when the sensor took it
  std::uint64_t slot;       // its place in the sensor's schedule
};

struct TimedRead {
  std::int64_t arrival_us;  // the tick's time
  int interleave;           // the output rate the host had set by then
  std::vector<TimedRecord> records;
  std::uint32_t partial_bytes;  // of the next data record, waiting in the receive buffer
};

// Streams for `duration_us` after the start; the reads that brought bytes of data records.
std::vector<TimedRead> RunTimedStream(const TimedStreamOptions& options);

}  // namespace gyrovane::sim
