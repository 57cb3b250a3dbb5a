#include "timing/sample_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gyrovane::timing {

namespace {

// No gap is decided before the line has this much behind it.
constexpr std::int64_t kWarmupUs = 2'000'000;
constexpr std::int64_t kWarmupReads = 10;
// A read is early when its last record lies within this share of a period of the line: no
// record can be missing before it, or it would have arrived before it was sampled.
constexpr double kEarly = 0.75;
// The envelope keeps the least-delay point of each bucket of records this long.
constexpr double kBucketUs = 200'000;
// The line's slope is taken where the envelope's middle is, and extrapolated from there.
constexpr double kSlopeAt = 0.5;
// Reads remembered for judging how late a run of reads may be by chance.
constexpr std::size_t kHistoryReads = 4096;
// The learned clock rate is kept across a Start() when it was fitted over this long.
constexpr std::int64_t kLearnedAfterUs = 5'000'000;

// std::llround without the call, for the times a clock gives: well inside 2^52 microseconds,
// where the rest after truncation is exact. Halves go away from zero, as llround's do.
std::int64_t RoundedUs(double t) {
  if (!(std::fabs(t) < 0x1p52)) return std::llround(t);
  auto whole = static_cast<std::int64_t>(t);
  const double rest = t - static_cast<double>(whole);
  if (rest >= 0.5) {
    ++whole;
  } else if (rest <= -0.5) {
    --whole;
  }
  return whole;
}

}  // namespace

SampleClock::SampleClock(const SampleClockOptions& options) : options_(options) {}

std::int64_t SampleClock::NominalPeriodUs(int interleave) {
  const auto& table = protocol::kRecordPeriodUs;
  if (interleave < 0 || interleave >= static_cast<int>(table.size())) return table[3];
  return table[static_cast<std::size_t>(interleave)];
}

double SampleClock::skew_ppm() const {
  return slope_ > 0 ? (static_cast<double>(nominal_us_) / slope_ - 1.0) * 1e6 : 0.0;
}

void SampleClock::Start(std::int64_t nominal_period_us, std::vector<SampleTime>& out) {
  Emit(held(), out);
  settled_until_ = next_number_;
  if (started_ && have_point_ && last_arrival_us_ - start_arrival_us_ >= kLearnedAfterUs) {
    clock_ratio_ = slope_ / static_cast<double>(nominal_us_);
  }
  started_ = true;
  nominal_us_ = std::max<std::int64_t>(nominal_period_us, 1);
  prior_period_us_ = static_cast<double>(nominal_us_) * clock_ratio_;
  slope_ = prior_period_us_;
  intercept_ = 0;
  have_point_ = false;
  envelope_.clear();
  envelope_hull_valid_ = false;
  bucket_open_ = false;
  bucket_records_ = std::max<std::int64_t>(1, std::llround(kBucketUs / prior_period_us_));
  read_count_ = 0;
  history_.clear();
  late_.clear();
  next_check_ = kFirstCheck;
}

void SampleClock::Arrived(std::int64_t arrival_us, std::uint32_t count, std::uint32_t partial_bytes,
                          std::vector<SampleTime>& out) {
  if (!started_) Start(NominalPeriodUs(3), out);
  last_arrival_us_ = arrival_us;
  if (partial_bytes >= records::kDataLength) partial_bytes = 0;
  if (count == 0 && partial_bytes == 0) {
    Emit(SettledCount(), out);
    return;
  }

  const std::uint64_t first = next_number_;
  for (std::uint32_t i = 0; i < count; ++i) {
    pending_.push_back({first + i, arrival_us, i == 0 ? carry_missing_ : 0});
  }
  if (count > 0) carry_missing_ = 0;
  next_number_ += count;

  // Only the read's last record matters to the envelope: the others arrived with it and were
  // sampled earlier. A record cut by the read was sent later still, and its bytes so far say when.
  const std::int64_t line_time =
      static_cast<std::int64_t>(records::kDataLength) * options_.byte_time_us;
  const std::int64_t whole_y = arrival_us - line_time;
  const std::int64_t cut_y =
      arrival_us - static_cast<std::int64_t>(partial_bytes) * options_.byte_time_us;
  if (!have_point_) {
    have_point_ = true;
    base_number_ = first;
    base_y_ = count > 0 ? whole_y : cut_y;
    start_arrival_us_ = arrival_us;
    slope_ = prior_period_us_;
    intercept_ = 0;
  }
  Point points[2]{};
  int n_points = 0;
  if (count > 0) {
    points[n_points++] = {static_cast<std::int64_t>(next_number_ - 1 - base_number_),
                          whole_y - base_y_, arrival_us};
  }
  if (partial_bytes > 0) {
    points[n_points++] = {static_cast<std::int64_t>(next_number_ - base_number_), cut_y - base_y_,
                          arrival_us};
  }
  const Point& least =
      n_points == 2 && Residual(points[1]) < Residual(points[0]) ? points[1] : points[0];
  const bool early = read_count_ == 0 || Residual(least) < kEarly * slope_;
  ++read_count_;
  // Every read goes into the fit, late ones too: a line whose slope is a little off leaves the
  // reads above it, and only they can put it right. A gap found later renumbers them.
  for (int i = 0; i < n_points; ++i) Commit(points[i]);

  const bool warm = arrival_us - start_arrival_us_ >= kWarmupUs && read_count_ >= kWarmupReads;
  if (early || !warm) {
    EndLateRun();
    Remember(least);
  } else {
    late_.push_back({least, first});
    if (late_.size() >= next_check_) {
      next_check_ = late_.size() + std::max<std::size_t>(1, late_.size() / 8);
      JudgeLateRun();
    }
  }
  Emit(SettledCount(), out);
}

