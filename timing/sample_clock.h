// When each sample was taken, from when its record arrived.
//
// The sensor stamps nothing: a record only says what was measured. The host sees records arrive
// in batches (a 10 ms tick reads everything the USB chip has handed over, and the chip hands
// bytes over when its latency timer expires or a transfer fills), so arrival times are bunched,
// late by anything from the line time of one record to a whole stall of the host, and say
// nothing directly about records that never arrived. The sensor's clock, however, is regular:
// record n is sampled at t0 + n * period, with a period a few hundred ppm from nominal at most.
//
// SampleClock fits that line to the lower envelope of the arrivals: the records that arrived
// with the least delay lie on it, plus their time on the line, and every other record lies
// above it. Each record's estimated sample time is the line at its number. The same line tells
// when records are missing: after a loss every later record arrives at least one period later
// than its number allows, for good, while a backlog after a stall arrives late only until it has
// been read.
//
// Pure: no I/O and no clock reads. The host reports arrivals in its own monotonic microseconds
// and gets estimates back; the same reports always give the same estimates, so a capture replay
// reproduces a live run's times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "control/protocol.h"
#include "control/records.h"

namespace gyrovane::timing {

// One data record's place in time.
struct SampleTime {
  // From 0 for the first record ever reported, one more per record, and `missing` more where
  // records were lost. Carries on across restarts and rate changes.
  std::uint64_t number;
  // The estimated sample time on the host's monotonic clock, in microseconds. Strictly
  // increasing from one SampleTime to the next, across restarts and rate changes too.
  std::int64_t time_us;
  // When the host reported the record.
  std::int64_t arrival_us;
  // Records lost between the previous record and this one (0 almost always).
  std::uint32_t missing;
};

struct SampleClockOptions {
  // A byte's time on the line. A record arrives at the earliest its 29 bytes after it was
  // sampled, so an estimate is the envelope of arrivals less that.
  std::int64_t byte_time_us = records::kByteTimeUs;
  // How far from nominal the sensor's clock may run. The fitted period stays within it.
  double max_skew_ppm = 500;
  // How long a record may wait for its number to become certain before it is handed out anyway.
  // 0 hands out every record in the call that reports it; a gap is then placed at the first
  // record handed out after it was found. With a hold of a second or two, a gap is placed where
  // it happened.
  std::int64_t max_hold_us = 0;
  // The shortest gap the arrivals can show. Records reach the host on the 10 ms tick, and the USB
  // chip hands them over on its 16 ms latency timer; as the sensor's clock drifts against these,
  // a record now and then just misses one and waits for the next, and the arrivals step later by
  // up to one tick or timer period. A step no longer than this is never taken for a gap.
  std::int64_t min_gap_us = 30'000;
  // The span of arrivals the line is fitted to: long enough to see the envelope through any
  // batching, short enough to follow a clock that drifts with temperature.
  std::int64_t window_us = 30'000'000;
};

// What is emitted when.
//
// Arrived() appends to `out` every record whose number is settled, in order, each with the time
// the current line gives it. A record's number is settled when a read at or after it arrived so
// early that no record can be missing before it (within three quarters of a period of the
// line), when a gap has been decided, or when it has waited `max_hold_us`. With max_hold_us 0
// (the default) every record is emitted in the call that reports it, with the line as it stands
// after that read: an estimate never waits for a later read.
//
// Estimates never go back: each is at least half a period after the one before it, also across
// Start(). When a new, earlier arrival lowers the line, the next few estimates close up to half
// a period apart until they meet the line again.
//
// A gap is decided from a run of late reads whose end stands clearly above anything the stream
// has shown by chance, and evenly so: the least residual of the run's late part must exceed the
// highest floor of as many reads in a row before it by half a period; the floors just before the
// run must agree to within half a period, so that the step is a whole number of periods; the
// late part must hold enough reads that, by the share of early reads the stream shows, all of
// them being late by a good part of a period would happen less than once in 10^4; and the step
// must be longer than `min_gap_us` and than the line's own possible error. The gap then goes
// before the longest stretch of reads at the run's end that all came that many periods late, or
// at the first record not yet emitted. A backlog after a stall never qualifies: it drains within
// a few reads, and the next early read ends the run. A run undecided for a quarter of the window
// is left to the fit, which bends to follow it: a loss then goes uncounted, though the times
// stay right. No gap is decided in the first two seconds (and ten reads) after Start().
//
// What the arrivals can tell depends on the batching. Where reads often cut a record in two (a
// 1 ms latency timer, whole 4 KiB transfers) the envelope is sharp; where a USB timer hands
// bytes over in step with the records, or the host's tick keeps step with them, the arrivals
// hide part of a period until the clocks drift apart, and so do the estimates. A host whose
// tick lands at a varying point of its period shows the estimator more.
class SampleClock {
 public:
  explicit SampleClock(const SampleClockOptions& options = {});

  // The nominal period of an output-rate setting (0 = I500 .. 9 = I1), or of I100, the sensor's
  // power-on rate, for a value out of range.
  static std::int64_t NominalPeriodUs(int interleave);

  // A stream starts or restarts, or its output rate changes: the line is fitted afresh, from the
  // nominal period corrected by the clock rate learned so far. Records held back are emitted to
  // `out` first. Without a Start() the first Arrived() starts at I100.
  void Start(std::int64_t nominal_period_us, std::vector<SampleTime>& out);

