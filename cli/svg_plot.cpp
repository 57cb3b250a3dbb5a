/*
 * Reads a sample file into columns of numbers and draws them as one SVG picture of three stacked
 * panels over a common time range. Reading goes through a visitor that appends each row to the
 * series and notes where records are missing, as indices into those columns. The renderer uses
 * these indices to lift the pen, so a loss shows as a hole in the line. Each panel gets a value
 * scale of its own.
 */
#include "cli/svg_plot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <istream>

#include "text/escape.h"

namespace gyrovane::cli {

namespace {

constexpr double kWidth = 960;
constexpr double kPanelHeight = 220;
// The left margin holds the value labels and the unit, the right one the legend.
constexpr double kLeft = 80, kRight = 150, kTop = 60, kGap = 50;
// Points drawn per line at most: a long recording keeps its envelope (each column's lowest and
// highest value) without a megabyte of path.
constexpr std::size_t kMaxColumns = 1200;

// Entry k of `columns`, of `names` and of kColours belong to the same line. A column of -1 is
// skipped before its null name is used.
struct Panel {
  const char* title;
  const char* unit;
  std::array<int, 3> columns;  // indices into SampleSeries::values; -1 unused
  std::array<const char*, 3> names;
};

constexpr std::array<Panel, 3> kPanels = {{
    {"Gyroscope", "counts", {0, 1, 2}, {"GYROX", "GYROY", "GYROZ"}},
    {"Accelerometer", "counts", {3, 4, 5}, {"ACCELX", "ACCELY", "ACCELZ"}},
    {"Temperature", "counts", {6, -1, -1}, {"TEMP", nullptr, nullptr}},
}};
constexpr std::array<const char*, 3> kColours = {"#d62728", "#2ca02c", "#1f77b4"};

// A step of 1, 2 or 5 times a power of ten giving about `target` intervals over `span`.
double NiceStep(double span, int target) {
  if (!(span > 0)) return 1;
  // A span of 30 with target 8 gives raw 3.75 and power 1, so the step is 5 and there are 6
  // intervals.
  const double raw = span / target;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

std::string Number(double v) {
  // Adding a fractional step again and again can leave a tiny remainder where zero is meant; the
  // label should still read 0, and not -0.
  if (std::fabs(v) < 1e-9) v = 0;
  return fmt::format("{:g}", v);
}

}  // namespace

namespace {

// Fills a series it only refers to, so that series must outlive it. Head has to come before the
// rows, as it decides how their times are read.
class SeriesOf final : public SampleFileVisitor {
 public:
  explicit SeriesOf(SampleSeries& s) : s_(s) {}
  void Head(const SampleFileHead& head) override {
    s_.metadata = head.metadata;
    utc_ = head.time == TimeFormat::Utc;
    if (utc_) s_.time_label = "time since the first sample (s)";
    if (head.host_time_only) s_.time_label = "host time since the stream started (s)";
  }
  void Row(std::int64_t time_us, std::int64_t, std::uint64_t number,
           const records::Sample& v) override {
    // Taken before this row is appended, so a break is the index of the first sample after the
    // loss: rows numbered 0, 1, 2, 6 give a break at 3. The first row never makes one, having no
    // line before it.
    if (!s_.time_s.empty() && (gap_said_ || number != last_number_ + 1)) {
      s_.breaks.push_back(s_.time_s.size());
    }
    gap_said_ = false;
    last_number_ = number;
    if (utc_ && !first_utc_) first_utc_ = time_us;
    // UTC times are subtracted as whole microseconds before the division, which keeps the doubles
    // small and exact enough; other times stay as the file gives them.
    s_.time_s.push_back(static_cast<double>(time_us - (utc_ ? *first_utc_ : 0)) / 1e6);
    // This order is what the column indices in kPanels refer to; change both together.
    const std::int32_t values[] = {v.gyro_x,  v.gyro_y,  v.gyro_z, v.accel_x,
                                   v.accel_y, v.accel_z, v.temp};
    for (std::size_t i = 0; i < 7; ++i) s_.values[i].push_back(values[i]);
  }
  void Gap(std::uint64_t, std::uint32_t) override { gap_said_ = true; }

