#include "analysis/allan.h"

#include <algorithm>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

// The Windows cross build's compiler (MinGW-w64's win32 threads) has no std::thread: there the
// blocks are summed on the calling thread, in the same parts and to the same bits.
#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS)
#define GYROVANE_ALLAN_THREADS 1
#else
#define GYROVANE_ALLAN_THREADS 0
#endif

namespace gyrovane::analysis {

namespace {

template <typename T>
Column ColumnOf(std::span<const T> values, ValueType type) {
  return {values.data(), values.size(), static_cast<std::ptrdiff_t>(sizeof(T)), type};
}

template <typename T>
T ReadAt(const Column& c, std::size_t i) {
  T v;
  std::memcpy(&v, static_cast<const char*>(c.data) + static_cast<std::ptrdiff_t>(i) * c.stride,
              sizeof(T));
  return v;
}

template <typename T>
double MeanOf(const Column& c) {
  double sum = 0;
  for (std::size_t i = 0; i < c.count; ++i) sum += static_cast<double>(ReadAt<T>(c, i));
  return sum / static_cast<double>(c.count);
}

// x_0 = 0, x_{k+1} = x_k + (y_k - mean). Taking the mean out first keeps x near zero, so the
// second differences of nearly equal large numbers lose no digits; a constant leaves the
// second differences unchanged anyway.
template <typename T>
void CumulativeSum(const Column& c, double mean, std::vector<double>& x) {
  x.resize(c.count + 1);
  double sum = 0;
  x[0] = 0;
  for (std::size_t i = 0; i < c.count; ++i) {
    sum += static_cast<double>(ReadAt<T>(c, i)) - mean;
    x[i + 1] = sum;
  }
}

void Prepare(const Column& c, std::vector<double>& x) {
  switch (c.type) {
    case ValueType::kInt16:
      return CumulativeSum<std::int16_t>(c, MeanOf<std::int16_t>(c), x);
    case ValueType::kInt32:
      return CumulativeSum<std::int32_t>(c, MeanOf<std::int32_t>(c), x);
    case ValueType::kFloat:
      return CumulativeSum<float>(c, MeanOf<float>(c), x);
    case ValueType::kDouble:
      return CumulativeSum<double>(c, MeanOf<double>(c), x);
  }
}

// The sum of `terms` squared second differences at factor m from x on: passes over x which the
// whole estimate is made of, so this is the one loop worth making fast. The sum may be taken in any
// order (vector lanes: more partial sums, each with fewer rounding errors); where the
// processor has wider vectors than the baseline x86-64 the loop is built for them too and
// chosen when the program starts. The same x and m always give the same sum, whichever thread
// takes them.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
double
SumOfSquares(const double* x, std::size_t terms, std::size_t m) {
  const double* a = x;
  const double* b = x + m;
  const double* c = x + 2 * m;
  double sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t k = 0; k < terms; ++k) {
    const double d = c[k] - 2 * b[k] + a[k];
    sum += d * d;
  }
  return sum;
}

double WhiteRateEdf(std::size_t points, std::size_t m) {
  const double n = static_cast<double>(points);
  const double md = static_cast<double>(m);
  return (3 * (n - 1) / (2 * md) - 2 * (n - 2) / n) * 4 * md * md / (4 * md * md + 5);
}

std::vector<std::size_t> FactorsFor(const AllanOptions& options, std::size_t count, double rate) {
  if (options.taus.empty()) {
    return LogSpacedFactors(count, options.per_decade, options.max_fraction);
  }
  std::vector<std::size_t> factors;
  for (const double tau : options.taus) {
    const double m = std::round(tau * rate);
    if (!(m >= 1) || 2 * m > static_cast<double>(count)) {
      throw std::invalid_argument("tau " + std::to_string(tau) +
                                  " s is not between one sample period and half the record");
    }
    factors.push_back(static_cast<std::size_t>(m));
  }
  std::sort(factors.begin(), factors.end());
  factors.erase(std::unique(factors.begin(), factors.end()), factors.end());
  return factors;
}

void CheckArguments(double rate, const AllanOptions& options) {
  if (!(rate > 0) || !std::isfinite(rate)) {
    throw std::invalid_argument("the sample rate must be a positive number");
  }
  if (!(options.confidence > 0 && options.confidence < 1)) {
    throw std::invalid_argument("the confidence must lie between 0 and 1");
  }
}

AllanCurve Curve(const Column& values, double rate, const AllanOptions& options,
                 std::vector<double>& x) {
  AllanCurve curve;
  curve.factor = FactorsFor(options, values.count, rate);
  const std::size_t taus = curve.factor.size();
  if (taus == 0) return curve;
  Prepare(values, x);
  const std::size_t points = x.size();

  // Each pass over x would come from main memory, and x is larger than any cache. So x is
  // taken a block at a time, and every factor sums the terms that start in the block: for the
  // factors up to a block's length the three points of a term lie within three blocks, still
  // in the cache, and those factors together cost one pass instead of one each. The threads
  // share the blocks, each a stretch of its own, and keep a sum for each block and factor; the
  // block sums are added in block order at the end, so every number of threads gives the same
  // curve to the last bit.
  constexpr std::size_t kBlock = 16 * 1024;  // 128 KiB of x
  const std::size_t terms_most = points - 2 * curve.factor[0];
  const std::size_t blocks = (terms_most + kBlock - 1) / kBlock;
  std::vector<double> block_sums(blocks * taus);
  const unsigned threads = std::clamp<unsigned>(
      options.threads, 1,
      static_cast<unsigned>(std::min<std::size_t>(blocks, std::numeric_limits<unsigned>::max())));
  const auto work = [&](unsigned part) {
    for (std::size_t b = blocks * part / threads; b < blocks * (part + 1) / threads; ++b) {
      const std::size_t k0 = b * kBlock;
      for (std::size_t i = 0; i < taus; ++i) {
        const std::size_t terms = points - 2 * curve.factor[i];
        if (k0 >= terms) break;  // and for every larger factor
        block_sums[b * taus + i] =
            SumOfSquares(x.data() + k0, std::min(kBlock, terms - k0), curve.factor[i]);
      }
    }
  };
#if GYROVANE_ALLAN_THREADS
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  pool.clear();
#else
  for (unsigned t = 0; t < threads; ++t) work(t);
#endif
  std::vector<double> avar(taus);
  for (std::size_t i = 0; i < taus; ++i) {
    double sum = 0;
    for (std::size_t b = 0; b < blocks; ++b) sum += block_sums[b * taus + i];
    const double m = static_cast<double>(curve.factor[i]);
    avar[i] = sum / (2 * m * m * static_cast<double>(points - 2 * curve.factor[i]));
  }

  const double upper_p = (1 + options.confidence) / 2;
  const double lower_p = (1 - options.confidence) / 2;
  for (std::size_t i = 0; i < taus; ++i) {
    const std::size_t m = curve.factor[i];
    const double adev = std::sqrt(avar[i]);
    const double edf = WhiteRateEdf(points, m);
    const boost::math::chi_squared chi2(edf);
    curve.tau.push_back(static_cast<double>(m) / rate);
    curve.adev.push_back(adev);
    curve.adev_low.push_back(adev * std::sqrt(edf / boost::math::quantile(chi2, upper_p)));
    curve.adev_high.push_back(adev * std::sqrt(edf / boost::math::quantile(chi2, lower_p)));
    curve.edf.push_back(edf);
  }
  return curve;
}

// The least-squares slope of log adev against log tau over points [first, last].
double LocalSlope(const AllanCurve& c, std::size_t first, std::size_t last) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(last - first + 1);
  for (std::size_t i = first; i <= last; ++i) {
    const double lx = std::log(c.tau[i]);
    const double ly = std::log(c.adev[i]);
    sx += lx;
    sy += ly;
    sxx += lx * lx;
    sxy += lx * ly;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

std::string Seconds(double tau) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g s", tau);
  return text;
}

// The line of slope `slope` through the points of [first, last) whose local slope lies within
// the tolerance of it, weighted by degrees of freedom, read at `at`.
std::optional<double> ReadLine(const AllanCurve& c, std::size_t first, std::size_t last,
                               double slope, double at, double tolerance) {
  double weights = 0, sum = 0;
  int used = 0;
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t lo = i == 0 ? 0 : i - 1;
    const std::size_t hi = std::min(i + 1, c.tau.size() - 1);
    if (std::abs(LocalSlope(c, lo, hi) - slope) > tolerance) continue;
    // log of the line's value at tau = 1 s, from this point.
    sum += c.edf[i] * (std::log(c.adev[i]) - slope * std::log(c.tau[i]));
    weights += c.edf[i];
    ++used;
  }
  if (used < 2) return std::nullopt;
  return std::exp(sum / weights + slope * std::log(at));
}

}  // namespace

