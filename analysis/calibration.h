// Calibrating a sensor from records of it at rest: the gyroscope's offsets from a still record,
// and the accelerometer's offsets, scales and misalignment from a record of it resting in six
// poses, one with each of +x, -x, +y, -y, +z, -z pointing up. The results go into a sensor
// profile (profile/sensor_profile.h), whose conversion they are estimates of:
//
//   physical = M * (scale x (raw - offset))
//
// The accelerometer: at rest it reads the push of the table, g straight up. Its conversion is
// the affine map physical = A (raw - offset) with A = M diag(scale). From the mean counts of
// each pair of opposite poses, r_+j (axis j up) and r_-j (axis j down):
//
//   d_j = (r_+j - r_-j) / 2          what g along axis j reads, offsets cancelled
//   offset_j = (r_+j[j] + r_-j[j]) / 2
//   A = g [d_x d_y d_z]^-1           so that A d_j = g e_j
//
// and A is split into M and the scales with M's diagonal held at 1:
//
//   scale_j = A_jj,   M_ij = A_ij / A_jj
//
// so scale_j is axis j's sensitivity along its own direction of the case, and M's off-diagonal
// entries are what each axis picks up along the other two: non-orthogonal axes and axes turned
// against the case alike. That is the one way to split A with a unit diagonal, and from square
// poses without noise the twelve numbers come out exact, as they would from a least-squares fit
// of e = A r + b to all six poses' readings. Each offset is taken from its own axis's pair only,
// because a pose a little off its axis (by a) shows on that axis as cos(a), second order, but on
// the other two as g sin(a), first order: on the simulated sensor, poses 1 degree off move these
// offsets by a fraction of a count, where the least-squares fit moved them by up to twenty
// counts. The misalignment cannot be told from such a tilt at all and takes it up (about a, in
// radians); what is left over shows in the readings across the axes (vector_rms), while the
// magnitudes stay near g.
//
// A fit of the magnitudes alone (|physical_i| = g, by Gauss-Newton) needs no knowledge of the
// poses, but it cannot tell the axes' turn against the case from anything else, and even its
// nine remaining numbers (offsets, scales and a triangular M) outnumber the six equations six
// poses give: it needs nine or more distinct poses. Six known poses are what a table gives, so
// the solution above is the one made here; |physical_i| - g at the poses is reported beside it.
//
// The still stretches of a record are found without knowing its noise: the record is cut into
// windows (1 s); the quietest tenth of them set the noise's level, and a window is still when
// its variance (summed over the three axes) stays within a factor of that level (4). Still
// windows in a row, less one window at each end where the sensor may just be setting down or
// lifting, make a stretch; stretches in the same direction, wherever they lie in the record, make
// one pose.
//
// Pure functions over columns of readings (analysis/allan.h's Column), no I/O. Errors are
// CalibrationError, saying in words what the record held and what was needed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/allan.h"
#include "profile/sensor_profile.h"

namespace gyrovane::analysis {

// The three axes of a group (x, y, z), columns of the same record.
using AxisColumns = std::array<Column, 3>;

// Why a calibration cannot be made from what it was given.
class CalibrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Samples [begin, end) of a record.
struct SampleRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SampleRange&) const = default;
};

// --- The gyroscope: offsets from a still record. ---

struct GyroOffsets {
  profile::Vector3 offset{};  // counts: each axis's mean
  // Counts: each axis's standard deviation over the square root of the samples. That is the
  // mean's uncertainty while the noise is white; where the bias wanders within the record (the
  // Allan deviation rises again before the record's length) the mean is less certain than this.
  profile::Vector3 standard_error{};
  std::size_t samples = 0;
};

// The mean of each axis over `ranges` (the whole record when empty), e.g. the still stretches
// of a six-pose record. The record must be still: see FindStillStretches for a check. Throws
// CalibrationError for columns of different lengths, a range outside the record, or fewer than
// two samples.
GyroOffsets EstimateGyroOffsets(const AxisColumns& gyro, std::span<const SampleRange> ranges = {});

// --- Still stretches and poses. ---

struct StillOptions {
  double window_s = 1;
  // A window is still when its variance is at most this many times the quietest tenth's...
  double variance_factor = 4;
  // ...or at most this (counts^2), so a record with no noise but its whole counts is still.
  double min_variance = 1;
  // A stretch shorter than this (after its ends are dropped) is no pose: a pause on the way.
  double min_stretch_s = 3;
  // Stretches whose mean directions lie within this angle are one pose.
  double same_pose_deg = 20;
  // A pose's mean direction must lie within this angle of the axis it is taken for.
  double max_axis_deg = 15;
};