void SampleClock::Flush(std::vector<SampleTime>& out) {
  Emit(held(), out);
}

void SampleClock::Remember(const Point& p) {
  history_.push_back(p);
  while (history_.size() > kHistoryReads ||
         (history_.size() > 1 && history_.front().arrival_us < p.arrival_us - options_.window_us)) {
    history_.pop_front();
  }
}

// The least residual of every `span` reads in a row before the run, into floors_; their highest.
double SampleClock::Floors(std::size_t span) {
  floors_.clear();
  std::deque<std::pair<std::size_t, double>> window;  // increasing residuals
  for (std::size_t i = 0; i < history_.size(); ++i) {
    const double r = Residual(history_[i]);
    while (!window.empty() && window.back().second >= r) window.pop_back();
    window.emplace_back(i, r);
    if (window.front().first + span <= i) window.pop_front();
    if (i + 1 >= span) floors_.push_back(window.front().second);
  }
  return floors_.empty() ? 0 : *std::max_element(floors_.begin(), floors_.end());
}

// The highest floor of every span at once, into highest_floor_[span] for spans 1 to the history's
// length: what Floors(span) returns, for all spans in one pass rather than a pass each. A read's
// residual is the floor of every window that holds it and no lower read; the longest such window
// is the stretch around it bounded by the nearest lower reads on either side. So the highest
// floor of a span is the highest residual whose stretch is at least that long.
void SampleClock::HighestFloors() {
  const std::size_t h = history_.size();
  residuals_.resize(h);
  for (std::size_t i = 0; i < h; ++i) residuals_[i] = Residual(history_[i]);
  stretch_.assign(h, 0);
  // The nearest lower read on the left: strictly lower, so that of equal residuals the first
  // one's stretch reaches over the others, as Floors' windows do.
  stack_.clear();
  for (std::size_t i = 0; i < h; ++i) {
    while (!stack_.empty() && residuals_[stack_.back()] >= residuals_[i]) stack_.pop_back();
    stretch_[i] = i - (stack_.empty() ? 0 : stack_.back() + 1);
    stack_.push_back(i);
  }
  stack_.clear();
  for (std::size_t i = h; i-- > 0;) {
    while (!stack_.empty() && residuals_[stack_.back()] > residuals_[i]) stack_.pop_back();
    stretch_[i] += (stack_.empty() ? h : stack_.back()) - i;
    stack_.push_back(i);
  }
  highest_floor_.assign(h + 1, -std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < h; ++i) {
    highest_floor_[stretch_[i]] = std::max(highest_floor_[stretch_[i]], residuals_[i]);
  }
  for (std::size_t span = h; span-- > 1;) {
    highest_floor_[span] = std::max(highest_floor_[span], highest_floor_[span + 1]);
  }
}