  // `count` more data records were read at `arrival_us` (the host's monotonic clock, never going
  // back), and `partial_bytes` of the next one had arrived too: the receive buffer's remainder
  // when it begins a data record, else 0. Report each read once, with the time of the read;
  // reporting record by record works too, at some cost in how fast gaps are decided. Appends
  // what is emitted to `out`.
  //
  // A read that cuts a record in two tells almost exactly when that record was sent: its first
  // byte was on the line `partial_bytes` byte times before the read at the latest. Reads cut
  // records often (a record takes 0.58 ms of each 2 ms at I500), and these are the arrivals
  // that pin the line down when the USB chip hands bytes over on a timer of its own.
  void Arrived(std::int64_t arrival_us, std::uint32_t count, std::uint32_t partial_bytes,
               std::vector<SampleTime>& out);
  void Arrived(std::int64_t arrival_us, std::uint32_t count, std::vector<SampleTime>& out) {
    Arrived(arrival_us, count, 0, out);
  }

  // The end of a stream: emits every record held back.
  void Flush(std::vector<SampleTime>& out);

  // The fitted period in microseconds, and how far it is from nominal in ppm.
  double period_us() const { return slope_; }
  double skew_ppm() const;
  // Gaps decided and records missing in them, since construction.
  std::uint64_t gaps() const { return gaps_; }
  std::uint64_t missing() const { return missing_; }
  // Records reported and not yet emitted.
  std::size_t held() const { return pending_.size() - pending_head_; }

 private:
  // A point of the envelope, relative to the segment's first record and arrival.
  struct Point {
    std::int64_t x;  // record number
    std::int64_t y;  // arrival less the line time, us
    std::int64_t arrival_us;
  };
  struct Pending {
    std::uint64_t number;
    std::int64_t arrival_us;
    std::uint32_t missing;
  };
  // A read whose records arrived later than any settled number allows.
  struct LateRead {
    Point least;                 // the point of the read that arrived with the least delay
    std::uint64_t first_number;  // the read's first record
  };

  double LineAt(std::int64_t x) const { return intercept_ + slope_ * static_cast<double>(x); }
  double Residual(const Point& p) const { return static_cast<double>(p.y) - LineAt(p.x); }
  void Commit(const Point& p);
  void Refit();
  void UpdateEnvelopeHull();
  static void PushOnHull(std::vector<Point>& hull, const Point& p);
  void EndLateRun();
  void Remember(const Point& p);
  void JudgeLateRun();
  double Floors(std::size_t span);
  void HighestFloors();
  void DecideGap(int k, std::uint64_t earliest);
  void Emit(std::size_t count, std::vector<SampleTime>& out);
  std::size_t SettledCount() const;

  SampleClockOptions options_;
  bool started_ = false;

  // The segment: since the last Start().
  std::int64_t nominal_us_ = 0;
  double clock_ratio_ = 1;  // the sensor's period over nominal, as last learned
  double prior_period_us_ = 0;
  std::uint64_t base_number_ = 0;
  std::int64_t base_y_ = 0;
  std::int64_t start_arrival_us_ = 0;
  std::int64_t last_arrival_us_ = 0;
  bool have_point_ = false;
  double slope_ = 0;
  double intercept_ = 0;
  std::deque<Point> envelope_;  // the least-delay point of each closed bucket
  Point bucket_{};              // the least-delay point of the open bucket
  std::int64_t bucket_first_x_ = 0;
  bool bucket_open_ = false;
  std::int64_t bucket_records_ = 1;
  std::vector<Point> hull_;  // scratch for Refit
  // The lower convex hull of the envelope's closed buckets, kept from one Refit to the next:
  // buckets come at the back and leave at the front, so each Refit looks again only at the
  // points near the front that a departed hull point had hidden, not at the whole envelope.
  // Each hull point's place in the envelope counts from the segment's first bucket.
  std::vector<Point> envelope_hull_;
  std::vector<std::uint64_t> envelope_hull_place_;
  std::vector<std::uint64_t> hull_place_;  // scratch for UpdateEnvelopeHull
  bool envelope_hull_valid_ = false;
  std::uint64_t envelope_front_place_ = 0;  // the place of envelope_.front()
  std::int64_t anchor_x_ = 0;  // where the line was fitted, in the middle of the envelope

  // The least-delay points of recent reads outside the current late run, and that run.
  std::int64_t read_count_ = 0;
  std::deque<Point> history_;
  std::vector<LateRead> late_;
  static constexpr std::size_t kFirstCheck = 3;
  std::size_t next_check_ = kFirstCheck;
  std::vector<double> floors_;  // scratch for JudgeLateRun
  // Scratch for HighestFloors: each history read's residual and the longest stretch around it
  // in which it is the least; the highest floor of each span.
  std::vector<double> residuals_;
  std::vector<std::size_t> stretch_;
  std::vector<std::size_t> stack_;
  std::vector<double> highest_floor_;

  // Numbering and emission.
  std::uint64_t next_number_ = 0;
  std::uint64_t settled_until_ = 0;  // numbers below are final
  std::uint32_t carry_missing_ = 0;
  // Records reported and not yet emitted: pending_[pending_head_] on. A vector read from a
  // moving head costs less a record than a deque, and its emitted front is dropped in one step
  // once it outgrows the rest.
  std::vector<Pending> pending_;
  std::size_t pending_head_ = 0;
  bool emitted_any_ = false;
  double last_time_ = 0;
  std::int64_t last_time_us_ = 0;
  std::uint64_t gaps_ = 0;
  std::uint64_t missing_ = 0;
};

}  // namespace gyrovane::timing
