// A recording as a picture: the samples of a file written by `gyrovane stream` (CSV, JSON lines
// or MCAP), drawn as three panels against their time (gyroscope axes, accelerometer axes,
// temperature) in SVG, which every browser shows and which needs no plotting library.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/sample_files.h"

namespace gyrovane::cli {

struct SampleSeries {
  // Seconds: since the stream started, or since the first sample for a file of UTC times.
  std::vector<double> time_s;
  std::string time_label = "time since the stream started (s)";
  // GYROX, GYROY, GYROZ, ACCELX, ACCELY, ACCELZ, TEMP, each as long as time_s.
  std::array<std::vector<double>, 7> values;
  // Where records were lost: the indexes of the samples in front of which the sample numbers
  // jump (or a JSON line says so), in order. The plot breaks its lines there.
  std::vector<std::size_t> breaks;
  // What the file says of itself; nullopt for a file written without it.
  std::optional<FileMetadata> metadata;
};

// The samples of a CSV, JSON lines or MCAP file (sample_files.h), and in `end` whether it ended
// early. Throws CommandError for what is not such a file.
SampleSeries ReadSampleSeries(std::istream& in, const std::string& name, SampleFileEnd* end);

// The whole SVG document.
std::string RenderSvg(const SampleSeries& series, std::string_view title);

}  // namespace gyrovane::cli