double Column::At(std::size_t i) const {
  switch (type) {
    case ValueType::kInt16:
      return ReadAt<std::int16_t>(*this, i);
    case ValueType::kInt32:
      return ReadAt<std::int32_t>(*this, i);
    case ValueType::kFloat:
      return ReadAt<float>(*this, i);
    case ValueType::kDouble:
      return ReadAt<double>(*this, i);
  }
  return 0;
}

Column Column::Of(std::span<const double> v) {
  return ColumnOf(v, ValueType::kDouble);
}
Column Column::Of(std::span<const float> v) {
  return ColumnOf(v, ValueType::kFloat);
}
Column Column::Of(std::span<const std::int32_t> v) {
  return ColumnOf(v, ValueType::kInt32);
}
Column Column::Of(std::span<const std::int16_t> v) {
  return ColumnOf(v, ValueType::kInt16);
}

std::vector<std::size_t> LogSpacedFactors(std::size_t count, int per_decade, double max_fraction) {
  if (per_decade < 1) throw std::invalid_argument("at least one tau a decade is needed");
  // The difference of two averages needs 2m readings at the least.
  const double largest = std::min(std::floor(max_fraction * static_cast<double>(count)),
                                  std::floor(static_cast<double>(count) / 2));
  // Every whole factor up to per_decade (fewer would leave the first decade short), then each
  // the largest whole factor within 1/per_decade of a decade of the last one.
  const double step = std::pow(10.0, 1.0 / per_decade);
  std::vector<std::size_t> factors;
  for (double m = 1; m <= largest;
       m = m < per_decade ? m + 1 : std::floor(m * step * (1 + 1e-12))) {
    factors.push_back(static_cast<std::size_t>(m));
  }
  return factors;
}

