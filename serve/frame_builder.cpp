#include "serve/frame_builder.h"

#include <algorithm>
#include <cmath>

namespace gyrovane::serve {

namespace {

// The channels of `point` in the profile's units, where it converts them.
UnitPoint InUnits(const profile::Profile& p, const Point& point) {
  UnitPoint out{point.t, {}};
  for (std::size_t ch = 0; ch < kChannels; ++ch) out.v[ch] = point.v[ch];
  const records::Sample s{point.v[0], point.v[1], point.v[2], point.v[3],
                          point.v[4], point.v[5], point.v[6]};
  const profile::PhysicalSample v = profile::ToPhysical(p, s);
  if (v.gyro) std::copy(v.gyro->begin(), v.gyro->end(), out.v.begin());
  if (v.accel) std::copy(v.accel->begin(), v.accel->end(), out.v.begin() + 3);
  if (v.temperature) out.v[6] = *v.temperature;
  return out;
}

// The points from `i` on, cut into columns (`column` gives a time's), each point as `value_of`
// gives it: a column of at most two points as they are, a busier one as its minimum and its
// maximum of every channel.
template <typename Out, typename ColumnOf, typename ValueOf>
void CutColumns(const std::deque<Point>& points, std::size_t i, double column_s, ColumnOf column,
                ValueOf value_of, std::vector<Out>& out) {
  while (i < points.size()) {
    const std::int64_t c = column(points[i].t);
    std::size_t end = i + 1;
    while (end < points.size() && column(points[end].t) == c) ++end;
    if (end - i <= 2) {
      for (std::size_t k = i; k < end; ++k) out.push_back(value_of(points[k]));
    } else {
      const Out first = value_of(points[i]);
      Out low{static_cast<double>(c) * column_s, first.v};
      Out high{low.t + column_s / 2, first.v};
      for (std::size_t k = i + 1; k < end; ++k) {
        const Out p = value_of(points[k]);
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
          low.v[ch] = std::min(low.v[ch], p.v[ch]);
          high.v[ch] = std::max(high.v[ch], p.v[ch]);
        }
      }
      out.push_back(low);
      out.push_back(high);
    }
    i = end;
  }
}

}  // namespace

void History::Add(Point p) {
  if (!points_.empty()) p.t = std::max(p.t, points_.back().t);
  points_.push_back(p);
  ++added_;
  while (points_.size() > capacity_) points_.pop_front();
}

FrameBuilder::FrameBuilder(View view, std::shared_ptr<const profile::Profile> profile)
    : view_(view),
      profile_(std::move(profile)),
      column_s_(view.window_s / std::max(view.width_px, 1)) {}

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
  const std::size_t i = static_cast<std::size_t>(
      std::partition_point(points.begin(), points.end(),
                           [&](const Point& p) { return column(p.t) < first; }) -
      points.begin());
  if (profile_) {
    frame.in_units = true;
    CutColumns(
        points, i, column_s_, column, [&](const Point& p) { return InUnits(*profile_, p); },
        frame.unit_points);
  } else {
    CutColumns(
        points, i, column_s_, column, [](const Point& p) { return p; }, frame.points);
  }
  started_ = true;
  last_column_ = column(newest);
  last_added_ = history.added();
  return frame;
}

}  // namespace gyrovane::serve