 private:
  SampleSeries& s_;
  bool utc_ = false;
  bool gap_said_ = false;
  std::uint64_t last_number_ = 0;
  std::optional<std::int64_t> first_utc_;
};

}  // namespace

// `end` is written without a test, so it must not be null.
SampleSeries ReadSampleSeries(std::istream& in, const std::string& name, SampleFileEnd* end) {
  SampleSeries s;
  SeriesOf visitor(s);
  *end = ReadSampleFile(in, name, visitor);
  return s;
}

// Every column in `values` must be as long as `time_s`, since one index serves both. An empty
// series still gives frames, grids and legends.
std::string RenderSvg(const SampleSeries& s, std::string_view title) {
  const double plot_w = kWidth - kLeft - kRight;
  // The 3 and 2 are the panels and the gaps between them, to be kept in step with kPanels: 60 +
  // 660 + 100 + 50 = 870.
  const double height = kTop + 3 * kPanelHeight + 2 * kGap + 50;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"22\" font-size=\"15\">{3}</text>\n",
      kWidth, height, kLeft, text::XmlText(title));

  const std::size_t n = s.time_s.size();
  double t0 = n > 0 ? s.time_s.front() : 0;
  double t1 = n > 0 ? s.time_s.back() : 1;
  // No samples give 0 to 1, and a single sample is widened to one second, so that x() never
  // divides by zero.
  if (!(t1 > t0)) t1 = t0 + 1;
  const double tstep = NiceStep(t1 - t0, 8);

  for (std::size_t p = 0; p < kPanels.size(); ++p) {
    const Panel& panel = kPanels[p];
    const double top = kTop + static_cast<double>(p) * (kPanelHeight + kGap);
    double lo = 0, hi = 0;
    bool any = false;
    for (const int c : panel.columns) {
      if (c < 0) continue;
      for (const double v : s.values[static_cast<std::size_t>(c)]) {
        // The first value sets both limits, so zero is not forced into the range: 500 to 520 stays
        // that.
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
    }
    // A flat line at 7 gets the range 6 to 8, and a panel without values gets -1 to 1; y() needs a
    // height above zero.
    if (!(hi > lo)) {
      lo -= 1;
      hi += 1;
    }
    const double vstep = NiceStep(hi - lo, 5);
    // Limits move outwards to whole steps: -130 to 270 has a step of 100 and becomes -200 to 300.
    lo = std::floor(lo / vstep) * vstep;
    hi = std::ceil(hi / vstep) * vstep;
    const auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * plot_w; };
    // SVG's y grows downwards, so `hi` lands on the panel's top edge.
    const auto y = [&](double v) { return top + (hi - v) / (hi - lo) * kPanelHeight; };

    out += fmt::format("<g>\n<text x=\"{}\" y=\"{}\" font-weight=\"bold\">{}</text>\n", kLeft,
                       top - 8, panel.title);
    // Grid and value labels.
    for (double v = lo; v <= hi + vstep / 2; v += vstep) {
      out += fmt::format(
          "<line x1=\"{0:.1f}\" x2=\"{1:.1f}\" y1=\"{2:.1f}\" y2=\"{2:.1f}\" stroke=\"#ddd\"/>"
          "<text x=\"{3:.1f}\" y=\"{4:.1f}\" text-anchor=\"end\">{5}</text>\n",
          kLeft, kLeft + plot_w, y(v), kLeft - 6, y(v) + 4, Number(v));
    }
    // The time range is not rounded, so lines start at the first whole step inside it: 0.3 to 9.7
    // gives 2, 4, 6, 8. The small slack keeps a last line that rounding pushed just past t1.
    for (double t = std::ceil(t0 / tstep) * tstep; t <= t1 + tstep / 1000; t += tstep) {
      out += fmt::format(
          "<line x1=\"{0:.1f}\" x2=\"{0:.1f}\" y1=\"{1:.1f}\" y2=\"{2:.1f}\" stroke=\"#ddd\"/>"
          "<text x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\">{4}</text>\n",
          x(t), top, top + kPanelHeight, top + kPanelHeight + 15, Number(t));
    }
    out += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#444\"/>\n",
        kLeft, top, plot_w, kPanelHeight);
    out += fmt::format(
        "<text transform=\"translate({:.1f},{:.1f}) rotate(-90)\" text-anchor=\"middle\">{}"
        "</text>\n",
        kLeft - 55, top + kPanelHeight / 2, panel.unit);

