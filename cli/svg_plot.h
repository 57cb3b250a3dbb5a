// A recording as a picture: the samples of a CSV written by `gyrovane stream`, drawn as three
// panels against the host's time (gyroscope axes, accelerometer axes, temperature) in SVG,
// which every browser shows and which needs no plotting library.
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gyrovane::cli {

struct SampleSeries {
  std::vector<double> time_s;
  // GYROX, GYROY, GYROZ, ACCELX, ACCELY, ACCELZ, TEMP, each as long as time_s.
  std::array<std::vector<double>, 7> values;
};

// Reads the stream's CSV (its header line first). nullopt with the line and reason in `why`.
std::optional<SampleSeries> ReadSampleCsv(std::istream& in, std::string* why);

// The whole SVG document.
std::string RenderSvg(const SampleSeries& series, std::string_view title);

}  // namespace gyrovane::cli