// A run of late reads holds a gap only when its end sits clearly and evenly above anything the
// stream has shown by chance. The run may begin with reads that were late only by chance; the
// step is what follows them. The step's least residual must exceed by half a period the highest
// floor of as many reads in a row before the run; the floors just before the run must agree to
// within half a period, so that the step is a whole number of periods and not half way between
// two; and the step must be too large to be the line's own error or a slip against the host's
// tick. A backlog after a stall never passes: once it has been read, the next read is early and
// ends the run.
void SampleClock::JudgeLateRun() {
  const double period = slope_;
  double least = Residual(late_.front().least);
  for (const LateRead& lr : late_) least = std::min(least, Residual(lr.least));
  if (least < kEarly * period) {
    EndLateRun();  // the refitted line shows the run was never late
    return;
  }
  if (late_.back().least.arrival_us - late_.front().least.arrival_us >= options_.window_us / 4) {
    // Undecided for this long, the run is left to the fit, which bends to follow it.
    EndLateRun();
    return;
  }
  // Nothing at the run's end is late enough to be a gap; the searches below cost a pass over
  // the history each, so most runs, which end within a few reads, never make them.
  if (Residual(late_.back().least) < static_cast<double>(options_.min_gap_us)) return;

  // Where the step begins. Each stretch at the run's end whose reads all lie above some level
  // is a candidate; the one standing highest above the floors of as many reads in a row before
  // the run is the step.
  const std::size_t n = late_.size();
  std::size_t step = n;
  double step_least = 0, best = 0;
  bool short_history = false;
  HighestFloors();
  const auto consider = [&](std::size_t from, double level) {
    const std::size_t span = std::min(n - from, history_.size() / 4);
    if (span == 0) {
      short_history = true;
      return;
    }
    const double above = level - highest_floor_[span];
    if (step == n || above > best) {
      step = from;
      step_least = level;
      best = above;
    }
  };
  double level = std::numeric_limits<double>::infinity();
  for (std::size_t i = n; i-- > 0;) {
    const double r = Residual(late_[i].least);
    if (r >= level) continue;
    if (i + 1 < n) consider(i + 1, level);
    level = r;
  }
  consider(0, level);
  if (short_history || step == n) return;
  if (best < 0.5 * period) return;
  // The step's own floor is the least of its reads' residuals, and as few reads as it has may
  // all have come a good part of a period late: wait until, by the share of reads within a
  // quarter of a period of the line before the run, that would happen less than once in 10^4.
  std::size_t near = 0;
  for (const Point& p : history_) near += Residual(p) < 0.25 * period ? 1 : 0;
  const double share = static_cast<double>(near) / static_cast<double>(history_.size());
  if (share < 1 && static_cast<double>(n - step) * std::log1p(-share) > std::log(1e-4)) return;
  // The floor before the run over as many stretches as the history holds (up to 8), each as
  // long as the step: the step's own floor is one more draw of the same, so when these agree to
  // within half a period, the step above them is a whole number of periods.
  const std::size_t span = std::min(late_.size() - step, history_.size() / 4);
  Floors(span);
  const std::size_t stretches = std::min<std::size_t>(8, (floors_.size() - 1) / span + 1);
  double low = floors_.back(), high = floors_.back(), sum = 0;
  for (std::size_t w = 0; w < stretches; ++w) {
    const double f = floors_[floors_.size() - 1 - w * span];
    low = std::min(low, f);
    high = std::max(high, f);
    sum += f;
  }
  if (high - low > 0.5 * period) return;
  const auto k =
      static_cast<int>(std::lround((step_least - sum / static_cast<double>(stretches)) / period));
  // A line whose slope is off by as much as the clock's tolerance drifts from the reads by this
  // many periods at the run, counted from the middle of the envelope it was fitted to: a step
  // no larger may be the line's own error (say, a host tick that kept step with the sensor until
  // it slipped by one period), never a gap.
  const double drift =
      2 * options_.max_skew_ppm * 1e-6 * static_cast<double>(late_[step].least.x - anchor_x_);
  if (k >= 1 && k > drift && k * period > static_cast<double>(options_.min_gap_us)) {
    DecideGap(k, late_[step].first_number);
  }
}

