#include "cli/svg_plot.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>

#include "cli/sample_writer.h"
#include "sensor/file_columns.h"
#include "timing/utc_time.h"

namespace gyrovane::cli {

namespace {

constexpr double kWidth = 960;
constexpr double kPanelHeight = 220;
constexpr double kLeft = 80, kRight = 150, kTop = 60, kGap = 50;
// Points drawn per line at most: a long recording keeps its envelope (each column's lowest and
// highest value) without a megabyte of path.
constexpr std::size_t kMaxColumns = 1200;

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

std::string Escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A step of 1, 2 or 5 times a power of ten giving about `target` intervals over `span`.
double NiceStep(double span, int target) {
  if (!(span > 0)) return 1;
  const double raw = span / target;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

std::string Number(double v) {
  if (std::fabs(v) < 1e-9) v = 0;
  return fmt::format("{:g}", v);
}

// A row's fields: the leading time columns as text (read by the header's format), then the
// sample number and the seven values.
// `extra` columns follow them (a profile's physical values), left unread.
bool SplitCsvLine(std::string_view line, std::size_t times, std::size_t extra,
                  std::array<std::string_view, 2>* t, std::array<double, 8>* out) {
  std::size_t field = 0;
  std::size_t start = 0;
  const std::size_t total = times + 8 + extra;
  while (field < total) {
    const std::size_t comma = line.find(',', start);
    const std::string_view text = line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (text.empty()) return false;
    if (field < times) {
      (*t)[field] = text;
    } else if (field < times + 8) {
      double v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) return false;
      (*out)[field - times] = v;
    }
    ++field;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return field == total && line.find(',', start) == std::string_view::npos;
}

bool ParseSeconds(std::string_view text, double* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<SampleSeries> ReadSampleCsv(std::istream& in, std::string* why) {
  enum class Times { Seconds, Utc, HostTime };
  SampleSeries s;
  std::string line;
  std::size_t number = 0;
  std::optional<Times> times;
  std::size_t extra = 0;
  std::optional<std::int64_t> first_utc;
  std::uint64_t last_sample = 0;
  while (std::getline(in, line)) {
    ++number;
    if (in.eof()) {
      // No line end: the writer was stopped in the middle of this line.
      s.torn = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '#') continue;
    if (!times) {
      // A profile's physical columns may follow the counts' names.
      const auto header = [&](std::string_view names) {
        if (line.rfind(names, 0) != 0) return false;
        if (line.size() == names.size()) return true;
        if (line[names.size()] != ',') return false;
        extra = static_cast<std::size_t>(
            std::count(line.begin() + static_cast<std::ptrdiff_t>(names.size()), line.end(), ','));
        return true;
      };
      if (header(kCsvHeader)) {
        times = Times::Seconds;
      } else if (header(kCsvUtcHeader)) {
        times = Times::Utc;
        s.time_label = "time since the first sample (s)";
      } else if (line == kCsvHostTimeHeader) {
        times = Times::HostTime;
        s.time_label = "host time since the stream started (s)";
      } else {
        *why = fmt::format("line {}: expected the header \"{}\" of gyrovane stream's CSV", number,
                           kCsvHeader);
        return std::nullopt;
      }
      continue;
    }
    if (line.empty()) continue;
    std::array<std::string_view, 2> t{};
    std::array<double, 8> f{};
    const std::size_t columns = *times == Times::HostTime ? 1 : 2;
    double time_s = 0;
    bool ok = SplitCsvLine(line, columns, extra, &t, &f);
    if (ok && *times == Times::Utc) {
      const auto utc = timing::ParseUtc(t[0]);
      ok = utc.has_value();
      if (ok) {
        if (!first_utc) first_utc = *utc;
        time_s = static_cast<double>(*utc - *first_utc) / 1e6;
      }
    } else if (ok) {
      ok = ParseSeconds(t[0], &time_s);
    }
    if (!ok) {
      *why = fmt::format("line {}: expected a sample: {} time{}, its number and seven values",
                         number, columns, columns == 1 ? "" : "s");
      return std::nullopt;
    }
    const auto sample = static_cast<std::uint64_t>(f[0]);
    if (!s.time_s.empty() && sample != last_sample + 1) s.breaks.push_back(s.time_s.size());
    last_sample = sample;
    s.time_s.push_back(time_s);
    for (std::size_t i = 0; i < 7; ++i) s.values[i].push_back(f[i + 1]);
  }
  if (!times) {
    *why = number == 0 ? "the file is empty" : "no column names: not a CSV of gyrovane stream";
    return std::nullopt;
  }
  return s;
}

namespace {

// The text after "key": in a line of JSON lines, as sensor::JsonLineValue finds it.
std::string_view JsonValue(std::string_view line, std::string_view key) {
  return sensor::JsonLineValue(line, fmt::format("\"{}\":", key));
}

}  // namespace

std::optional<SampleSeries> ReadSampleJsonl(std::istream& in, std::string* why) {
  static constexpr std::array<std::string_view, 7> kValues = {"GYROX",  "GYROY",  "GYROZ", "ACCELX",
                                                              "ACCELY", "ACCELZ", "TEMP"};
  SampleSeries s;
  std::string line;
  std::size_t number = 0;
  std::optional<std::int64_t> first_utc;
  std::uint64_t last_sample = 0;
  bool gap_said = false;
  while (std::getline(in, line)) {
    ++number;
    if (in.eof()) {
      s.torn = true;  // no line end: the writer was stopped in the middle of this line
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.rfind("{\"header\":", 0) == 0) continue;
    if (line.rfind("{\"gap\":", 0) == 0) {
      gap_said = true;
      continue;
    }
    bool ok = line.front() == '{' && line.back() == '}';
    double time_s = 0;
    if (const auto utc_text = JsonValue(line, "time_utc"); ok && !utc_text.empty()) {
      const auto utc = timing::ParseUtc(utc_text);
      ok = utc.has_value();
      if (ok) {
        if (!first_utc) first_utc = *utc;
        time_s = static_cast<double>(*utc - *first_utc) / 1e6;
        s.time_label = "time since the first sample (s)";
      }
    } else if (ok) {
      std::string_view seconds = JsonValue(line, "time_s");
      if (seconds.empty()) {
        seconds = JsonValue(line, "host_time_s");
        s.time_label = "host time since the stream started (s)";
      }
      ok = ParseSeconds(seconds, &time_s);
    }
    std::array<double, 7> values{};
    for (std::size_t i = 0; ok && i < kValues.size(); ++i) {
      const std::string_view text = JsonValue(line, kValues[i]);
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), values[i]);
      ok = !text.empty() && ec == std::errc() && end == text.data() + text.size();
    }
    if (!ok) {
      *why = fmt::format(
          "line {}: expected a sample of gyrovane stream's JSON lines: its time "
          "and seven values",
          number);
      return std::nullopt;
    }
    std::uint64_t sample = last_sample + 1;
    if (const std::string_view text = JsonValue(line, "sample"); !text.empty()) {
      std::from_chars(text.data(), text.data() + text.size(), sample);
    }
    if (!s.time_s.empty() && (gap_said || sample != last_sample + 1)) {
      s.breaks.push_back(s.time_s.size());
    }
    gap_said = false;
    last_sample = sample;
    s.time_s.push_back(time_s);
    for (std::size_t i = 0; i < 7; ++i) s.values[i].push_back(values[i]);
  }
  return s;
}

std::string RenderSvg(const SampleSeries& s, std::string_view title) {
  const double plot_w = kWidth - kLeft - kRight;
  const double height = kTop + 3 * kPanelHeight + 2 * kGap + 50;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"22\" font-size=\"15\">{3}</text>\n",
      kWidth, height, kLeft, Escape(title));

  const std::size_t n = s.time_s.size();
  double t0 = n > 0 ? s.time_s.front() : 0;
  double t1 = n > 0 ? s.time_s.back() : 1;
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
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
    }
    if (!(hi > lo)) {
      lo -= 1;
      hi += 1;
    }
    const double vstep = NiceStep(hi - lo, 5);
    lo = std::floor(lo / vstep) * vstep;
    hi = std::ceil(hi / vstep) * vstep;
    const auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * plot_w; };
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
          const std::size_t b = c * n / kMaxColumns, e = (c + 1) * n / kMaxColumns;
          if (breaks_in(b, e)) move = true;
          std::size_t imin = b, imax = b;
          for (std::size_t i = b; i < e; ++i) {
            if (v[i] < v[imin]) imin = i;
            if (v[i] > v[imax]) imax = i;
          }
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
  out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n",
                     kLeft + plot_w / 2, height - 12, Escape(s.time_label));
  out += "</svg>\n";
  return out;
}

}  // namespace gyrovane::cli