struct StillStretch {
  SampleRange range;
  profile::Vector3 mean{};  // counts
};

// The still stretches of an accelerometer record taken at `rate` per second, in order. Throws
// CalibrationError for columns of different lengths, a rate that is not positive, or a record
// shorter than a window.
std::vector<StillStretch> FindStillStretches(const AxisColumns& accel, double rate,
                                             const StillOptions& options = {});

// Which axis points up.
enum class Face { kXUp, kXDown, kYUp, kYDown, kZUp, kZDown };
inline constexpr std::array<Face, 6> kFaces = {Face::kXUp,   Face::kXDown, Face::kYUp,
                                               Face::kYDown, Face::kZUp,   Face::kZDown};
// "+x up", "-x up", ...
std::string_view FaceName(Face face);

// One pose: the mean of all its still stretches.
struct PoseMean {
  Face face = Face::kZUp;
  profile::Vector3 mean{};            // counts
  profile::Vector3 standard_error{};  // counts, as GyroOffsets's
  std::size_t samples = 0;
  std::vector<SampleRange> ranges;
};

// The six poses of a record, in kFaces's order. Throws CalibrationError saying what was found
// (each pose with its time at rest) and what is missing or wrong when the record does not hold
// exactly one pose with each axis up: no still stretch at all, fewer than six poses, a pose
// that no axis points up in, two different poses with the same axis up.
std::vector<PoseMean> FindSixPoses(const AxisColumns& accel, double rate,
                                   const StillOptions& options = {});

// Every pose's ranges, in the record's order: where the sensor was at rest.
std::vector<SampleRange> StillRanges(std::span<const PoseMean> poses);

// --- The accelerometer: the six-pose fit. ---

struct AccelFitOptions {
  // Local gravity, m/s^2. Standard gravity unless the place's own is known: it is up to 0.3%
  // more at the poles than at the equator, and less on a mountain.
  double gravity = 9.80665;
  // The profile's unit for the accelerometer: m/s^2, or g (then the poses read
  // gravity / 9.80665 g, standard gravity being what the unit g is).
  profile::Unit unit = profile::Unit::kMeterPerSecond2;
};

struct AccelCalibration {
  profile::Unit unit = profile::Unit::kMeterPerSecond2;
  profile::Vector3 scale{};   // unit per count
  profile::Vector3 offset{};  // counts
  profile::Matrix3 misalignment = profile::kIdentity;
  // The poses' readings through the fit, in kFaces's order: |physical_i| - g, and their RMS.
  std::array<double, 6> magnitude_error{};
  double magnitude_rms = 0;
  // The RMS of physical_i - e_i over the poses' 18 components: what the 12 numbers could not
  // fit, mostly poses not square to the table.
  double vector_rms = 0;
};

// The fit of six poses, one with each face up (as FindSixPoses gives them, in any order).
// Throws CalibrationError when a face is missing or repeated, for an accelerometer unit that is
// not one, a gravity that is not positive, or readings that do not span three directions.
AccelCalibration FitSixPoses(std::span<const PoseMean> poses, const AccelFitOptions& options = {});

// --- Into a profile. ---

// `temperature`: the record's mean temperature in the profile's temperature unit. A group with
// temperature coefficients needs it: what the record measured holds there, so the offsets and
// scales written are the ones the profile's coefficients carry to that temperature from its
// t_ref. A group without them ignores it.

// The gyroscope's offsets in `profile`, its unit, scale and misalignment kept: a still record
// tells the offsets but not the scale. Throws CalibrationError when the profile has no
// gyroscope (its unit and scale come from the data sheet or a turntable), or needs the
// temperature and has none.
void ApplyGyroOffsets(profile::Profile& profile, const GyroOffsets& offsets,
                      std::optional<double> temperature = {});

// The accelerometer in `profile` becomes the fit's unit, scales, offsets and misalignment
// (temperature coefficients kept as above); a profile without one gets one. Throws
// CalibrationError when the profile's coefficients need the temperature and it has none.
void ApplyAccelCalibration(profile::Profile& profile, const AccelCalibration& calibration,
                           std::optional<double> temperature = {});

// The mean of `column` over `ranges` (the whole column when empty): the record's temperature
// counts, say, for the two functions above. Throws CalibrationError for an empty selection or a
// range outside the column.
double MeanOver(const Column& column, std::span<const SampleRange> ranges = {});

}  // namespace gyrovane::analysis