AllanCurve OverlappingAllanDeviation(const Column& values, double rate,
                                     const AllanOptions& options) {
  CheckArguments(rate, options);
  std::vector<double> x;
  return Curve(values, rate, options, x);
}

std::vector<AllanCurve> OverlappingAllanDeviation(std::span<const Column> axes, double rate,
                                                  const AllanOptions& options) {
  CheckArguments(rate, options);
  std::vector<double> x;
  std::vector<AllanCurve> curves;
  for (const Column& axis : axes) curves.push_back(Curve(axis, rate, options, x));
  return curves;
}

double NonOverlappingAllanDeviation(std::span<const double> values, std::size_t factor) {
  const std::size_t averages = factor == 0 ? 0 : values.size() / factor;
  if (averages < 2) throw std::invalid_argument("fewer than two averages fit in the record");
  double sum = 0;
  double previous = 0;
  for (std::size_t j = 0; j < averages; ++j) {
    double total = 0;
    for (std::size_t i = 0; i < factor; ++i) total += values[j * factor + i];
    const double average = total / static_cast<double>(factor);
    if (j > 0) sum += (average - previous) * (average - previous);
    previous = average;
  }
  return std::sqrt(sum / (2 * static_cast<double>(averages - 1)));
}

NoiseTerms ReadNoiseTerms(const AllanCurve& c, const NoiseTermOptions& options) {
  NoiseTerms terms;
  terms.N.tau = 1;
  terms.K.tau = 3;
  const std::size_t n = c.adev.size();
  if (n < 3) {
    const std::string why = "the record is too short: fewer than three averaging times";
    terms.N.why_not = terms.B.why_not = terms.K.why_not = why;
    return terms;
  }
  const std::size_t low =
      static_cast<std::size_t>(std::min_element(c.adev.begin(), c.adev.end()) - c.adev.begin());
  if (low == n - 1) {
    terms.B.why_not =
        "the record is too short: the curve still falls at its longest averaging "
        "time (" +
        Seconds(c.tau.back()) + "), so its floor is not reached";
  } else if (low == 0 && std::abs(LocalSlope(c, 0, 1)) > options.slope_tolerance) {
    terms.B.why_not = "the curve rises from its shortest averaging time (" + Seconds(c.tau[0]) +
                      "): no floor to read";
  } else {
    terms.B.value = c.adev[low] / 0.664;
    terms.B.tau = c.tau[low];
  }
  terms.N.value = ReadLine(c, 0, low + 1, -0.5, 1.0, options.slope_tolerance);
  if (!terms.N.value) {
    terms.N.why_not =
        "no stretch of the curve up to its minimum falls at slope -1/2: white noise "
        "is not seen at these averaging times (the shortest is " +
        Seconds(c.tau[0]) + ")";
  }
  terms.K.value = ReadLine(c, low + 1, n, 0.5, 3.0, options.slope_tolerance);
  if (!terms.K.value) {
    terms.K.why_not =
        "the record is too short: no stretch of the curve after its minimum rises at "
        "slope +1/2 up to its longest averaging time (" +
        Seconds(c.tau.back()) + ")";
  }
  return terms;
}

}  // namespace gyrovane::analysis
