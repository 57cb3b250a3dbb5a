// Pauses in the arrivals of a stream's samples. Samples reach the host in batches, one a 10 ms
// tick, and the USB chip holds bytes back for up to its 16 ms latency timer; a pause longer than
// one period of the output rate plus that batching is one the sensor's stream itself had.
#pragma once

#include <cstdint>
#include <optional>

#include "python/src/sample_row.h"

namespace gyrovane::python {

class ArrivalGaps {
 public:
  // The batching a healthy stream shows: the host's tick, the chip's timer, and room for a
  // late wake-up of a busy machine.
  static constexpr std::int64_t kBatchingUs = 50'000;

  // A new stream at `records_per_second` (0 when the rate is not known: every pause longer
  // than the batching counts).
  void Start(int records_per_second) {
    period_us_ = records_per_second > 0 ? 1'000'000 / records_per_second : 0;
    last_us_.reset();
  }

  // The sample numbered `sample` arrived at `arrival_us`: the gap in front of it, if any.
  std::optional<Gap> Arrived(std::uint64_t sample, std::int64_t arrival_us) {
    std::optional<Gap> gap;
    if (last_us_ && arrival_us - *last_us_ > period_us_ + kBatchingUs) {
      gap = Gap{sample, static_cast<double>(arrival_us - *last_us_) / 1e6};
    }
    last_us_ = arrival_us;
    return gap;
  }

 private:
  std::int64_t period_us_ = 0;
  std::optional<std::int64_t> last_us_;
};

}  // namespace gyrovane::python
