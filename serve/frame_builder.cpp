#include "serve/frame_builder.h"

#include <algorithm>
#include <cmath>

namespace gyrovane::serve {

void History::Add(Point p) {
  if (!points_.empty()) p.t = std::max(p.t, points_.back().t);
  points_.push_back(p);
  ++added_;
  while (points_.size() > capacity_) points_.pop_front();
}

FrameBuilder::FrameBuilder(View view)
    : view_(view), column_s_(view.window_s / std::max(view.width_px, 1)) {}

std::optional<Frame> FrameBuilder::Next(const History& history) {
  const auto& points = history.points();
  if (points.empty() || (started_ && history.added() == last_added_)) return std::nullopt;
  const auto column = [&](double t) {
    return static_cast<std::int64_t>(std::floor(t / column_s_));
  };
  const double newest = points.back().t;
  const std::int64_t window_start = column(newest - view_.window_s);
  Frame frame;
  frame.reset = !started_;
  // A page that fell more than a window behind needs nothing older than the window.
  const std::int64_t first = started_ ? std::max(last_column_, window_start) : window_start;
  frame.from_s = static_cast<double>(first) * column_s_;

  // By column number, as the columns are cut: a time that divides to just under a column's
  // start belongs to the column before.
  std::size_t i = static_cast<std::size_t>(
      std::partition_point(points.begin(), points.end(),
                           [&](const Point& p) { return column(p.t) < first; }) -
      points.begin());
  while (i < points.size()) {
    const std::int64_t c = column(points[i].t);
    std::size_t end = i + 1;
    while (end < points.size() && column(points[end].t) == c) ++end;
    if (end - i <= 2) {
      for (std::size_t k = i; k < end; ++k) frame.points.push_back(points[k]);
    } else {
      Point low{static_cast<double>(c) * column_s_, points[i].v};
      Point high{low.t + column_s_ / 2, points[i].v};
      for (std::size_t k = i + 1; k < end; ++k) {
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
          low.v[ch] = std::min(low.v[ch], points[k].v[ch]);
          high.v[ch] = std::max(high.v[ch], points[k].v[ch]);
        }
      }
      frame.points.push_back(low);
      frame.points.push_back(high);
    }
    i = end;
  }
  started_ = true;
  last_column_ = column(newest);
  last_added_ = history.added();
  return frame;
}

}  // namespace gyrovane::serve
