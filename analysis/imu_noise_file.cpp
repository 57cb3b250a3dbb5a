/*
 * Carries the noise terms of three axes from counts into a profile's units, and writes the worst
 * axis of each sensor as a small YAML text. InUnitsOf passes each term through the rows of the
 * sensor's conversion; ImuNoiseYaml then takes two such groups, converts them to SI units and
 * keeps the largest N and K of each. A term without a value carries its reason along in why_not,
 * so the final error can say why a figure is absent. Problems from both sensors and the rate are
 * collected in one list and thrown together.
 */
#include "analysis/imu_noise_file.h"

#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace gyrovane::analysis {

namespace {

constexpr char kAxisNames[] = {'x', 'y', 'z'};

// One term of axis i through the conversion's row i: the root of the sum of squares of each
// contributing axis's term times its weight.
NoiseTerm Combine(const std::array<NoiseTerm, 3>& terms, const std::array<double, 3>& weights,
                  const char* symbol) {
  NoiseTerm out;
  // Starting below 0 lets a contributing axis whose term is exactly 0 still supply its tau.
  double squares = 0, largest = -1;
  for (std::size_t j = 0; j < 3; ++j) {
    // An axis the row does not use is passed over before its value is looked at, so a missing term
    // there does not spoil the result.
    if (weights[j] == 0) continue;
    if (!terms[j].value) {
      // One contributing axis without a value leaves the whole term without one, since a sum
      // lacking it would understate the noise.
      out.why_not = fmt::format("it takes in axis {}, whose {} has no value: {}", kAxisNames[j],
                                symbol, terms[j].why_not);
      return out;
    }
    const double part = weights[j] * *terms[j].value;
    // Squares add because the axes' noises are taken as independent. Terms of 1 count with weights
    // 0.003 and 0.004 give 0.005, not 0.007, and a weight's sign does not matter.
    squares += part * part;
    // Where it is read: from the axis that gives the most.
    if (std::fabs(part) > largest) {
      largest = std::fabs(part);
      out.tau = terms[j].tau;
    }
  }
  out.value = std::sqrt(squares);
  return out;
}

struct GroupFacts {
  const char* name;     // in messages: "gyroscope"
  const char* key;      // in the file: "gyroscope"
  profile::Unit si;     // the tool's unit
  profile::Unit other;  // the other unit the profile may give
  double other_in_si;   // one `other` in `si`
  const char* density_unit;
  const char* walk_unit;
};

constexpr GroupFacts kGyro = {"gyroscope",
                              "gyroscope",
                              profile::Unit::kRadPerSecond,
                              profile::Unit::kDegreePerSecond,
                              std::numbers::pi / 180,
                              "rad/s/sqrt(Hz)",
                              "rad/s^2/sqrt(Hz)"};
constexpr GroupFacts kAccel = {"accelerometer",
                               "accelerometer",
                               profile::Unit::kMeterPerSecond2,
                               profile::Unit::kStandardGravity,
                               9.80665,
                               "m/s^2/sqrt(Hz)",
                               "m/s^3/sqrt(Hz)"};

// The group's largest N and K in the tool's units, or the reasons there are none.
struct Figures {
  double density = 0, walk = 0;
};
// Adds to `faults` instead of throwing. The zeros it returns after a fault never reach the text,
// because ImuNoiseYaml checks the list before writing.
Figures Read(const GroupNoise& g, const GroupFacts& facts, std::vector<std::string>& faults) {
  if (!g.unit) {
    faults.push_back(fmt::format(
        "the {} figures are in counts: the file needs them in {} (or {}), which takes a sensor "
        "profile giving the {}'s unit and scale",
        facts.name, profile::UnitName(facts.si), profile::UnitName(facts.other), facts.name));
    return {};
  }
  if (*g.unit != facts.si && *g.unit != facts.other) {
    faults.push_back(fmt::format("the {} figures are in {}, not a unit of the {}: {} or {}",
                                 facts.name, profile::UnitName(*g.unit), facts.name,
                                 profile::UnitName(facts.si), profile::UnitName(facts.other)));
    return {};
  }
  const double to_si = *g.unit == facts.si ? 1 : facts.other_in_si;
  Figures f;
  for (std::size_t a = 0; a < 3; ++a) {
    // Called for each axis in turn, so `largest` ends as the maximum over the three. A bad axis
    // adds a fault and leaves it as it was, and the loop goes on to report the others.
    const auto take = [&](const NoiseTerm& t, const char* what, double& largest) {
      if (!t.value) {
        faults.push_back(fmt::format("{} {}: no {}: {}", facts.name, kAxisNames[a], what,
                                     t.why_not.empty() ? "not given" : t.why_not));
      } else if (!(*t.value >= 0 && std::isfinite(*t.value))) {
        faults.push_back(
            fmt::format("{} {}: a {} of {} cannot be", facts.name, kAxisNames[a], what, *t.value));
      } else {
        // Converted before comparing, so the maximum is already in SI units: 0.01 in degrees per
        // second becomes 0.01 * pi / 180 = 1.745e-4.
        largest = std::max(largest, *t.value * to_si);
      }
    };
    take(g.axes[a].N, "noise density (N, the Allan deviation's -1/2 line at 1 s)", f.density);
    take(g.axes[a].K, "random walk (K, the Allan deviation's +1/2 line at 3 s)", f.walk);
  }
  return f;
}

}  // namespace

