// What a sample file says of itself before its samples, in the same words from every host that
// writes one: the CSV's `#` lines (and the facts of the JSON lines' header object). A file of the
// simulated sensor's samples says so, so they are never taken for real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gyrovane::sensor {

// How the two times are written: seconds since the stream started, or ISO 8601 UTC.
enum class TimeFormat { Seconds, Utc };

struct FileMetadata {
  std::string serial;
  std::string source;  // how the sensor was reached, in words
  bool simulated = false;
  std::int32_t gain = 0, filter = 0, rate = 0;
  std::vector<std::pair<std::string, std::int32_t>> calibration;
  // UTC of the stream's time 0, in microseconds since 1970; nullopt when unknown (a capture
  // recorded without a reading of the real-time clock).
  std::optional<std::int64_t> utc_start_us;
  // The version of gyrovane that stamped the samples: empty for this one, which stamps them
  // now; a converted file keeps the version it was read with.
  std::string version;
  // The sample-time estimator's parameters by name ("window_us" -> "30000000"), where the file
  // said them (MCAP files hold them); written as one line after the calibration.
  std::vector<std::pair<std::string, std::string>> time_estimate;
  // What a file said of itself that this version does not know (a later version's facts, a
  // line added by hand), as key and value, kept through conversions and written last.
  std::vector<std::pair<std::string, std::string>> other;
  // What the values are in, when a sensor profile converts them: its name and the physical
  // columns' units ("sensor.toml: gyrox_rad_s.. in rad/s, ..."). Empty: counts only.
  std::string profile;
};

// What the two times of a sample are, before their unit.
inline constexpr std::string_view kTimeMeaning =
    "when the sample was taken: estimated from the arrivals by fitting the sensor's clock";
inline constexpr std::string_view kArrivalMeaning = "when the host read the sample from the link";

// The version files name as their writer's: "1.0.0".
std::string ToolVersion();

// What the values are in, in words: counts, and the profile's physical columns when there is one.
std::string UnitsWords(const FileMetadata& meta);

// The metadata's lines, without "# " and the newline: what the CSV writes, and what the README
// shows.
std::vector<std::string> MetadataLines(const FileMetadata& meta, TimeFormat time);

}  // namespace gyrovane::sensor
