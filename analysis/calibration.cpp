/*
 * Turns raw counts taken at rest into offsets, scales and a misalignment matrix, and writes them
 * into a sensor profile. For the accelerometer, samples are cut into windows, quiet windows joined
 * into stretches, stretches of like direction gathered into poses, and the six pose means solved
 * for the conversion; for the gyroscope, plain means suffice. Face values double as array indices,
 * two per axis with up before down, so the enum's order, kFaces and the index arithmetic must
 * change together. No state is kept between calls, and input that fails a check ends in a
 * CalibrationError.
 */
#include "analysis/calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace gyrovane::analysis {

using profile::Matrix3;
using profile::Vector3;

namespace {

constexpr double kStandardGravity = 9.80665;

double Dot(const Vector3& a, const Vector3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double Norm(const Vector3& a) {
  return std::sqrt(Dot(a, a));
}
Vector3 Cross(const Vector3& a, const Vector3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// The atan2 of sine and cosine parts needs no unit vectors and stays accurate near 0 and 180
// degrees, where an arc cosine loses digits. Lengths cancel, so sums serve as well as means.
double DegreesBetween(const Vector3& a, const Vector3& b) {
  return std::atan2(Norm(Cross(a, b)), Dot(a, b)) * 180 / std::numbers::pi;
}

// The inverse by cofactors, or nothing when the matrix is (nearly) singular against its own
// size.
std::optional<Matrix3> Inverse(const Matrix3& m) {
  // Cross products of the rows are the columns of the inverse times the determinant, which is why
  // c0, c1 and c2 are laid out by column below.
  const Vector3 c0 = Cross(m[1], m[2]), c1 = Cross(m[2], m[0]), c2 = Cross(m[0], m[1]);
  const double det = Dot(m[0], c0);
  const double size = Norm(m[0]) * Norm(m[1]) * Norm(m[2]);
  // The determinant is at most the product of the row lengths, so this ratio does not depend on
  // the units of the entries. Written as a negated comparison, it also turns away NaN.
  if (!(std::fabs(det) > 1e-12 * size)) return std::nullopt;
  Matrix3 inv{};
  for (std::size_t r = 0; r < 3; ++r) inv[r] = {c0[r] / det, c1[r] / det, c2[r] / det};
  return inv;
}

std::size_t CheckedLength(const AxisColumns& axes, const char* group) {
  const std::size_t n = axes[0].count;
  if (axes[1].count != n || axes[2].count != n) {
    throw CalibrationError(fmt::format("the {} axes' columns differ in length: {}, {} and {}",
                                       group, axes[0].count, axes[1].count, axes[2].count));
  }
  return n;
}

// An empty range (begin equal to end) and one ending at n both pass. The check has to come before
// any loop or subtraction over the ranges, since end - begin is unsigned and would wrap if they
// were swapped.
void CheckRanges(std::span<const SampleRange> ranges, std::size_t n) {
  for (const SampleRange& r : ranges) {
    if (r.begin > r.end || r.end > n) {
      throw CalibrationError(fmt::format(
          "samples {} to {} are not a stretch of the record's {} samples", r.begin, r.end, n));
    }
  }
}

// Per axis: the mean, the standard deviation over sqrt(n), and n, over `ranges` (the whole
// record when empty). Two passes, so that a large constant (gravity's counts) costs no digits.
struct Moments {
  Vector3 mean{};
  Vector3 standard_error{};
  std::size_t samples = 0;
};
Moments MomentsOver(const AxisColumns& axes, std::span<const SampleRange> ranges) {
  const std::size_t n = CheckedLength(axes, "three");
  CheckRanges(ranges, n);
  const SampleRange whole{0, n};
  // The span may point at `whole`, so `whole` has to stay a named local that outlives it. Ranges
  // are not checked for overlap: a sample in two of them counts twice.
  const std::span<const SampleRange> over = ranges.empty() ? std::span(&whole, 1) : ranges;
  Moments m;
  for (const SampleRange& r : over) m.samples += r.end - r.begin;
  // One sample would make the divisor count - 1 below zero-valued.
  if (m.samples < 2) {
    throw CalibrationError(
        fmt::format("{} sample{} to average: a mean and its uncertainty need two or more",
                    m.samples, m.samples == 1 ? "" : "s"));
  }
  const double count = static_cast<double>(m.samples);
  for (std::size_t a = 0; a < 3; ++a) {
    double sum = 0;
    for (const SampleRange& r : over) {
      for (std::size_t i = r.begin; i < r.end; ++i) sum += axes[a].At(i);
    }
    const double mean = sum / count;
    double squares = 0;
    for (const SampleRange& r : over) {
      for (std::size_t i = r.begin; i < r.end; ++i) {
        const double d = axes[a].At(i) - mean;
        squares += d * d;
      }
    }
    m.mean[a] = mean;
    // Dividing by count - 1 gives the sample variance, and by count again the variance of the
    // mean. For the samples 1 and 3, the mean is 2, squares is 2, and the result is sqrt(2 / 1 /
    // 2) = 1.
    m.standard_error[a] = std::sqrt(squares / (count - 1) / count);
  }
  return m;
}

Vector3 UpOf(Face face) {
  switch (face) {
    case Face::kXUp:
      return {1, 0, 0};
    case Face::kXDown:
      return {-1, 0, 0};
    case Face::kYUp:
      return {0, 1, 0};
    case Face::kYDown:
      return {0, -1, 0};
    case Face::kZUp:
      return {0, 0, 1};
    case Face::kZDown:
      return {0, 0, -1};
  }
  // Reached only by a value that is none of the enumerators; it keeps the function returning on
  // every path.
  return {0, 0, 1};
}

// The face whose axis lies nearest the direction `v`.
Face NearestFace(const Vector3& v) {
  std::size_t axis = 0;
  for (std::size_t a = 1; a < 3; ++a) {
    if (std::fabs(v[a]) > std::fabs(v[axis])) axis = a;
  }
  // For v = (0.1, -0.9, 0.2) the axis is 1 and its reading negative, so the index is 2 * 1 + 1 =
  // 3, Face::kYDown. On a tie the lower axis wins, as the comparison above is strict.
  return kFaces[2 * axis + (v[axis] < 0 ? 1 : 0)];
}

std::string Seconds(std::size_t samples, double rate) {
  return fmt::format("{:.1f} s", static_cast<double>(samples) / rate);
}

// Writes back offsets and scales measured at `temperature` into a group whose temperature
// coefficients carry them from its t_ref, so that the profile gives them there.
// `scale` absent: the group's scales stay as they are.
void PutAtTemperature(profile::AxisGroup& g, const Vector3& offset,
                      const std::optional<Vector3>& scale, std::optional<double> temperature,
                      const char* group) {
  // Stays 0 for a group without coefficients, so the measured values are then written unchanged
  // and the temperature is not looked at.
  double dt = 0;
  if (g.HasTemperatureCoefficients()) {
    if (!temperature) {
      throw CalibrationError(
          fmt::format("the profile's {} has temperature coefficients: the record's temperature "
                      "is needed to write offsets and scales that hold at its t_ref",
                      group));
    }
    dt = *temperature - g.t_ref;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Takes the drift back out: 100 counts measured 10 degrees above t_ref with a coefficient of
    // 0.5 counts a degree are stored as 95. The scale's coefficient is a relative one, so the
    // scale is divided by its factor instead.
    g.offset[i] = offset[i] - g.offset_tc[i] * dt;
    if (!scale) continue;
    const double factor = 1 + g.scale_tc[i] * dt;
    if (!(factor != 0)) {
      throw CalibrationError(fmt::format(
          "the profile's {} scale coefficient turns the scale to 0 at the record's temperature",
          group));
    }
    g.scale[i] = (*scale)[i] / factor;
  }
}

}  // namespace

GyroOffsets EstimateGyroOffsets(const AxisColumns& gyro, std::span<const SampleRange> ranges) {
  // Checked here first so that a mismatch is reported under the gyroscope's name; MomentsOver
  // repeats the check with a general one.
  CheckedLength(gyro, "gyroscope");
  const Moments m = MomentsOver(gyro, ranges);
  return {m.mean, m.standard_error, m.samples};
}

std::vector<StillStretch> FindStillStretches(const AxisColumns& accel, double rate,
                                             const StillOptions& options) {
  const std::size_t n = CheckedLength(accel, "accelerometer");
  if (!(rate > 0 && std::isfinite(rate))) {
    throw CalibrationError(fmt::format("a rate of {} records a second is not a rate", rate));
  }
  // A window needs two samples or its variance would be 0 whatever the motion. At 100 records a
  // second and 1 s, w is 100; a record of 1050 samples then gives 10 windows, and the last 50
  // samples are not looked at.
  const auto w = static_cast<std::size_t>(std::max(2.0, std::round(options.window_s * rate)));
  const std::size_t windows = n / w;
  if (windows == 0) {
    throw CalibrationError(fmt::format(
        "the record holds {} samples ({}), shorter than one window of {} to tell stillness in", n,
        Seconds(n, rate), Seconds(w, rate)));
  }

  // Each window's mean and total variance.
  std::vector<Vector3> means(windows);
  std::vector<double> variance(windows, 0);
  for (std::size_t k = 0; k < windows; ++k) {
    for (std::size_t a = 0; a < 3; ++a) {
      double sum = 0;
      for (std::size_t i = k * w; i < (k + 1) * w; ++i) sum += accel[a].At(i);
      const double mean = sum / static_cast<double>(w);
      double squares = 0;
      for (std::size_t i = k * w; i < (k + 1) * w; ++i) {
        const double d = accel[a].At(i) - mean;
        squares += d * d;
      }
      means[k][a] = mean;
      // Summed over the axes, so motion on one axis alone is enough to lift the window's figure.
      variance[k] += squares / static_cast<double>(w);
    }
  }
  // A copy, because nth_element reorders its input while variance must stay in the record's order
  // for the runs below.
  std::vector<double> sorted = variance;
  const auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(windows / 10);
  std::nth_element(sorted.begin(), tenth, sorted.end());
  // With 35 windows the reference is index 3, the fourth smallest; with fewer than 10 it is the
  // smallest. The floor keeps a noiseless record, whose reference is 0, from having a limit of 0.
  const double limit = std::max(options.variance_factor * *tenth, options.min_variance);

  // Runs of still windows, broken where the direction turns, less a window at each end that
  // borders on motion.
  const auto min_windows = static_cast<std::size_t>(
      std::max(1.0, std::ceil(options.min_stretch_s * rate / static_cast<double>(w))));
  std::vector<StillStretch> out;
  std::size_t k = 0;
  while (k < windows) {
    if (variance[k] > limit) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    // Each window is compared with the run's first, not with its neighbour, so a slow turn cannot
    // creep along in small steps and pass as one pose. A window that breaks the run by direction
    // starts the next one.
    while (end < windows && variance[end] <= limit &&
           DegreesBetween(means[k], means[end]) <= options.same_pose_deg) {
      ++end;
    }
    std::size_t first = k, last = end;  // windows [first, last)
    // An end that coincides with the record's own start or end is kept, as no motion is seen
    // there. Of 20 windows, a run [5, 10) shrinks to [6, 9), while [0, 5) becomes [0, 4).
    if (first > 0) ++first;
    if (last < windows && last > first) --last;
    // A run of one window in mid-record is trimmed to nothing here. min_windows is at least 1, and
    // is 3 for 3 s of 1 s windows, so [6, 9) just passes.
    if (last > first && last - first >= min_windows) {
      StillStretch s;
      s.range = {first * w, last * w};
      for (std::size_t i = first; i < last; ++i) {
        for (std::size_t a = 0; a < 3; ++a) s.mean[a] += means[i][a];
      }
      // The windows are all w samples long, so the plain mean of their means is the mean of the
      // samples.
      for (double& v : s.mean) v /= static_cast<double>(last - first);
      out.push_back(s);
    }
    k = end;
  }
  return out;
}

std::string_view FaceName(Face face) {
  switch (face) {
    case Face::kXUp:
      return "+x up";
    case Face::kXDown:
      return "-x up";
    case Face::kYUp:
      return "+y up";
    case Face::kYDown:
      return "-y up";
    case Face::kZUp:
      return "+z up";
    case Face::kZDown:
      return "-z up";
  }
  return "?";
}

std::vector<PoseMean> FindSixPoses(const AxisColumns& accel, double rate,
                                   const StillOptions& options) {
  const std::vector<StillStretch> stretches = FindStillStretches(accel, rate, options);
  if (stretches.empty()) {
    throw CalibrationError(fmt::format(
        "the record ({}) holds no still stretch of {:g} s or more: it moves throughout. A "
        "record for this calibration holds the sensor at rest in six poses, one with each of "
        "+x, -x, +y, -y, +z and -z up",
        Seconds(accel[0].count, rate), options.min_stretch_s));
  }

  // Stretches grouped by direction, each group's direction its samples' mean.
  struct Group {
    Vector3 sum{};  // of stretch means weighted by their samples
    std::size_t samples = 0;
    std::vector<SampleRange> ranges;
    // The undivided sum is enough, because only its angle to other vectors and its largest
    // component are used.
    Vector3 Direction() const { return sum; }
  };
  std::vector<Group> groups;
  // A stretch joins the first group within same_pose_deg, not the nearest, and each joining shifts
  // the group's direction a little. The result can therefore depend on the stretches' order.
  for (const StillStretch& s : stretches) {
    Group* into = nullptr;
    for (Group& g : groups) {
      if (DegreesBetween(g.Direction(), s.mean) <= options.same_pose_deg) {
        into = &g;
        break;
      }
    }
    // The pointer is used only within this pass of the loop: a later emplace_back may move the
    // groups.
    if (!into) into = &groups.emplace_back();
    const std::size_t count = s.range.end - s.range.begin;
    for (std::size_t a = 0; a < 3; ++a) into->sum[a] += s.mean[a] * static_cast<double>(count);
    into->samples += count;
    into->ranges.push_back(s.range);
  }

  // Each group's face, and what is wrong.
  std::vector<std::string> found, faults;
  // Index into groups for each face, -1 while the face has none.
  std::array<int, 6> group_of{-1, -1, -1, -1, -1, -1};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Vector3 d = groups[i].Direction();
    const Face face = NearestFace(d);
    const double off = DegreesBetween(d, UpOf(face));
    const std::string time = Seconds(groups[i].samples, rate);
    if (off > options.max_axis_deg) {
      found.push_back(fmt::format("{:.0f} deg from {} ({})", off, FaceName(face), time));
      faults.push_back(fmt::format("a pose {:.0f} deg from {}, further than {:g} deg from any axis",
                                   off, FaceName(face), options.max_axis_deg));
      // The face's slot stays empty, so a tilted pose is reported as a fault and its face, unless
      // another group fills it, as missing too.
      continue;
    }
    found.push_back(fmt::format("{} ({})", FaceName(face), time));
    int& slot = group_of[static_cast<std::size_t>(face)];
    // Two groups can share a face with the default angles: poses 12 degrees to either side of an
    // axis are each within 15 of it, yet 24 apart and so not merged at 20.
    if (slot >= 0) {
      faults.push_back(
          fmt::format("two poses with {} up, {:.0f} deg apart", FaceName(face),
                      DegreesBetween(d, groups[static_cast<std::size_t>(slot)].Direction())));
    } else {
      slot = static_cast<int>(i);
    }
  }
  std::vector<std::string> missing;
  for (const Face f : kFaces) {
    if (group_of[static_cast<std::size_t>(f)] < 0) missing.emplace_back(FaceName(f));
  }
  if (!missing.empty()) faults.push_back(fmt::format("no pose with {}", fmt::join(missing, ", ")));
  // Faults are gathered over all groups and faces before throwing, so one message tells everything
  // to put right in the next record.
  if (!faults.empty()) {
    throw CalibrationError(fmt::format(
        "found {} still pose{}: {}; six are needed, one with each of +x, -x, +y, -y, +z and -z "
        "up: {}",
        groups.size(), groups.size() == 1 ? "" : "s", fmt::join(found, ", "),
        fmt::join(faults, "; ")));
  }

  std::vector<PoseMean> poses;
  for (const Face f : kFaces) {
    // With no faults each face has exactly one group, so no slot is -1 here.
    Group& g = groups[static_cast<std::size_t>(group_of[static_cast<std::size_t>(f)])];
    std::sort(g.ranges.begin(), g.ranges.end(),
              [](const SampleRange& a, const SampleRange& b) { return a.begin < b.begin; });
    // Goes back to the samples rather than dividing the group's sum, because the standard error
    // needs their spread about the pose's common mean. Differences between stretches of the same
    // pose thus count in it.
    const Moments m = MomentsOver(accel, g.ranges);
    poses.push_back({f, m.mean, m.standard_error, m.samples, g.ranges});
  }
  return poses;
}

std::vector<SampleRange> StillRanges(std::span<const PoseMean> poses) {
  std::vector<SampleRange> out;
  for (const PoseMean& p : poses) out.insert(out.end(), p.ranges.begin(), p.ranges.end());
  // The poses come by face, and one pose's ranges may lie between another's, so joining them does
  // not give the record's order.
  std::sort(out.begin(), out.end(),
            [](const SampleRange& a, const SampleRange& b) { return a.begin < b.begin; });
  return out;
}

AccelCalibration FitSixPoses(std::span<const PoseMean> poses, const AccelFitOptions& options) {
  if (options.unit != profile::Unit::kMeterPerSecond2 &&
      options.unit != profile::Unit::kStandardGravity) {
    throw CalibrationError(fmt::format("{} is not a unit of acceleration: here it is m/s^2 or g",
                                       profile::UnitName(options.unit)));
  }
  if (!(options.gravity > 0 && std::isfinite(options.gravity))) {
    throw CalibrationError(fmt::format("a gravity of {} m/s^2 cannot be", options.gravity));
  }
  // Points into the caller's poses, indexed by face, which is what lets them come in any order.
  std::array<const PoseMean*, 6> by_face{};
  for (const PoseMean& p : poses) {
    const PoseMean*& slot = by_face[static_cast<std::size_t>(p.face)];
    if (slot) throw CalibrationError(fmt::format("two poses with {}", FaceName(p.face)));
    slot = &p;
  }
  std::vector<std::string> missing;
  for (const Face f : kFaces) {
    if (!by_face[static_cast<std::size_t>(f)]) missing.emplace_back(FaceName(f));
  }
  if (!missing.empty()) {
    throw CalibrationError(
        fmt::format("the fit needs six poses; there is none with {}", fmt::join(missing, ", ")));
  }
  // Gravity in the profile's unit: 9.78 m/s^2 stays 9.78, or becomes 9.78 / 9.80665 = 0.9973 when
  // the unit is g.
  const double g = options.unit == profile::Unit::kStandardGravity
                       ? options.gravity / kStandardGravity
                       : options.gravity;

  // Each pair of opposite poses: half their difference is what g along that axis reads, half
  // their sum on the axis itself is its offset. A maps the three halves to g along each axis.
  Matrix3 D{};  // columns: the halves' differences
  Vector3 offset{};
  for (std::size_t j = 0; j < 3; ++j) {
    const PoseMean& up = *by_face[2 * j];
    const PoseMean& down = *by_face[2 * j + 1];
    // If x reads 1100 counts with its side up and 900 with it down, the half difference is 100 and
    // the offset 1000. With no cross-axis reading the scale is then 9.80665 / 100 = 0.0981 m/s^2
    // per count.
    for (std::size_t i = 0; i < 3; ++i) D[i][j] = (up.mean[i] - down.mean[i]) / 2;
    offset[j] = (up.mean[j] + down.mean[j]) / 2;
  }
  const std::optional<Matrix3> D_inverse = Inverse(D);
  Matrix3 A{};
  if (D_inverse) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) A[i][j] = g * (*D_inverse)[i][j];
    }
  }
  // The diagonal must be positive because the split below divides by it and takes it as the
  // scales; a negative entry would mean a reversed axis. The negated form also refuses NaN.
  if (!D_inverse || !(A[0][0] > 0 && A[1][1] > 0 && A[2][2] > 0)) {
    throw CalibrationError(
        "the six poses' readings do not span three directions, each axis reading more with "
        "its own side up than down");
  }

  AccelCalibration out;
  out.unit = options.unit;
  out.offset = offset;
  for (std::size_t j = 0; j < 3; ++j) {
    out.scale[j] = A[j][j];
    // Dividing column j by its diagonal entry keeps the product M_ij * scale_j equal to A_ij. With
    // A_xy = 0.002 and A_yy = 0.1, M_xy is 0.02 and the y scale 0.1.
    for (std::size_t i = 0; i < 3; ++i) out.misalignment[i][j] = A[i][j] / A[j][j];
  }

  double magnitude_squares = 0, vector_squares = 0;
  for (std::size_t f = 0; f < 6; ++f) {
    const PoseMean& p = *by_face[f];
    const profile::AxisGroup group{out.unit, out.scale, out.offset, out.misalignment};
    // The readings go through the profile's own conversion, so the residuals describe what a user
    // of the profile will get.
    const Vector3 physical = profile::ToPhysical(group, p.mean, 0);
    const Vector3 e = UpOf(p.face);
    // Sees length only: a reading of the right size in a slightly wrong direction shows in
    // vector_squares, not here.
    out.magnitude_error[f] = Norm(physical) - g;
    magnitude_squares += out.magnitude_error[f] * out.magnitude_error[f];
    for (std::size_t a = 0; a < 3; ++a) {
      const double d = physical[a] - g * e[a];
      vector_squares += d * d;
    }
  }
  out.magnitude_rms = std::sqrt(magnitude_squares / 6);
  out.vector_rms = std::sqrt(vector_squares / 18);
  return out;
}

