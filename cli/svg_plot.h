// A recording as a picture: the samples of a CSV written by `gyrovane stream`, drawn as three
// panels against their time (gyroscope axes, accelerometer axes, temperature) in SVG, which
// every browser shows and which needs no plotting library.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gyrovane::cli {

struct SampleSeries {
  // Seconds: since the stream started, or since the first sample for a file of UTC times.
  std::vector<double> time_s;
  std::string time_label = "time since the stream started (s)";
  // The file's last line was cut short (a run that was killed) and is left out.
  bool torn = false;
  // GYROX, GYROY, GYROZ, ACCELX, ACCELY, ACCELZ, TEMP, each as long as time_s.
  std::array<std::vector<double>, 7> values;
  // Where records were lost: the indexes of the samples in front of which the sample numbers
  // jump (or a JSON line says so), in order. The plot breaks its lines there.
  std::vector<std::size_t> breaks;
};

// Reads the stream's CSV: its # lines, its column names (of any of the CSV's time formats, or of
// files from before the sample times), its rows. nullopt with the line and reason in `why`.
std::optional<SampleSeries> ReadSampleCsv(std::istream& in, std::string* why);

// Reads the stream's JSON lines: its header object, then one object a sample, with its time as
// time_s, time_utc or (from before the sample times) host_time_s. nullopt with the line and
// reason in `why`.
std::optional<SampleSeries> ReadSampleJsonl(std::istream& in, std::string* why);

// The whole SVG document.
std::string RenderSvg(const SampleSeries& series, std::string_view title);

}  // namespace gyrovane::cli
