#include "fleet/batch_gatherer.h"

#include <utility>

namespace gyrovane::fleet {

void BatchGatherer::Add(const Samples& read, std::vector<Samples>& done) {
  if (read.empty()) return;
  for (const sensor::StampedSample& s : read) {
    // Numbers that do not go on (a stream begun again) never share a batch either.
    if (!held_.empty() &&
        (s.time_us - held_.front().time_us >= kSpanUs || s.number <= held_.back().number)) {
      done.push_back(Take());
    }
    held_.push_back(s);
  }
  // The next read, as far behind this one as this one was behind the last, would make the batch
  // too long: it goes now rather than wait for a read that cuts it anyway. Without a read before
  // this one the gap is not known, and the batch goes at once.
  const std::int64_t arrival = read.back().arrival_us;
  const std::int64_t gap = last_read_arrival_us_ ? arrival - *last_read_arrival_us_ : kSpanUs;
  last_read_arrival_us_ = arrival;
  if (held_.back().time_us + gap - held_.front().time_us >= kSpanUs) done.push_back(Take());
}

bool BatchGatherer::Due(std::int64_t now_us) const {
  return !held_.empty() && now_us - held_.front().arrival_us >= kHoldUs;
}

BatchGatherer::Samples BatchGatherer::Take() {
  Samples out = std::move(held_);
  held_ = Samples();
  held_.reserve(out.size());  // the next batch is most likely as long
  return out;
}

}  // namespace gyrovane::fleet
