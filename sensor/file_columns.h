// The column names of the sample files every host writes and reads back: the command line's CSV,
// the Python package's reader of it, and any host that writes the same files.
#pragma once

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

}  // namespace gyrovane::sensor
