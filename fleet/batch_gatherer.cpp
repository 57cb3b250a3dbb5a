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
