/*
 * Gives decoded samples their numbers, times and gaps. Stamper feeds read arrivals to the sample
 * clock and converts what it settles; SampleStamper queues the samples and pairs them with those
 * stamps in order. A stream runs Start, then Add for its samples and Arrived for their read, and
 * Flush at the end.
 */
#include "sensor/stamper.h"

namespace gyrovane::sensor {

namespace {
timing::SampleClockOptions HoldOf(std::int64_t max_hold_us) {
  timing::SampleClockOptions o;
  o.max_hold_us = max_hold_us;
  return o;
}
}  // namespace

Stamper::Stamper(std::int64_t max_hold_us) : options_(HoldOf(max_hold_us)), clock_(options_) {}

void Stamper::Start(std::int32_t interleave) {
  // A stream of its own numbers and its own line: the estimates of an earlier stream, maybe at
  // another rate, say nothing of this one's.
  clock_ = timing::SampleClock(options_);
  times_.clear();
  clock_.Start(timing::SampleClock::NominalPeriodUs(interleave), times_);
}

// Unlike Start, this keeps the same clock object, which is what lets the numbers run on.
void Stamper::RateChanged(std::int32_t interleave, std::vector<Stamp>& out) {
  clock_.Start(timing::SampleClock::NominalPeriodUs(interleave), times_);
  Convert(0, out);
}

void Stamper::Arrived(std::int64_t arrival_us, std::uint32_t count, std::uint32_t partial,
                      std::vector<Stamp>& out) {
  clock_.Arrived(arrival_us, count, partial, times_);
  Convert(0, out);
}

void Stamper::Flush(std::vector<Stamp>& out) {
  clock_.Flush(times_);
  Convert(0, out);
}

void Stamper::Convert(std::size_t from, std::vector<Stamp>& out) {
  // Through a pointer of its own: a store into `out` could otherwise be into times_.
  const timing::SampleTime* times = times_.data();
  const std::size_t n = times_.size();
  for (std::size_t i = from; i < n; ++i) {
    const timing::SampleTime& t = times[i];
    // The clock counts from 0; people and files count samples from 1.
    out.push_back({t.number + 1, t.time_us, t.arrival_us, t.missing});
  }
  // Without this the next call would emit the same stamps again.
  times_.clear();
}

// Drops samples still held from an earlier stream; Flush first to keep them.
void SampleStamper::Start(std::int32_t interleave) {
  stamper_.Start(interleave);
  untimed_.clear();
  arrivals_.clear();
  head_ = 0;
  unreported_ = 0;
  stamps_.clear();
}

void SampleStamper::RateChanged(std::int32_t interleave, std::vector<StampedSample>& out,
                                std::vector<Gap>& gaps) {
  stamper_.RateChanged(interleave, stamps_);
  Pair(out, gaps);
}

void SampleStamper::Arrived(std::int64_t arrival_us, std::uint32_t partial,
                            std::vector<StampedSample>& out, std::vector<Gap>& gaps) {
  if (unreported_ == 0) return;
  // Brings arrivals_ level with untimed_, so one index, head_, serves both.
  arrivals_.insert(arrivals_.end(), unreported_, arrival_us);
  stamper_.Arrived(arrival_us, static_cast<std::uint32_t>(unreported_), partial, stamps_);
  unreported_ = 0;
  Pair(out, gaps);
}

// Samples added but not yet reported through Arrived get no stamp here.
void SampleStamper::Flush(std::vector<StampedSample>& out, std::vector<Gap>& gaps) {
  stamper_.Flush(stamps_);
  Pair(out, gaps);
}

void SampleStamper::Pair(std::vector<StampedSample>& out, std::vector<Gap>& gaps) {
  for (const Stamp& s : stamps_) {
    if (head_ == untimed_.size()) break;
    // Lost records have no stamp of their own: if three vanish after sample 10, the next stamp is
    // 14 with missing 3.
    if (s.missing > 0) gaps.push_back({s.number, s.missing, s.time_us});
    out.push_back({s.number, s.time_us, s.arrival_us, untimed_[head_]});
    ++head_;
  }
  stamps_.clear();
  if (head_ == untimed_.size()) {
    untimed_.clear();
    arrivals_.clear();
    head_ = 0;
  } else if (head_ >= 1024 && head_ >= untimed_.size() - head_) {
    // Erasing waits until the stamped front is at least as long as the rest, so no more samples
    // move than are dropped: 1024 stamped of 1500 are erased, 1024 of 4000 stay.
    const auto stamped = static_cast<std::ptrdiff_t>(head_);
    untimed_.erase(untimed_.begin(), untimed_.begin() + stamped);
    arrivals_.erase(arrivals_.begin(), arrivals_.begin() + stamped);
    head_ = 0;
  }
}

}  // namespace gyrovane::sensor
