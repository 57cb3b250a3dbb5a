/*
 * Draws Allan deviation curves as one SVG document on log-log axes, returned as a string. A first
 * pass over the curves finds the range of the points that a logarithm can take, and that range,
 * widened to whole decades, fixes the two mappings that place everything inside the plot. Grid,
 * bands, curves and noise lines are then appended in painting order, later ones on top. The legend
 * is a separate pass, so a curve without points is still named there.
 */
#include "analysis/allan_plot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "text/escape.h"

namespace gyrovane::analysis {

namespace {

constexpr double kWidth = 960, kHeight = 640;
// The wide right margin holds the legend; what is left for the plot is 610 by 520.
constexpr double kLeft = 90, kRight = 260, kTop = 60, kBottom = 60;
// The plot of the time series (gyroscope, accelerometer: x, y, z) uses these three first.
constexpr std::string_view kColours[] = {"#d62728", "#2ca02c", "#1f77b4", "#ff7f0e",
                                         "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};
// The floor of flicker noise in units of B: sqrt(2 ln 2 / pi).
constexpr double kFloorPerB = 0.664;

// Both axes take log10, so zero, negative and infinite values have no place on them. NaN fails the
// comparison too.
bool Plottable(double v) {
  return v > 0 && std::isfinite(v);
}

// The decades [lo, hi] that hold every value, at least one decade wide.
struct Decades {
  int lo = 0, hi = 1;
};
Decades DecadesOf(double min, double max) {
  Decades d{static_cast<int>(std::floor(std::log10(min))),
            static_cast<int>(std::ceil(std::log10(max)))};
  if (d.hi <= d.lo) d.hi = d.lo + 1;
  return d;
}

// "10" with the power raised.
std::string PowerOfTen(int power) {
  // The upward shift lasts to the end of the text element, so the power has to come last in a
  // label.
  return fmt::format("10<tspan dy=\"-6\" font-size=\"9\">{}</tspan>", power);
}

std::string Value(double v) {
  return fmt::format("{:.3g}", v);
}

}  // namespace

std::string AllanDeviationSvg(std::span<const AllanPlotCurve> curves,
                              const AllanPlotOptions& options) {
  // Infinity and 0 lose to the first plottable point. A tau_max still at 0 after the loop
  // therefore means that no point was found.
  double tau_min = std::numeric_limits<double>::infinity(), tau_max = 0;
  double adev_min = std::numeric_limits<double>::infinity(), adev_max = 0;
  for (const AllanPlotCurve& c : curves) {
    // Checked for every curve here, so the drawing loop can dereference the pointer without asking
    // again.
    if (!c.curve) throw std::invalid_argument("a curve to plot is missing");
    const AllanCurve& a = *c.curve;
    for (std::size_t i = 0; i < a.tau.size(); ++i) {
      if (!Plottable(a.tau[i]) || !Plottable(a.adev[i])) continue;
      tau_min = std::min(tau_min, a.tau[i]);
      tau_max = std::max(tau_max, a.tau[i]);
      // With bands on, the interval's ends stretch the axis so that the band fits. An end that
      // cannot be plotted is replaced by the deviation itself, as it is when the band is drawn.
      const double low = options.bands && Plottable(a.adev_low[i]) ? a.adev_low[i] : a.adev[i];
      const double high = options.bands && Plottable(a.adev_high[i]) ? a.adev_high[i] : a.adev[i];
      adev_min = std::min(adev_min, low);
      adev_max = std::max(adev_max, high);
    }
  }
  // Must come before DecadesOf, which would otherwise convert the logarithms of 0 and infinity to
  // int.
  if (!(tau_max > 0)) throw std::invalid_argument("no curve has a point to plot");

  const Decades xd = DecadesOf(tau_min, tau_max);
  const Decades yd = DecadesOf(adev_min, adev_max);
  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  // Equal ratios of tau take equal widths: with decades 0 to 2, tau = 10 lies halfway, at 90 + 305
  // = 395.
  const auto x = [&](double tau) {
    return kLeft + (std::log10(tau) - xd.lo) / (xd.hi - xd.lo) * plot_w;
  };
  // SVG's y grows downwards, so the distance is measured from the top decade and larger deviations
  // come out higher.
  const auto y = [&](double adev) {
    return kTop + (yd.hi - std::log10(adev)) / (yd.hi - yd.lo) * plot_h;
  };

  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text class=\"title\" x=\"{2}\" y=\"30\" font-size=\"15\">{3}</text>\n"
      "<defs><clipPath id=\"plot-area\"><rect x=\"{2}\" y=\"{4}\" width=\"{5}\" height=\"{6}\"/>"
      "</clipPath></defs>\n",
      kWidth, kHeight, kLeft, text::XmlText(options.title), kTop, plot_w, plot_h);

