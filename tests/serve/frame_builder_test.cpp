#include "serve/frame_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

namespace gyrovane::serve {
namespace {

// What a page holds after each frame, kept as app.js keeps it.
struct Page {
  double window_s = 1e9;
  std::vector<Point> points;
  void Apply(const Frame& f) {
    if (f.reset) {
      points.clear();
    } else {
      std::erase_if(points, [&](const Point& p) { return p.t >= f.from_s - 1e-9; });
    }
    points.insert(points.end(), f.points.begin(), f.points.end());
    if (points.empty()) return;
    const double oldest = points.back().t - window_s;
    std::erase_if(points, [&](const Point& p) { return p.t < oldest; });
  }
  std::int16_t Max(std::size_t channel) const {
    std::int16_t m = INT16_MIN;
    for (const Point& p : points) m = std::max(m, p.v[channel]);
    return m;
  }
  std::int16_t Min(std::size_t channel) const {
    std::int16_t m = INT16_MAX;
    for (const Point& p : points) m = std::min(m, p.v[channel]);
    return m;
  }
};

Point Sample(double t, std::int16_t value) {
  Point p{t, {}};
  p.v.fill(value);
  return p;
}

// A stream at `rate` records a second, the page taking a frame every `every` samples, with one
// sample of each sign far off the rest at `spike`.
struct Case {
  const char* name;
  double rate;
  View view;
  int samples;
  int every;
  int spike;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SpikeTest : public ::testing::TestWithParam<Case> {};

TEST_P(SpikeTest, ThePageHoldsEverySpikeInItsWindow) {
  const Case& c = GetParam();
  History history(1 << 20);
  FrameBuilder builder(c.view);
  Page page{c.view.window_s, {}};
  for (int i = 0; i < c.samples; ++i) {
    Point p = Sample(i / c.rate, static_cast<std::int16_t>(i % 7));
    if (i == c.spike) p.v[2] = 30000;
    if (i == c.spike + 1) p.v[5] = -30000;
    history.Add(p);
    if ((i + 1) % c.every == 0) {
      if (auto f = builder.Next(history)) {
        // However long the page took, a frame holds one window at most: two points a column.
        EXPECT_LE(f->points.size(), 2u * static_cast<std::size_t>(c.view.width_px + 2));
        page.Apply(*f);
      }
    }
  }
  if (auto f = builder.Next(history)) page.Apply(*f);
  EXPECT_EQ(page.Max(2), 30000);
  EXPECT_EQ(page.Min(5), -30000);
  // Never more than two points a column, over the window and the column the page still keeps
  // from before it.
  EXPECT_LE(page.points.size(), 2u * static_cast<std::size_t>(c.view.width_px) + 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Views, SpikeTest,
    ::testing::Values(
        // 1,724 samples a second over 10 s on 300 pixels: about 57 samples a column.
        Case{"LineRateNarrowPlot", 1724, {300, 10}, 17240, 40, 9001},
        // The spike in the column still filling when a frame goes out.
        Case{"SpikeInTheOpenColumn", 1724, {300, 10}, 17240, 1, 17000},
        // The page reads seldom: one large frame.
        Case{"SlowPage", 1724, {300, 10}, 17240, 5000, 12345},
        // Ten minutes at 500 a second on a wide plot.
        Case{"LongWindow", 500, {1500, 600}, 300000, 500, 123456},
        // Fewer samples than pixels: every sample as it is.
        Case{"SparseSamples", 100, {800, 10}, 1000, 3, 500}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(FrameBuilder, SendsEverySampleWhileColumnsHoldTwoAtMost) {
  History history(1000);
  FrameBuilder builder(View{1000, 10});  // 10 ms columns, samples every 10 ms
  Page page;
  for (int i = 0; i < 500; ++i) {
    history.Add(Sample(i * 0.01 + 0.003, static_cast<std::int16_t>(i)));
    if (i % 13 == 0) {
      if (auto f = builder.Next(history)) page.Apply(*f);
    }
  }
  if (auto f = builder.Next(history)) page.Apply(*f);
  ASSERT_EQ(page.points.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(page.points[static_cast<std::size_t>(i)].v[0], i);
    EXPECT_DOUBLE_EQ(page.points[static_cast<std::size_t>(i)].t, i * 0.01 + 0.003);
  }
}

TEST(FrameBuilder, NothingNewGivesNoFrame) {
  History history(100);
  FrameBuilder builder(View{100, 10});
  EXPECT_FALSE(builder.Next(history));
  history.Add(Sample(1, 1));
  const auto first = builder.Next(history);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->reset);
  EXPECT_FALSE(builder.Next(history));
  history.Add(Sample(1.5, 2));
  const auto second = builder.Next(history);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->reset);
}

TEST(FrameBuilder, AFirstFrameCoversOnlyTheWindow) {
  History history(100000);
  for (int i = 0; i < 60000; ++i) history.Add(Sample(i * 0.001, 1));  // 60 s
  FrameBuilder builder(View{100, 5});
  const auto f = builder.Next(history);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->from_s, 60 - 0.001 - 5, 0.05 + 1e-9);
  for (const Point& p : f->points) EXPECT_GE(p.t, f->from_s);
  EXPECT_LE(f->points.size(), 2u * 101u);
}

// With a profile the columns are cut from the values in its units. Its gyroscope's x axis has
// a negative scale and its y axis takes in some of x, so the counts' smallest value is not the
// physical one: a builder that cut the counts and converted after would send the wrong extremes.
TEST(FrameBuilder, WithAProfileCutsTheValuesInItsUnits) {
  const auto units = std::make_shared<const profile::Profile>(
      profile::ParseProfile("[gyro]\nunit = \"rad/s\"\nscale = [-0.5, 1, 1]\noffset = [0, 0, 0]\n"
                            "misalignment = [[1, 0, 0], [2, 1, 0], [0, 0, 1]]\n"
                            "[temperature]\nunit = \"degC\"\nscale = 0.01\noffset = 0\n",
                            "units.toml"));
  struct ViewCase {
    const char* name;
    View view;
    std::size_t points;  // the frame's
  };
  const ViewCase cases[] = {{"every sample in a column of its own", {1000, 10}, 50},
                            {"all in one busy column", {1, 10}, 2}};
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    History history(100);
    for (int i = 0; i < 50; ++i) {
      // x: 0, 10, ..., 490 and back to -x at i = 25: -0.5 * x is largest where x is smallest.
      const auto x = static_cast<std::int16_t>(i < 25 ? i * 10 : -i * 10);
      history.Add(Point{i * 0.01 + 0.003, {x, 3, 0, 7, 8, 9, 2500}});
    }
    FrameBuilder builder(c.view, units);
    const auto f = builder.Next(history);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->in_units);
    EXPECT_TRUE(f->points.empty());
    ASSERT_EQ(f->unit_points.size(), c.points);
    double low_x = 1e9, high_x = -1e9, low_y = 1e9, high_y = -1e9;
    for (const UnitPoint& p : f->unit_points) {
      low_x = std::min(low_x, p.v[0]);
      high_x = std::max(high_x, p.v[0]);
      low_y = std::min(low_y, p.v[1]);
      high_y = std::max(high_y, p.v[1]);
      EXPECT_DOUBLE_EQ(p.v[6], 25);  // the temperature in degC
      // The accelerometer is not in the profile: its counts as they are.
      EXPECT_EQ(p.v[3], 7);
      EXPECT_EQ(p.v[5], 9);
    }
    EXPECT_DOUBLE_EQ(high_x, 0.5 * 490);    // from the count -490
    EXPECT_DOUBLE_EQ(low_x, -0.5 * 240);    // from the count 240
    EXPECT_DOUBLE_EQ(high_y, 2 * 245 + 3);  // 2 * x + y, x at its largest
    EXPECT_DOUBLE_EQ(low_y, 2 * -120 + 3);
  }
}

TEST(History, KeepsItsCapacityAndOrdersTimes) {
  History history(3);
  for (int i = 0; i < 5; ++i) history.Add(Sample(i, static_cast<std::int16_t>(i)));
  history.Add(Sample(2.5, 9));  // earlier than the last: moved up to it
  ASSERT_EQ(history.points().size(), 3u);
  EXPECT_EQ(history.points().front().v[0], 3);
  EXPECT_DOUBLE_EQ(history.points().back().t, 4);
  EXPECT_EQ(history.added(), 6u);
}

}  // namespace
}  // namespace gyrovane::serve
