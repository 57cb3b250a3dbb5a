// A sensor profile: how a particular sensor's counts become physical units.
//
// The sensor's protocol gives counts only; what a count means depends on the part, its gain
// setting and its own calibration, so the conversion comes from a profile the user supplies
// (a TOML file, profile/PROFILE_FORMAT.md) and never from a formula guessed here. Per group
// (gyroscope, accelerometer), per axis i, at temperature T (in the profile's temperature unit):
//
//   offset_i(T) = offset_i + offset_tc_i * (T - t_ref)
//   scale_i(T)  = scale_i * (1 + scale_tc_i * (T - t_ref))
//   u_i         = scale_i(T) * (raw_i - offset_i(T))
//   physical    = misalignment * u            (3x3, identity when absent)
//
// and the temperature itself: T = scale * (raw - offset).
//
// Reading refuses a profile with a wrong shape (a key of the wrong type, a list of the wrong
// length, a key it does not know), a zero scale or an unknown unit, naming the line and the key.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "control/records.h"

namespace gyrovane::profile {

// The units a profile may give, with the names it gives them by.
enum class Unit {
  kRadPerSecond,     // "rad/s"
  kDegreePerSecond,  // "deg/s"
  kMeterPerSecond2,  // "m/s^2" (also "m/s²", "m/s2")
  kStandardGravity,  // "g"
  kDegreeCelsius,    // "degC" (also "°C", "C")
  kKelvin,           // "K"
};
// The unit's name as a profile writes it ("rad/s", "m/s^2", "degC").
std::string_view UnitName(Unit unit);
// The suffix of a column in that unit: "rad_s", "deg_s", "m_s2", "g", "c", "k".
std::string_view UnitSuffix(Unit unit);

using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<Vector3, 3>;  // rows

inline constexpr Matrix3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The gyroscope's or the accelerometer's three axes.
struct AxisGroup {
  Unit unit;
  Vector3 scale{1, 1, 1};   // physical unit per count
  Vector3 offset{0, 0, 0};  // counts
  Matrix3 misalignment = kIdentity;
  Vector3 offset_tc{0, 0, 0};  // counts per temperature unit
  Vector3 scale_tc{0, 0, 0};   // fraction of the scale per temperature unit
  double t_ref = 0;            // the temperature the offsets and scales hold at

  bool HasTemperatureCoefficients() const;
};

struct Temperature {
  Unit unit;
  double scale = 1;   // temperature unit per count
  double offset = 0;  // counts
};

struct Profile {
  // What files say the data was converted with; the file's name without its extension when
  // the profile names nothing.
  std::string name;
  std::optional<AxisGroup> gyro;
  std::optional<AxisGroup> accel;
  std::optional<Temperature> temperature;
};

// A profile that cannot be used: where and why.
class ProfileError : public std::runtime_error {
 public:
  ProfileError(const std::string& source, int line, const std::string& key, const std::string& why);
  int line() const { return line_; }               // 0 when the fault has no line (a missing key)
  const std::string& key() const { return key_; }  // dotted: "gyro.scale"

 private:
  int line_;
  std::string key_;
};

// Reads a profile from TOML text; `source` names it in errors and gives the default name.
// Throws ProfileError.
Profile ParseProfile(std::string_view text, const std::string& source);
// Reads a profile file. Throws ProfileError, also when the file cannot be read.
Profile ReadProfile(const std::filesystem::path& path);
// The profile as TOML that ParseProfile reads back to the same profile, every number to the
// last bit.
std::string WriteProfile(const Profile& profile);

// One group's three axes in physical units, at temperature `t` (in the profile's temperature
// unit; ignored without temperature coefficients).
Vector3 ToPhysical(const AxisGroup& group, const Vector3& raw, double t);
double ToPhysical(const Temperature& temperature, double raw);

// A sample in physical units; a group the profile leaves out is absent.
struct PhysicalSample {
  std::optional<Vector3> gyro;
  std::optional<Vector3> accel;
  std::optional<double> temperature;
};
// The temperature coefficients use the sample's own temperature.
PhysicalSample ToPhysical(const Profile& profile, const records::Sample& sample);

// The most physical values a sample has: three axes of two groups and the temperature.
inline constexpr std::size_t kMaxPhysicalColumns = 7;

// A physical column and the unit of its values.
struct PhysicalColumn {
  std::string name;  // "gyrox_rad_s"
  Unit unit;
};
// The physical columns, beside the raw counts' GYROX...TEMP: gyrox_rad_s, gyroy_rad_s,
// gyroz_rad_s, accelx_m_s2, ..., temp_c, in that order, for the groups the profile holds.
std::vector<PhysicalColumn> PhysicalColumns(const Profile& profile);
// Their names alone.
std::vector<std::string> PhysicalColumnNames(const Profile& profile);

// A sample's physical values in the order of PhysicalColumns, written to `out` (room for
// kMaxPhysicalColumns); how many.
std::size_t PhysicalValues(const Profile& profile, const records::Sample& sample, double* out);

// The profile in a file's words: its name, then each group's columns and unit ("bench:
// gyrox_rad_s..gyroz_rad_s in rad/s, temp_c in degC"), which every host's metadata says after
// "GYROX..TEMP are counts; the sensor profile ".
std::string ProfileWords(const Profile& profile);

}  // namespace gyrovane::profile
