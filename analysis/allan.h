// How noisy a sensor is: the overlapping Allan deviation of its readings and the noise terms
// read from it.
//
// Each axis of an inertial sensor reads a rate (angular rate, or acceleration: the rate of
// velocity) plus noise. Averaged over a time tau, the noise shrinks as 1/sqrt(tau) while it is
// white (angle or velocity random walk, N), stops shrinking at a floor (bias instability, B) and
// grows as sqrt(tau) once the bias itself wanders (rate random walk, K). The Allan deviation
// shows all three on one log-log curve: slope -1/2, a floor, slope +1/2.
//
// The estimator is the overlapping one: for averaging factor m (tau = m / rate), with x the
// cumulative sum of the n readings (n + 1 points, x_0 = 0, in readings x samples),
//
//   avar(m) = sum_{k=0}^{n-2m} (x_{k+2m} - 2 x_{k+m} + x_k)^2 / (2 m^2 (n + 1 - 2m))
//
// which is the variance of the difference of adjacent averages of m readings, taken at every
// start sample rather than every m-th. Its value does not depend on the rate; tau does.
//
// Confidence intervals are chi-squared intervals with the equivalent degrees of freedom of the
// overlapping estimator for white frequency noise (white rate noise here), in the simple form
// of Howe, Allan and Barnes:
//
//   edf = (3 (N - 1) / (2m) - 2 (N - 2) / N) * 4 m^2 / (4 m^2 + 5),   N = n + 1
//
//   adev_low = adev * sqrt(edf / chi2(edf, (1 + c) / 2)),
//   adev_high = adev * sqrt(edf / chi2(edf, (1 - c) / 2))
//
// for confidence c (68.3% by default: the one-sigma bars of the usual plots). Where another noise
// dominates the degrees of freedom differ a little; white rate noise is the usual choice for
// bars drawn over the whole curve.
//
// Pure functions: no I/O. They read values in place (Column), so an axis can be taken straight
// from rows of samples without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gyrovane::analysis {

// The types a column of readings may hold.
enum class ValueType { kInt16, kInt32, kFloat, kDouble };

// `count` readings, the i-th of type `type` at `data` + i * `stride` bytes. `stride` is the
// size of one row: sizeof(records::Sample) for one field of a vector of samples, the item size
// of a NumPy structured array, the type's own size for a plain array.
struct Column {
  const void* data = nullptr;
  std::size_t count = 0;
  std::ptrdiff_t stride = sizeof(double);
  ValueType type = ValueType::kDouble;

  static Column Of(std::span<const double> values);
  static Column Of(std::span<const float> values);
  static Column Of(std::span<const std::int32_t> values);
  static Column Of(std::span<const std::int16_t> values);

  // The i-th reading as a double.
  double At(std::size_t i) const;
};

// The averaging factors (tau in sample periods) from 1 up to `max_fraction` of `count`
// readings, log-spaced at `per_decade` a decade or closer: every whole factor up to
// `per_decade`, then each the largest whole factor at most 1/per_decade of a decade above the
// last (1, 2, ..., 10, 12, 15, 18, 22, 27, ... at 10 a decade), so every decade holds at least
// `per_decade` of them. Empty when the record is too short for even m = 1.
std::vector<std::size_t> LogSpacedFactors(std::size_t count, int per_decade = 10,
                                          double max_fraction = 0.1);

struct AllanOptions {
  // The taus to use, in seconds, in place of the log-spaced ones. Each is rounded to a whole
  // number of sample periods; repeats are dropped. Throws std::invalid_argument for one that
  // rounds to 0 or beyond half the record.
  std::vector<double> taus;
  int per_decade = 10;
  double max_fraction = 0.1;
  // The confidence of the interval at each tau, in (0, 1).
  double confidence = 0.683;
  // Threads sharing the taus of each axis. Memory stays one axis's cumulative sum whatever the
  // number.
  unsigned threads = 2;
};

// One axis's curve; all vectors have one entry per tau, in increasing tau.
struct AllanCurve {
  std::vector<std::size_t> factor;  // m: tau in sample periods
  std::vector<double> tau;          // seconds
  std::vector<double> adev;         // in the readings' unit
  std::vector<double> adev_low;     // confidence interval
  std::vector<double> adev_high;
  std::vector<double> edf;  // equivalent degrees of freedom
};

// The overlapping Allan deviation of readings taken at `rate` per second. Throws
// std::invalid_argument for a rate that is not positive and finite or a confidence outside
// (0, 1). A record too short for any tau gives an empty curve.
AllanCurve OverlappingAllanDeviation(const Column& values, double rate,
                                     const AllanOptions& options = {});
// Several axes of one record, one after the other, reusing one buffer.
std::vector<AllanCurve> OverlappingAllanDeviation(std::span<const Column> axes, double rate,
                                                  const AllanOptions& options = {});

// The plain (non-overlapping) Allan deviation at averaging factor m: adjacent averages of m
// readings, each reading in one average only. For checks against published examples; the
// overlapping estimator above is the one to use on data. Throws std::invalid_argument when
// fewer than two whole averages fit.
double NonOverlappingAllanDeviation(std::span<const double> values, std::size_t factor);

// One noise term read from a curve, or why it cannot be.
struct NoiseTerm {
  std::optional<double> value;
  // Where it is read: 1 s for N, 3 s for K, the floor's tau for B (0 when there is none).
  double tau = 0;
  // Why `value` is empty, in words; empty when it is not.
  std::string why_not;
};

// The three terms under their customary symbols, in the readings' unit:
//   N  random walk (angle or velocity), unit x sqrt(s): the slope -1/2 line at tau = 1 s. It is
//      also the white noise's density, unit / sqrt(Hz).
//   B  bias instability, unit: the curve's minimum / 0.664 (sqrt(2 ln 2 / pi), the floor of
//      flicker noise), at tau B.tau.
//   K  rate random walk, unit / sqrt(s): the slope +1/2 line at tau = 3 s.
struct NoiseTerms {
  NoiseTerm N;
  NoiseTerm B;
  NoiseTerm K;
};

struct NoiseTermOptions {
  // How far a stretch of the curve's log-log slope may lie from -1/2 or +1/2 to be read as
  // that noise. Where the slope is 0.45 rather than 0.5 the neighbouring noise still adds a
  // nineteenth to the variance there, and the line read through such a point lies up to 2.6%
  // high (at 0.4 it would be 5.4%); a much tighter tolerance would find no stretch at all on the
  // noisy long averaging times.
  double slope_tolerance = 0.05;
};

// The terms as they are read by hand, done the same way every time:
//   B: the minimum of the curve. When it is the curve's last point the curve still falls and
//      the record is too short to show the floor; when it is its first and the curve leaves it
//      at a slope beyond the tolerance, the curve only rises and there is no floor to read.
//   N: the points at or before the minimum whose local slope (through their neighbours, in
//      log-log) lies within the tolerance of -1/2; the line of slope -1/2 fitted to them in
//      log-log, each point weighted by its degrees of freedom, read at tau = 1 s. At least two
//      such points are needed.
//   K: the same with slope +1/2 for the points after the minimum, read at tau = 3 s.
NoiseTerms ReadNoiseTerms(const AllanCurve& curve, const NoiseTermOptions& options = {});

}  // namespace gyrovane::analysis
