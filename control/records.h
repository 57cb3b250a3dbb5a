// The sensor's inbound records, decoded as pure functions over bytes: no state, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gyrovane::records {

inline constexpr std::size_t kFieldWidth = 4;
inline constexpr std::size_t kDataLength = 29;  // also the error record's length
inline constexpr std::size_t kErrorLength = 29;
inline constexpr std::size_t kSettingsLength = 109;
inline constexpr std::size_t kShortestRecord = 29;
inline constexpr char kDataType = 'H';
inline constexpr char kSettingsType = 'S';
inline constexpr char kErrorType = '?';

// A four-character field: its leading run of hex digits (0-9, A-F, a-f) read as a 16-bit
// two's-complement number; an empty run is 0. "7FFF" 32767, "8000" -32768, "12G4" 18.
// `field` must hold at least four characters; only the first four are looked at.
std::int16_t DecodeField(std::string_view field);

struct Sample {
  std::int32_t gyro_x, gyro_y, gyro_z, accel_x, accel_y, accel_z, temp;
  bool operator==(const Sample&) const = default;
};

struct Settings {
  std::array<std::int32_t, 24> calibration;  // ZERO_GYRO_X .. TCGAIN_ACCEL_Z
  std::int16_t interleave;
  std::int32_t filter;
  std::int32_t gain;
  bool operator==(const Settings&) const = default;
};

// Each takes a view whose first character is the type character and which holds the whole
// record (kDataLength / kSettingsLength / kErrorLength characters at least).
Sample DecodeData(std::string_view record);
Settings DecodeSettings(std::string_view record);
std::int16_t DecodeErrorCode(std::string_view record);

// What the front of a receive buffer holds.
enum class Front {
  NeedMore,  // fewer than 29 characters, or an incomplete settings record: wait for more
  Data,      // a complete data record
  Settings,  // a complete settings record
  Error,     // a complete error record
  Skip,      // characters that begin no record; `length` of them are to be dropped
};
struct Framing {
  Front front;
  std::size_t length;  // characters the record (or the run to skip) occupies
};

// Classifies the buffer's front. Characters in front of the next record type ("H", "S" or "?")
// are skipped in one step, the whole buffer when it holds no type character at all.
Framing Classify(std::string_view buffer);

// Encoders, for the simulated sensor and tests: upper-case hex, four digits per field.
void EncodeField(std::int32_t value, char* out);
std::array<char, kDataLength> EncodeData(const Sample& s);
std::array<char, kSettingsLength> EncodeSettings(const Settings& s);
std::array<char, kErrorLength> EncodeError(std::int32_t code);

}  // namespace gyrovane::records