  // The grid: a line at each decade, fainter ones at 2 to 9 times it.
  out += "<g class=\"grid\">\n";
  for (int p = xd.lo; p <= xd.hi; ++p) {
    // The last decade gets its own line only, since 2 to 9 times it would lie beyond the plot's
    // edge.
    for (int m = 1; m <= (p < xd.hi ? 9 : 1); ++m) {
      const double px = x(m * std::pow(10.0, p));
      out += fmt::format(
          "<line x1=\"{0:.1f}\" x2=\"{0:.1f}\" y1=\"{1:.1f}\" y2=\"{2:.1f}\" stroke=\"{3}\"/>\n",
          px, kTop, kTop + plot_h, m == 1 ? "#bbb" : "#eee");
    }
    out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n",
                       x(std::pow(10.0, p)), kTop + plot_h + 20, PowerOfTen(p));
  }
  for (int p = yd.lo; p <= yd.hi; ++p) {
    for (int m = 1; m <= (p < yd.hi ? 9 : 1); ++m) {
      const double py = y(m * std::pow(10.0, p));
      out += fmt::format(
          "<line x1=\"{0:.1f}\" x2=\"{1:.1f}\" y1=\"{2:.1f}\" y2=\"{2:.1f}\" stroke=\"{3}\"/>\n",
          kLeft, kLeft + plot_w, py, m == 1 ? "#bbb" : "#eee");
    }
    out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n", kLeft - 8,
                       y(std::pow(10.0, p)) + 4, PowerOfTen(p));
  }
  out += "</g>\n";
  out += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#444\"/>\n", kLeft,
      kTop, plot_w, plot_h);
  out += fmt::format(
      "<text class=\"x-label\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">averaging time "
      "tau (s)</text>\n",
      kLeft + plot_w / 2, kHeight - 15);
  out += fmt::format(
      "<text class=\"y-label\" transform=\"translate({:.1f},{:.1f}) rotate(-90)\" "
      "text-anchor=\"middle\">Allan deviation ({})</text>\n",
      kLeft - 60, kTop + plot_h / 2, text::XmlText(options.unit));

  // The curves, their bands and lines, clipped to the plot.
  const double tau_lo = std::pow(10.0, xd.lo), tau_hi = std::pow(10.0, xd.hi);
  // The noise lines and dots took no part in choosing the axis ranges and may run past them; the
  // clip path cuts them at the frame.
  out += "<g clip-path=\"url(#plot-area)\">\n";
  for (std::size_t k = 0; k < curves.size(); ++k) {
    const AllanCurve& a = *curves[k].curve;
    // The colour follows the curve's index in the span, as in the legend, so skipping an empty
    // curve shifts no colours. The ninth curve starts again with the first colour.
    const std::string_view colour = kColours[k % std::size(kColours)];
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < a.tau.size(); ++i) {
      // The same test as in the range pass, so each index kept here lies within the axes.
      if (Plottable(a.tau[i]) && Plottable(a.adev[i])) points.push_back(i);
    }
    if (points.empty()) continue;
    if (options.bands) {
      std::string band;
      for (const std::size_t i : points) {
        const double high = Plottable(a.adev_high[i]) ? a.adev_high[i] : a.adev[i];
        band += fmt::format("{}{:.1f},{:.1f}", band.empty() ? "M" : " L", x(a.tau[i]), y(high));
      }
      // The upper edge ran left to right; the lower one is walked backwards so that Z closes a
      // simple outline instead of a crossed one.
      for (auto it = points.rbegin(); it != points.rend(); ++it) {
        const double low = Plottable(a.adev_low[*it]) ? a.adev_low[*it] : a.adev[*it];
        band += fmt::format(" L{:.1f},{:.1f}", x(a.tau[*it]), y(low));
      }
      out += fmt::format(
          "<path class=\"band\" d=\"{} Z\" fill=\"{}\" fill-opacity=\"0.15\" stroke=\"none\"/>\n",
          band, colour);
    }
    std::string path;
    for (const std::size_t i : points) {
      path += fmt::format("{}{:.1f},{:.1f}", path.empty() ? "M" : " L", x(a.tau[i]), y(a.adev[i]));
    }
    out += fmt::format(
        "<path class=\"curve\" d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\"/>\n", path,
        colour);

    if (!curves[k].terms) continue;
    const NoiseTerms& t = *curves[k].terms;
    // Each line over the whole time axis: adev = value * (tau / tau_read)^slope.
    const auto line = [&](const char* cls, double value, double tau_read, double slope) {
      // A power law is straight on log-log axes, so the two end points are enough. With value 0.2
      // read at 1 s and slope -0.5, the line stands at 0.02 at 100 s.
      const auto at = [&](double tau) { return value * std::pow(tau / tau_read, slope); };
      out += fmt::format(
          "<line class=\"{}\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" "
          "stroke=\"{}\" stroke-dasharray=\"6 4\"/>\n",
          cls, x(tau_lo), y(at(tau_lo)), x(tau_hi), y(at(tau_hi)), colour);
    };
    const auto dot = [&](const char* cls, double tau, double value) {
      out +=
          fmt::format("<circle class=\"{}\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"3.5\" fill=\"{}\"/>\n",
                      cls, x(tau), y(value), colour);
    };
    if (t.N.value && Plottable(*t.N.value)) {
      // The reading times, 1 s here and 3 s for K, must match those ReadNoiseTerms uses, or the
      // lines would be drawn too high or too low.
      line("slope-n", *t.N.value, 1, -0.5);
      dot("term-n", 1, *t.N.value);
    }
    if (t.B.value && Plottable(*t.B.value)) {
      // ReadNoiseTerms divides the curve's minimum by 0.664 to get B; multiplying it back puts the
      // line on the minimum itself. At slope 0 the reading time has no effect.
      line("slope-b", kFloorPerB * *t.B.value, 1, 0);
      // A tau of 0, the default, has no logarithm and so gets no dot.
      if (Plottable(t.B.tau)) dot("term-b", t.B.tau, kFloorPerB * *t.B.value);
    }
    if (t.K.value && Plottable(*t.K.value)) {
      line("slope-k", *t.K.value, 3, 0.5);
      dot("term-k", 3, *t.K.value);
    }
  }
  out += "</g>\n";

  // The legend: each curve's name, and its terms' values or that it has none.
  const std::string unit = text::XmlText(options.unit);
  // The running y position of the legend, moved on by each row: a curve with terms takes 18 + 3 *
  // 15 + 8 = 71, so the next one starts at 141.
  double ly = kTop + 10;
  for (std::size_t k = 0; k < curves.size(); ++k) {
    const std::string_view colour = kColours[k % std::size(kColours)];
    const double lx = kLeft + plot_w + 15;
    out += fmt::format(
        "<g class=\"legend\"><line x1=\"{0:.1f}\" x2=\"{1:.1f}\" y1=\"{2:.1f}\" y2=\"{2:.1f}\" "
        "stroke=\"{3}\" stroke-width=\"2\"/><text x=\"{4:.1f}\" y=\"{5:.1f}\">{6}</text>\n",
        lx, lx + 20, ly, colour, lx + 26, ly + 4, text::XmlText(curves[k].name));
    ly += 18;
    if (curves[k].terms) {
      const NoiseTerms& t = *curves[k].terms;
      const auto show = [&](const char* symbol, const NoiseTerm& term, const std::string& units) {
        // A term without a value still gets its row, reading "none"; the reason held in why_not is
        // not shown.
        out +=
            fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\">{}</text>\n", lx + 26, ly,
                        term.value ? fmt::format("{} = {} {}", symbol, Value(*term.value), units)
                                   : fmt::format("{}: none", symbol));
        ly += 15;
      };
      show("N", t.N, unit + "/\u221aHz");
      show("B", t.B, unit);
      // The unit per square root of a second, written with Hz because 1/s = Hz.
      show("K", t.K, unit + "\u00b7\u221aHz");
    }
    out += "</g>\n";
    ly += 8;
  }
  out += "</svg>\n";
  return out;
}

}  // namespace gyrovane::analysis