// The records of a late run lost `k` records somewhere. They can only have been lost after the
// last read that arrived too early to come after them; the gap goes there, or at the first
// record not yet emitted when that one has been.
void SampleClock::DecideGap(int k, std::uint64_t earliest) {
  // The gap lies before the longest stretch of reads at the run's end that all came at least k
  // periods late (less what batching may add), which begins at the step found or earlier.
  const double limit = (k - (1 - kEarly)) * slope_;
  std::uint64_t at = earliest;
  for (std::size_t i = late_.size(); i-- > 0 && Residual(late_[i].least) >= limit;) {
    at = std::min(at, late_[i].first_number);
  }
  at = std::max(std::min(at, next_number_),
                held() == 0 ? next_number_ : pending_[pending_head_].number);
  const auto gap = static_cast<std::uint32_t>(k);
  bool placed = false;
  for (std::size_t i = pending_head_; i < pending_.size(); ++i) {
    Pending& p = pending_[i];
    if (p.number < at) continue;
    if (!placed) p.missing += gap;
    placed = true;
    p.number += gap;
  }
  if (!placed) carry_missing_ += gap;
  next_number_ += gap;
  const auto renumber = [&](Point& p) {
    if (base_number_ + static_cast<std::uint64_t>(p.x) >= at) p.x += k;
  };
  for (Point& p : envelope_) renumber(p);
  envelope_hull_valid_ = false;  // its points moved
  if (bucket_open_) renumber(bucket_);
  for (Point& p : history_) renumber(p);
  for (LateRead& lr : late_) renumber(lr.least);
  ++gaps_;
  missing_ += gap;
  EndLateRun();
  Refit();
}

// The run is over: its reads were late only by chance, or a gap has explained them.
void SampleClock::EndLateRun() {
  for (const LateRead& lr : late_) Remember(lr.least);
  late_.clear();
  next_check_ = kFirstCheck;
  settled_until_ = next_number_;
}

void SampleClock::Commit(const Point& p) {
  if (const double r = Residual(p); r < 0) intercept_ += r;
  if (bucket_open_ && p.x - bucket_first_x_ >= bucket_records_) {
    envelope_.push_back(bucket_);
    if (envelope_hull_valid_) {
      PushOnHull(envelope_hull_, bucket_);
      envelope_hull_place_.resize(envelope_hull_.size() - 1);
      envelope_hull_place_.push_back(envelope_front_place_ + envelope_.size() - 1);
    }
    bucket_open_ = false;
    while (envelope_.size() > 2 &&
           envelope_.front().arrival_us < envelope_.back().arrival_us - options_.window_us) {
      envelope_.pop_front();
      ++envelope_front_place_;
    }
  }
  if (!bucket_open_) {
    bucket_ = p;
    bucket_first_x_ = p.x;
    bucket_open_ = true;
    Refit();
    return;
  }
  const double sp = static_cast<double>(p.y) - slope_ * static_cast<double>(p.x);
  const double sb = static_cast<double>(bucket_.y) - slope_ * static_cast<double>(bucket_.x);
  if (sp < sb) bucket_ = p;
}

// The line under every envelope point that is highest at the envelope's middle: the edge of the
// envelope's lower convex hull there, its slope kept within the clock's tolerance. Of the lines
// that no arrival contradicts, it is the one that assumes the least delay for the arrivals around
// that middle; and the middle, not the newest arrivals, is where a hull edge is long enough for
// its slope to be trusted.
void SampleClock::Refit() {
  UpdateEnvelopeHull();
  hull_ = envelope_hull_;
  if (bucket_open_) PushOnHull(hull_, bucket_);
  if (hull_.empty()) return;

  double slope = prior_period_us_;
  anchor_x_ = hull_.front().x;
  if (hull_.size() >= 2) {
    const double mid = static_cast<double>(hull_.front().x) +
                       kSlopeAt * static_cast<double>(hull_.back().x - hull_.front().x);
    anchor_x_ = static_cast<std::int64_t>(mid);
    std::size_t i = 0;
    while (i + 2 < hull_.size() && static_cast<double>(hull_[i + 1].x) < mid) ++i;
    slope = static_cast<double>(hull_[i + 1].y - hull_[i].y) /
            static_cast<double>(hull_[i + 1].x - hull_[i].x);
  }
  const double tolerance = options_.max_skew_ppm * 1e-6;
  const auto nominal = static_cast<double>(nominal_us_);
  slope_ = std::clamp(slope, nominal / (1 + tolerance), nominal / (1 - tolerance));
  double intercept =
      static_cast<double>(hull_.front().y) - slope_ * static_cast<double>(hull_.front().x);
  for (const Point& p : hull_) {
    intercept = std::min(intercept, static_cast<double>(p.y) - slope_ * static_cast<double>(p.x));
  }
  intercept_ = intercept;
}

