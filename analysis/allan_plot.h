// The Allan deviation's log-log plot as SVG text: each axis's curve with its confidence band,
// and the lines its noise terms are read from, so the reading can be checked by eye.
//
// For each curve whose terms have values:
//   N: the line of slope -1/2 through N at tau = 1 s,
//   B: the flat line at 0.664 B, the floor the curve touches (B itself is the floor / 0.664),
//   K: the line of slope +1/2 through K at tau = 3 s,
// each dashed in the curve's colour, with a dot where the term is read. A term without a value
// draws no line; the legend gives its value or that it has none.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "analysis/allan.h"

namespace gyrovane::analysis {

struct AllanPlotCurve {
  std::string name;  // "GYROX", "gyrox_rad_s"
  const AllanCurve* curve = nullptr;
  std::optional<NoiseTerms> terms;  // no lines without them
};

struct AllanPlotOptions {
  std::string title;
  // The readings' unit, for the value axis and the terms: "counts", "rad/s", "m/s^2".
  std::string unit = "counts";
  // Shade each curve's confidence interval.
  bool bands = true;
};

// A whole SVG document. Throws std::invalid_argument when no curve has a point (a record too
// short for one tau) or a curve is null.
std::string AllanDeviationSvg(std::span<const AllanPlotCurve> curves,
                              const AllanPlotOptions& options = {});

}  // namespace gyrovane::analysis