void ApplyGyroOffsets(profile::Profile& profile, const GyroOffsets& offsets,
                      std::optional<double> temperature) {
  if (!profile.gyro) {
    throw CalibrationError(
        "the profile has no gyroscope: a still record gives its offsets but not its unit and "
        "scale, which come from the data sheet or a turntable; give a profile that has them");
  }
  // An absent scale makes PutAtTemperature leave the group's scales alone.
  PutAtTemperature(*profile.gyro, offsets.offset, std::nullopt, temperature, "gyroscope");
}

void ApplyAccelCalibration(profile::Profile& profile, const AccelCalibration& calibration,
                           std::optional<double> temperature) {
  if (!profile.accel) profile.accel = profile::AxisGroup{calibration.unit};
  profile::AxisGroup& g = *profile.accel;
  // Unit and scales have to change together, as the fit's scales are per count in its own unit.
  // Kept scale coefficients still apply, since they are relative to the scale.
  g.unit = calibration.unit;
  g.misalignment = calibration.misalignment;
  PutAtTemperature(g, calibration.offset, calibration.scale, temperature, "accelerometer");
}

double MeanOver(const Column& column, std::span<const SampleRange> ranges) {
  CheckRanges(ranges, column.count);
  const SampleRange whole{0, column.count};
  const std::span<const SampleRange> over = ranges.empty() ? std::span(&whole, 1) : ranges;
  double sum = 0;
  std::size_t count = 0;
  for (const SampleRange& r : over) {
    for (std::size_t i = r.begin; i < r.end; ++i) sum += column.At(i);
    count += r.end - r.begin;
  }
  // Unlike MomentsOver, one sample is enough here, as no spread is worked out. Ranges that are all
  // empty end up here too.
  if (count == 0) throw CalibrationError("no sample to average");
  return sum / static_cast<double>(count);
}

}  // namespace gyrovane::analysis