    for (std::size_t k = 0; k < panel.columns.size(); ++k) {
      if (panel.columns[k] < 0) continue;
      const auto& v = s.values[static_cast<std::size_t>(panel.columns[k])];
      std::string path;
      // A line never runs across records that were lost: it starts again after them.
      bool move = true;
      const auto point = [&](double t, double value) {
        path += fmt::format("{}{:.1f},{:.1f}", move ? (path.empty() ? "M" : " M") : " L", x(t),
                            y(value));
        move = false;
      };
      // Only moves forward, so breaks_in must be asked for ranges in ascending order; each line
      // starts again from zero.
      std::size_t next_break = 0;
      // Whether a gap lies in front of a sample of [from, to): the next point starts a new line.
      const auto breaks_in = [&](std::size_t from, std::size_t to) {
        bool found = false;
        while (next_break < s.breaks.size() && s.breaks[next_break] < to) {
          if (s.breaks[next_break] >= from) found = true;
          ++next_break;
        }
        return found;
      };
      if (n <= kMaxColumns) {
        for (std::size_t i = 0; i < n; ++i) {
          if (breaks_in(i, i + 1)) move = true;
          point(s.time_s[i], v[i]);
        }
      } else {
        // Each column's lowest and highest value, in the order they occur.
        for (std::size_t c = 0; c < kMaxColumns; ++c) {
          // Whole-number bounds leave no sample out or in two columns: 3000 samples give [0, 2),
          // then [2, 5). With n above kMaxColumns no column is empty, so v[b] exists.
          const std::size_t b = c * n / kMaxColumns, e = (c + 1) * n / kMaxColumns;
          if (breaks_in(b, e)) move = true;
          std::size_t imin = b, imax = b;
          for (std::size_t i = b; i < e; ++i) {
            // Strict comparisons keep the first of equal values, so a flat column has imin equal
            // to imax and draws one point.
            if (v[i] < v[imin]) imin = i;
            if (v[i] > v[imax]) imax = i;
          }
          // The earlier index goes first, so the path does not run back in time.
          point(s.time_s[std::min(imin, imax)], v[std::min(imin, imax)]);
          if (imin != imax) point(s.time_s[std::max(imin, imax)], v[std::max(imin, imax)]);
        }
      }
      if (!path.empty()) {
        out += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1\"/>\n",
                           path, kColours[k]);
      }
      out += fmt::format(
          "<line x1=\"{0:.1f}\" x2=\"{1:.1f}\" y1=\"{2:.1f}\" y2=\"{2:.1f}\" stroke=\"{3}\" "
          "stroke-width=\"2\"/><text x=\"{4:.1f}\" y=\"{5:.1f}\">{6}</text>\n",
          kLeft + plot_w + 12, kLeft + plot_w + 32, top + 14 + 18 * static_cast<double>(k),
          kColours[k], kLeft + plot_w + 38, top + 18 + 18 * static_cast<double>(k), panel.names[k]);
    }
    out += "</g>\n";
  }
  // Sits in the 50 units left below the last panel, under its time labels.
  out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n",
                     kLeft + plot_w / 2, height - 12, text::XmlText(s.time_label));
  out += "</svg>\n";
  return out;
}

}  // namespace gyrovane::cli