// Only scale and misalignment enter, because a constant offset adds no noise. The group's
// temperature coefficients are not applied, so the scales are those at its t_ref.
GroupNoise InUnitsOf(const std::array<NoiseTerms, 3>& counts, const profile::AxisGroup& group) {
  GroupNoise out;
  out.unit = group.unit;
  for (std::size_t i = 0; i < 3; ++i) {
    std::array<double, 3> w{};
    // Row i of M diag(scale): how much one count on axis j moves the physical axis i. With no
    // misalignment only w[i] is nonzero, and the term is just multiplied by the size of its own
    // scale.
    for (std::size_t j = 0; j < 3; ++j) w[j] = group.misalignment[i][j] * group.scale[j];
    out.axes[i].N = Combine({counts[0].N, counts[1].N, counts[2].N}, w, "N");
    out.axes[i].B = Combine({counts[0].B, counts[1].B, counts[2].B}, w, "B");
    out.axes[i].K = Combine({counts[0].K, counts[1].K, counts[2].K}, w, "K");
  }
  return out;
}

std::string ImuNoiseYaml(const GroupNoise& gyro, const GroupNoise& accel, double update_rate) {
  std::vector<std::string> faults;
  // Both groups are read before anything is thrown, so faults of the gyroscope do not hide those
  // of the accelerometer.
  const Figures g = Read(gyro, kGyro, faults);
  const Figures a = Read(accel, kAccel, faults);
  if (!(update_rate > 0 && std::isfinite(update_rate))) {
    faults.push_back(fmt::format("an update rate of {} Hz cannot be", update_rate));
  }
  if (!faults.empty()) {
    throw NoiseFileError(fmt::format("cannot write the noise file: {}", fmt::join(faults, "; ")));
  }
  std::string out =
      "# Noise of the inertial sensor, from the Allan deviation of a still record: each noise\n"
      "# density is N (the -1/2 line at 1 s), each random walk K (the +1/2 line at 3 s), the\n"
      "# largest of the group's three axes.\n";
  // Scientific notation keeps seven significant digits however small the figure is; a fixed number
  // of decimals could round a random walk to 0.
  out += fmt::format("{}_noise_density: {:.6e}  # {}\n", kGyro.key, g.density, kGyro.density_unit);
  out += fmt::format("{}_random_walk: {:.6e}  # {}\n", kGyro.key, g.walk, kGyro.walk_unit);
  out +=
      fmt::format("{}_noise_density: {:.6e}  # {}\n", kAccel.key, a.density, kAccel.density_unit);
  out += fmt::format("{}_random_walk: {:.6e}  # {}\n", kAccel.key, a.walk, kAccel.walk_unit);
  out += fmt::format("update_rate: {:.6g}  # Hz\n", update_rate);
  return out;
}

}  // namespace gyrovane::analysis