// Adds a point to the right of a lower hull, dropping the points it shows were not on it.
void SampleClock::PushOnHull(std::vector<Point>& hull, const Point& p) {
  while (hull.size() >= 2) {
    const Point& a = hull[hull.size() - 2];
    const Point& b = hull.back();
    // Drop b when it lies on or above the segment from a to p.
    const double cross = static_cast<double>(b.x - a.x) * static_cast<double>(p.y - a.y) -
                         static_cast<double>(b.y - a.y) * static_cast<double>(p.x - a.x);
    if (cross > 0) break;
    hull.pop_back();
  }
  hull.push_back(p);
}

// The hull of the envelope as it is now. When buckets have left the front since the last time,
// the hull points that went with them are dropped, and only the envelope's points up to the
// first hull point that stayed can take their place: every other point lies on or above an edge
// between two hull points that are still there. The same hull as from all the points.
void SampleClock::UpdateEnvelopeHull() {
  std::size_t kept = 0;  // the first hull point still in the envelope
  while (envelope_hull_valid_ && kept < envelope_hull_.size() &&
         envelope_hull_place_[kept] < envelope_front_place_) {
    ++kept;
  }
  if (envelope_hull_valid_ && kept == 0) return;
  const bool from_scratch = !envelope_hull_valid_ || kept == envelope_hull_.size();
  const std::uint64_t upto =
      from_scratch ? envelope_front_place_ + envelope_.size() : envelope_hull_place_[kept];
  std::vector<Point>& hull = hull_;  // scratch here: Refit fills it afresh after this
  std::vector<std::uint64_t>& place_of = hull_place_;
  hull.clear();
  place_of.clear();
  const auto push = [&](const Point& p, std::uint64_t place) {
    PushOnHull(hull, p);
    place_of.resize(hull.size() - 1);
    place_of.push_back(place);
  };
  for (std::uint64_t place = envelope_front_place_; place < upto; ++place) {
    push(envelope_[static_cast<std::size_t>(place - envelope_front_place_)], place);
  }
  if (!from_scratch) {
    for (std::size_t i = kept; i < envelope_hull_.size(); ++i) {
      push(envelope_hull_[i], envelope_hull_place_[i]);
    }
  }
  std::swap(hull, envelope_hull_);
  std::swap(place_of, envelope_hull_place_);
  envelope_hull_valid_ = true;
}

std::size_t SampleClock::SettledCount() const {
  std::size_t n = pending_head_;
  while (n < pending_.size() && pending_[n].number < settled_until_) ++n;
  while (n < pending_.size() && pending_[n].arrival_us + options_.max_hold_us <= last_arrival_us_) {
    ++n;
  }
  return n - pending_head_;
}

void SampleClock::Emit(std::size_t count, std::vector<SampleTime>& out) {
  if (count == 0) return;
  // The state in locals for the loop: stores into `out` could otherwise be this object's.
  const std::size_t end = pending_head_ + count;
  const Pending* pending = pending_.data();
  const auto base_y = static_cast<double>(base_y_);
  const std::uint64_t base_number = base_number_;
  const double intercept = intercept_, slope = slope_;
  bool emitted_any = emitted_any_;
  double last_time = last_time_;
  std::int64_t last_time_us = last_time_us_;
  for (std::size_t i = pending_head_; i < end; ++i) {
    const Pending& p = pending[i];
    const auto x = static_cast<std::int64_t>(p.number - base_number);
    double t = base_y + (intercept + slope * static_cast<double>(x));
    if (emitted_any) t = std::max(t, last_time + 0.5 * slope);
    std::int64_t t_us = RoundedUs(t);
    if (emitted_any && t_us <= last_time_us) t_us = last_time_us + 1;
    out.push_back({p.number, t_us, p.arrival_us, p.missing});
    emitted_any = true;
    last_time = t;
    last_time_us = t_us;
  }
  emitted_any_ = emitted_any;
  last_time_ = last_time;
  last_time_us_ = last_time_us;
  pending_head_ = end;
  if (pending_head_ == pending_.size()) {
    pending_.clear();
    pending_head_ = 0;
  } else if (pending_head_ >= 1024 && pending_head_ >= pending_.size() - pending_head_) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_));
    pending_head_ = 0;
  }
}

}  // namespace gyrovane::timing
