/*
 * Builds the descriptive lines that go before a file's samples. MetadataLines sets them out in a
 * fixed order: the sensor and its settings, the start time, what the two time columns mean, units
 * and calibration, then the optional estimator parameters and any facts kept from another file.
 * UnitsWords supplies the units' wording, and ToolVersion the version when the metadata names
 * none.
 */
#include "sensor/file_metadata.h"

#include <fmt/format.h>

#include "about/about.h"
#include "sensor/words.h"
#include "timing/utc_time.h"

namespace gyrovane::sensor {

std::string ToolVersion() {
  const about::LibraryInfo info = about::ThisLibrary();
  return fmt::format("{}.{}.{}", info.major, info.minor, info.revision);
}

std::string UnitsWords(const FileMetadata& meta) {
  if (meta.profile.empty()) {
    return "GYROX..TEMP are counts, as the sensor sends them (no sensor profile)";
  }
  return "GYROX..TEMP are counts; the sensor profile " + meta.profile;
}

std::vector<std::string> MetadataLines(const FileMetadata& meta, TimeFormat time) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("gyrovane {}: samples of a six-axis inertial sensor",
                              meta.version.empty() ? ToolVersion() : meta.version));
  lines.push_back(fmt::format("sensor: {}", meta.serial));
  lines.push_back(
      fmt::format("simulated: {}",
                  meta.simulated ? "yes, the built-in simulated sensor: NOT REAL DATA" : "no"));
  lines.push_back(fmt::format("source: {}", meta.source));
  lines.push_back(fmt::format("settings: {}", SettingsInWords(meta.gain, meta.filter, meta.rate)));
  // The test is on the optional, not its value, so a start of 0 is still written as a time.
  lines.push_back(fmt::format(
      "utc_start: {}", meta.utc_start_us ? timing::FormatUtc(*meta.utc_start_us)
                                         : std::string("unknown (the capture holds no UTC time)")));
  // The names written here match the time columns of the CSV header for the same format, so change
  // them together.
  if (time == TimeFormat::Utc) {
    lines.push_back(fmt::format("time_utc: {}, in UTC", kTimeMeaning));
    lines.push_back(fmt::format("arrival_utc: {}, in UTC", kArrivalMeaning));
  } else {
    lines.push_back(
        fmt::format("time_s: {}; seconds since the stream started (utc_start)", kTimeMeaning));
    lines.push_back(
        fmt::format("arrival_s: {}; seconds since the stream started", kArrivalMeaning));
  }
  lines.push_back("units: " + UnitsWords(meta));
  // Each pair brings its own leading space: a=1 and b=2 give "calibration: a=1 b=2". With no pairs
  // the bare label is still written, while an empty time estimate gets no line.
  std::string calibration = "calibration:";
  for (const auto& [name, value] : meta.calibration) {
    calibration += fmt::format(" {}={}", name, value);
  }
  lines.push_back(calibration);
  if (!meta.time_estimate.empty()) {
    std::string estimate = "time_estimate:";
    for (const auto& [name, value] : meta.time_estimate) {
      estimate += fmt::format(" {}={}", name, value);
    }
    lines.push_back(estimate);
  }
  for (const auto& [key, value] : meta.other) {
    // An entry without a value is written as its key alone, with no colon added.
    lines.push_back(value.empty() ? key : fmt::format("{}: {}", key, value));
  }
  return lines;
}

}  // namespace gyrovane::sensor
