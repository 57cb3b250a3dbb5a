// Each tick's new samples through the sample clock (timing/sample_clock.h) into numbered, timed
// samples and the gaps between them. Every host stamps its samples here, so the live stream, the
// replay of its capture and a reader of that capture give the same numbers, times and gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "control/records.h"
#include "timing/sample_clock.h"

namespace gyrovane::sensor {

// A record's place: its number from 1 at the stream's start, counting the records lost too, so
// the numbers jump after a gap; its estimated sample time and its arrival on the host's time
// line, in microseconds; and how many records were lost just before it.
struct Stamp {
  std::uint64_t number;
  std::int64_t time_us;
  std::int64_t arrival_us;
  std::uint32_t missing;
};

struct StampedSample {
  std::uint64_t number;
  std::int64_t time_us;
  std::int64_t arrival_us;
  records::Sample values;
};

// Records lost in front of sample `before`, found by the sample clock.
struct Gap {
  std::uint64_t before;
  std::uint32_t missing;
  std::int64_t time_us;  // the estimated sample time of `before`
};

// The stamps of one stream. A record's number waits until it is certain (a gap is decided, or a
// later read came early enough to rule one out), at most `max_hold_us`: a gap is then placed
// where the records were lost, and the samples after it keep their true numbers and times.
class Stamper {
 public:
  // Long enough for the sample clock to decide a loss of any length it can see.
  static constexpr std::int64_t kHoldUs = 2'000'000;

  explicit Stamper(std::int64_t max_hold_us = kHoldUs);

  // A stream starts at output rate `interleave`: numbers from 1, a line fitted afresh.
  void Start(std::int32_t interleave);
  // The output rate changed mid-stream: the line is fitted afresh, the numbers go on. Stamps
  // held back are emitted to `out` first.
  void RateChanged(std::int32_t interleave, std::vector<Stamp>& out);
  // `count` records were decoded from one read at `arrival_us`, and `partial` bytes of the next
  // one had arrived too. Appends the stamps now certain, oldest first, to `out`.
  void Arrived(std::int64_t arrival_us, std::uint32_t count, std::uint32_t partial,
               std::vector<Stamp>& out);
  // The stream's end: emits every stamp held back.
  void Flush(std::vector<Stamp>& out);
  // Records reported and not yet stamped.
  std::size_t held() const { return clock_.held(); }
  const timing::SampleClock& clock() const { return clock_; }

 private:
  void Convert(std::size_t from, std::vector<Stamp>& out);

  timing::SampleClockOptions options_;
  timing::SampleClock clock_;
  std::vector<timing::SampleTime> times_;
};

// The samples of one stream, as a tick host's control decodes them: each added as it is
// decoded, and stamped once the tick's read is reported.
class SampleStamper {
 public:
  explicit SampleStamper(std::int64_t max_hold_us = Stamper::kHoldUs) : stamper_(max_hold_us) {}

  void Start(std::int32_t interleave);
  void RateChanged(std::int32_t interleave, std::vector<StampedSample>& out,
                   std::vector<Gap>& gaps);
  // A sample the control decoded in this tick.
  void Add(const records::Sample& values) {
    untimed_.push_back(values);
    ++unreported_;
  }
  // The samples added since the last call came in one read at `arrival_us`, with `partial`
  // bytes of the next record. Appends the samples now stamped to `out` and the gaps in front of
  // them to `gaps`.
  void Arrived(std::int64_t arrival_us, std::uint32_t partial, std::vector<StampedSample>& out,
               std::vector<Gap>& gaps);
  void Flush(std::vector<StampedSample>& out, std::vector<Gap>& gaps);
  // Samples added and not yet stamped.
  std::size_t held() const { return untimed_.size() - head_; }
  // Samples added and not yet reported by Arrived.
  std::size_t unreported() const { return unreported_; }
  // The arrival of the oldest sample held back, or -1.
  std::int64_t oldest_held_arrival_us() const {
    return head_ < arrivals_.size() ? arrivals_[head_] : -1;
  }

 private:
  void Pair(std::vector<StampedSample>& out, std::vector<Gap>& gaps);

  Stamper stamper_;
  // The samples added and not yet stamped, untimed_[head_] on, and the arrival of each reported
  // read's samples among them (arrivals_[head_] on): vectors read from a moving head keep their
  // storage from one tick to the next, where a deque would take and give back memory as it
  // goes, and their stamped front is dropped in one step once it outgrows the rest.
  std::vector<records::Sample> untimed_;
  std::vector<std::int64_t> arrivals_;
  std::size_t head_ = 0;
  std::size_t unreported_ = 0;
  std::vector<Stamp> stamps_;
};

}  // namespace gyrovane::sensor
