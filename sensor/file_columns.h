// The column names of the sample files every host writes and reads back (the command line's CSV
// and JSON lines, the Python package's readers of them, and any host that writes the same files),
// and how a value is found in a line of the JSON lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace gyrovane::sensor {

// The CSV's column names, without the newline, for each time format.
inline constexpr std::string_view kCsvHeader =
    "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP";
inline constexpr std::string_view kCsvUtcHeader =
    "time_utc,arrival_utc,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP";
// The column names of files written before the sample times, which had the host's time only.
inline constexpr std::string_view kCsvHostTimeHeader =
    "host_time_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP";

// The value after `quoted_key` (`"name":`) in a line of the hosts' JSON lines: up to the next ','
// or '}' (numbers, null) or the closing quote (strings, without their quotes). Empty when the key
// is not there. Each of the hosts' lines is one flat object, whose strings hold no quote.
inline std::string_view JsonLineValue(std::string_view line, std::string_view quoted_key) {
  const std::size_t at = line.find(quoted_key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + quoted_key.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find('"'));
  }
  return rest.substr(0, rest.find_first_of(",}"));
}

}  // namespace gyrovane::sensor
