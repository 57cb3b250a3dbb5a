// What the live view's plot receives: the samples of the last window, cut into one column per
// pixel of the page's plot. A column that holds at most two samples is sent as it is; a busier
// one as two points, the minimum and the maximum of every channel, so that a spike of one
// sample still reaches the picture however wide the window. Each frame carries the columns from
// the last one it sent (which may have filled up since) to the newest, and the page replaces its
// points from that column on; so a page that reads slowly gets fewer, larger frames and never
// loses a sample from the picture.
//
// With a sensor profile the columns are cut from the values in its units: a negative scale or a
// misalignment would make the counts' minimum some other value than the physical one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "profile/sensor_profile.h"

namespace gyrovane::serve {

inline constexpr std::size_t kChannels = 7;  // gyro x y z, accel x y z, temperature

struct Point {
  double t = 0;  // seconds on the view's time axis
  std::array<std::int16_t, kChannels> v{};
};

// A point in a profile's units: the channels it converts in them, the others in counts.
struct UnitPoint {
  double t = 0;
  std::array<double, kChannels> v{};
};

// The samples of the last `capacity` entries, oldest first, with times that never go back.
class History {
 public:
  explicit History(std::size_t capacity) : capacity_(capacity) {}
  // A point earlier than the last one is moved up to it, so the times stay ordered.
  void Add(Point p);
  const std::deque<Point>& points() const { return points_; }
  std::size_t capacity() const { return capacity_; }
  // Points added since the history began, the dropped ones included.
  std::uint64_t added() const { return added_; }

 private:
  std::size_t capacity_;
  std::uint64_t added_ = 0;
  std::deque<Point> points_;
};

// What a page shows: its plot's width in pixels and the seconds across it.
struct View {
  int width_px = 800;
  double window_s = 10;
};

struct Frame {
  // The page drops its points from this time on, and appends `points`. On the first frame of a
  // view (`reset`) it drops them all.
  double from_s = 0;
  bool reset = false;
  std::vector<Point> points;  // in counts, without a profile
  // With a profile, the points are these, in its units, and `points` is empty.
  bool in_units = false;
  std::vector<UnitPoint> unit_points = {};
};

// One page's frames; each page has its own.
class FrameBuilder {
 public:
  // With `profile`, the frames' values are in its units.
  explicit FrameBuilder(View view, std::shared_ptr<const profile::Profile> profile = nullptr);
  // The next frame from `history`: the whole window the first time, then from the last column
  // sent. Empty (nullopt) when nothing new arrived since the last frame.
  std::optional<Frame> Next(const History& history);
  double column_s() const { return column_s_; }

 private:
  View view_;
  std::shared_ptr<const profile::Profile> profile_;
  double column_s_;
  bool started_ = false;
  std::int64_t last_column_ = 0;  // the newest column sent, maybe not full then
  std::uint64_t last_added_ = 0;  // the history's count then
};

}  // namespace gyrovane::serve
