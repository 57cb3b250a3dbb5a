// Samples per second over the last second or so, from the count seen at each update: what a
// status line or a live view shows while a stream runs.
#pragma once

#include <cstdint>
#include <deque>

namespace gyrovane::sensor {

class RateMeter {
 public:
  // `count` samples in all by `now_us`; returns the rate over the last second of updates.
  double Update(std::int64_t now_us, std::uint64_t count) {
    points_.push_back({now_us, count});
    while (points_.size() > 2 && now_us - points_[1].t_us >= 1'000'000) points_.pop_front();
    const Point& first = points_.front();
    const std::int64_t span = now_us - first.t_us;
    return span > 0 ? static_cast<double>(count - first.count) * 1e6 / static_cast<double>(span)
                    : 0.0;
  }
  void Clear() { points_.clear(); }

 private:
  struct Point {
    std::int64_t t_us;
    std::uint64_t count;
  };
  std::deque<Point> points_;
};

}  // namespace gyrovane::sensor
