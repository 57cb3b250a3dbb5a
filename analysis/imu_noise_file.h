// The noise file a camera-IMU calibration tool reads: four noise figures of the inertial
// sensor and its rate, as YAML.
//
//   gyroscope_noise_density      N of the gyroscope        rad/s / sqrt(Hz)
//   gyroscope_random_walk        K of the gyroscope        rad/s^2 / sqrt(Hz)  (= rad/s x sqrt(Hz))
//   accelerometer_noise_density  N of the accelerometer    m/s^2 / sqrt(Hz)
//   accelerometer_random_walk    K of the accelerometer    m/s^3 / sqrt(Hz)    (= m/s^2 x sqrt(Hz))
//   update_rate                  records a second          Hz
//
// The noise density is the white noise's density, which is the Allan deviation's N: the line of
// slope -1/2 read at 1 s (an Allan deviation of sigma at 1 s is sigma / sqrt(Hz)). The random
// walk is the bias's random walk, the Allan deviation's K: the line of slope +1/2 read at 3 s,
// unit / sqrt(s), which is unit x sqrt(Hz). The tool takes one figure for the three axes of a
// group, so the file gives the largest of the three: a filter told the better axes' noise would
// trust the worst axis more than it deserves.
//
// The tool works in rad/s and m/s^2, so figures in deg/s are turned into rad/s (x pi / 180) and
// figures in g into m/s^2 (x 9.80665, the standard gravity that the unit g is). Figures in
// counts cannot be turned into either: they need a sensor profile first.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "analysis/allan.h"
#include "profile/sensor_profile.h"

namespace gyrovane::analysis {

// The noise terms of a group's three axes (x, y, z), and their unit: empty while they are
// counts.
struct GroupNoise {
  std::optional<profile::Unit> unit;
  std::array<NoiseTerms, 3> axes;
};

// Terms read from the curves of counts, in the units of `group`, a profile's conversion: axis i
// reads sum_j M_ij scale_j n_j, so for noise independent from axis to axis each term is
// sqrt(sum_j (M_ij scale_j term_j)^2). A term an axis needs from an axis without it is missing
// on that axis too, saying why. The temperature coefficients are left out: the noise is that at
// the profile's scales.
GroupNoise InUnitsOf(const std::array<NoiseTerms, 3>& counts, const profile::AxisGroup& group);

// Why the noise file cannot be written: every reason, each naming the group, the axis and the
// term.
class NoiseFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The YAML text. Throws NoiseFileError when a group is in counts or in a unit that is not its
// own (rad/s or deg/s for the gyroscope, m/s^2 or g for the accelerometer), when an axis lacks
// N or K, or when the rate is not positive.
std::string ImuNoiseYaml(const GroupNoise& gyro, const GroupNoise& accel, double update_rate);

}  // namespace gyrovane::analysis
