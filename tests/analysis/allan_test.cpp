// The Allan deviation against the published nine-point example and against noises of known
// strength; the noise terms read from curves of known shape.
#include "analysis/allan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace gyrovane::analysis {
namespace {

// The nine fractional frequencies of the worked example in the frequency-stability handbook
// (tau0 = 1 s) and its stated results.
const std::vector<double> kNinePoints = {892, 809, 823, 798, 671, 644, 883, 903, 677};
constexpr double kAdev1 = 91.22945;
constexpr double kAdev2 = 115.8082;
constexpr double kOverlappingAdev2 = 85.95287;

AllanOptions Threads(unsigned n) {
  AllanOptions o;
  o.threads = n;
  return o;
}

AllanOptions Confidence(double c) {
  AllanOptions o;
  o.confidence = c;
  return o;
}

// Agreement to six significant digits.
void ExpectSixDigits(double got, double want) {
  EXPECT_NEAR(got, want, std::abs(want) * 5e-6);
}

TEST(NinePointExample, PlainAllanDeviation) {
  ExpectSixDigits(NonOverlappingAllanDeviation(kNinePoints, 1), kAdev1);
  ExpectSixDigits(NonOverlappingAllanDeviation(kNinePoints, 2), kAdev2);
}

// Rows as a reader of samples holds them: the estimator reads one field in place.
struct Row {
  double time;
  std::int16_t a;
  std::int16_t b;
  std::int32_t c;
  float d;
};

TEST(NinePointExample, OverlappingAllanDeviationFromEveryKindOfColumn) {
  std::vector<Row> rows;
  std::vector<std::int16_t> shorts;
  for (const double v : kNinePoints) {
    rows.push_back(
        {0, -1, static_cast<std::int16_t>(v), static_cast<std::int32_t>(v), static_cast<float>(v)});
    shorts.push_back(static_cast<std::int16_t>(v));
  }
  const auto field = [&](const void* first, ValueType type) {
    return Column{first, rows.size(), sizeof(Row), type};
  };
  const std::vector<Column> columns = {
      Column::Of(std::span<const double>(kNinePoints)),
      Column::Of(std::span<const std::int16_t>(shorts)),
      field(&rows[0].b, ValueType::kInt16),
      field(&rows[0].c, ValueType::kInt32),
      field(&rows[0].d, ValueType::kFloat),
  };
  for (const Column& column : columns) {
    const AllanCurve curve = OverlappingAllanDeviation(column, 1.0, {.taus = {1, 2}});
    ASSERT_EQ(curve.tau, (std::vector<double>{1, 2}));
    ExpectSixDigits(curve.adev[0], kAdev1);  // at m = 1 both estimators are the same
    ExpectSixDigits(curve.adev[1], kOverlappingAdev2);
  }
}

TEST(NinePointExample, TauScalesWithTheRateAndTheDeviationDoesNot) {
  const AllanCurve curve = OverlappingAllanDeviation(
      Column::Of(std::span<const double>(kNinePoints)), 4.0, {.taus = {0.5}});
  ASSERT_EQ(curve.factor, (std::vector<std::size_t>{2}));
  EXPECT_DOUBLE_EQ(curve.tau[0], 0.5);
  ExpectSixDigits(curve.adev[0], kOverlappingAdev2);
}

TEST(LogSpacedFactors, TenADecadeOrCloserUpToATenthOfTheRecord) {
  const std::vector<std::size_t> f = LogSpacedFactors(1'000'000);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front(), 1u);
  EXPECT_LE(f.back(), 100'000u);
  EXPECT_GT(f.back(), 100'000u * 0.79);  // the last step of a decade short of the limit
  for (std::size_t i = 1; i < f.size(); ++i) {
    EXPECT_GT(f[i], f[i - 1]);
    // At most a tenth of a decade apart, once whole numbers allow it.
    if (f[i - 1] >= 10) {
      EXPECT_LE(std::log10(double(f[i]) / double(f[i - 1])), 0.1 + 1e-3);
    }
  }
  for (int decade = 0; decade < 5; ++decade) {
    const auto in = std::count_if(f.begin(), f.end(), [&](std::size_t m) {
      return m >= std::pow(10, decade) && m <= std::pow(10, decade + 1);
    });
    EXPECT_GE(in, 10) << "decade " << decade;
  }
  // Up to 10 every whole factor.
  EXPECT_EQ(std::vector<std::size_t>(f.begin(), f.begin() + 10),
            (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(LogSpacedFactors(9).empty());  // a tenth of 9 readings is not one
  EXPECT_EQ(LogSpacedFactors(10), (std::vector<std::size_t>{1}));
}

TEST(OverlappingAllanDeviation, RefusesWhatCannotBeComputed) {
  const Column c = Column::Of(std::span<const double>(kNinePoints));
  EXPECT_THROW(OverlappingAllanDeviation(c, 0.0), std::invalid_argument);
  EXPECT_THROW(OverlappingAllanDeviation(c, NAN), std::invalid_argument);
  EXPECT_THROW(OverlappingAllanDeviation(c, 1.0, {.taus = {0.2}}), std::invalid_argument);
  EXPECT_THROW(OverlappingAllanDeviation(c, 1.0, {.taus = {5}}), std::invalid_argument);
  EXPECT_THROW(OverlappingAllanDeviation(c, 1.0, Confidence(1.0)), std::invalid_argument);
  EXPECT_THROW(NonOverlappingAllanDeviation(kNinePoints, 5), std::invalid_argument);
  EXPECT_TRUE(OverlappingAllanDeviation(c, 1.0).tau.empty());  // too short: no tau, no error
}

std::vector<double> WhiteNoise(std::size_t n, double sigma, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<double> v(n);
  for (double& x : v) x = g(rng);
  return v;
}

TEST(OverlappingAllanDeviation, ConfidenceIntervalsHoldTheTruthAsOftenAsTheySay) {
  // White noise of variance 1 read at 1 Hz: adev(m) = 1 / sqrt(m) exactly. Over many short
  // records, the 68.3% interval at each tau must hold that about 68.3% of the time.
  int held = 0, total = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const std::vector<double> v = WhiteNoise(1000, 1.0, seed);
    const AllanCurve c = OverlappingAllanDeviation(Column::Of(std::span<const double>(v)), 1.0);
    for (std::size_t i = 0; i < c.tau.size(); ++i) {
      const double truth = 1 / std::sqrt(c.tau[i]);
      ASSERT_LT(c.adev_low[i], c.adev[i]);
      ASSERT_GT(c.adev_high[i], c.adev[i]);
      held += c.adev_low[i] <= truth && truth <= c.adev_high[i];
      ++total;
    }
  }
  EXPECT_NEAR(double(held) / total, 0.683, 0.03);
}

TEST(OverlappingAllanDeviation, ThreadsGiveTheSameCurveToTheLastBit) {
  const std::vector<double> v = WhiteNoise(200'000, 3.0, 7);
  const Column c = Column::Of(std::span<const double>(v));
  const AllanCurve one = OverlappingAllanDeviation(c, 100.0, Threads(1));
  const AllanCurve three = OverlappingAllanDeviation(c, 100.0, Threads(3));
  EXPECT_EQ(one.adev, three.adev);
  EXPECT_EQ(one.adev_low, three.adev_low);
}

TEST(OverlappingAllanDeviation, AnOffsetChangesNothing) {
  // A sensor's offset is thousands of times its noise; the estimator must not lose the noise
  // in the offset's digits.
  std::vector<double> v = WhiteNoise(100'000, 1e-3, 3);
  const AllanCurve plain = OverlappingAllanDeviation(Column::Of(std::span<const double>(v)), 1.0);
  for (double& x : v) x += 1e4;
  const AllanCurve offset = OverlappingAllanDeviation(Column::Of(std::span<const double>(v)), 1.0);
  for (std::size_t i = 0; i < plain.adev.size(); ++i) {
    EXPECT_NEAR(offset.adev[i], plain.adev[i], plain.adev[i] * 1e-6);
  }
}

TEST(NoiseTerms, WhiteNoiseOfKnownDensityGivesItsN) {
  // Density 0.01 unit/sqrt(Hz) read at 200 Hz: each reading's deviation is 0.01 * sqrt(200).
  const double density = 0.01, rate = 200;
  const std::vector<double> v = WhiteNoise(1'000'000, density * std::sqrt(rate), 11);
  const AllanCurve c = OverlappingAllanDeviation(Column::Of(std::span<const double>(v)), rate);
  const NoiseTerms t = ReadNoiseTerms(c);
  ASSERT_TRUE(t.N.value) << t.N.why_not;
  EXPECT_NEAR(*t.N.value, density, density * 0.03);
  EXPECT_EQ(t.N.tau, 1.0);
  EXPECT_FALSE(t.K.value);
  EXPECT_NE(t.K.why_not.find("too short"), std::string::npos) << t.K.why_not;
}

TEST(NoiseTerms, RateRandomWalkOfKnownStrengthGivesItsK) {
  // The rate wanders by K * sqrt(dt) each reading: adev = K sqrt(tau / 3).
  const double k = 2e-4, rate = 100;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g(0.0, k / std::sqrt(rate));
  std::vector<double> v(2'000'000);
  double bias = 0;
  for (double& x : v) x = bias += g(rng);
  const AllanCurve c = OverlappingAllanDeviation(Column::Of(std::span<const double>(v)), rate);
  const NoiseTerms t = ReadNoiseTerms(c);
  ASSERT_TRUE(t.K.value) << t.K.why_not;
  EXPECT_NEAR(*t.K.value, k, k * 0.05);
  EXPECT_EQ(t.K.tau, 3.0);
  EXPECT_FALSE(t.N.value);  // the curve only rises
  EXPECT_FALSE(t.B.value);
  EXPECT_NE(t.B.why_not.find("rises"), std::string::npos) << t.B.why_not;
}

// A curve drawn from the model adev^2 = N^2 / tau + (0.664 B)^2 + K^2 tau / 3 at ten points a
// decade over [first, last] seconds, with the degrees of freedom of a record 10 times `last`.
AllanCurve ModelCurve(double n, double b, double k, double first, double last) {
  AllanCurve c;
  const double rate = 1 / first;
  const double points = 10 * last * rate;
  for (double lt = std::log10(first); lt <= std::log10(last) + 1e-9; lt += 0.1) {
    const double tau = std::pow(10, lt);
    const double m = tau * rate;
    const double adev = std::sqrt(n * n / tau + 0.664 * 0.664 * b * b + k * k * tau / 3);
    c.factor.push_back(static_cast<std::size_t>(m));
    c.tau.push_back(tau);
    c.adev.push_back(adev);
    c.adev_low.push_back(adev * 0.9);
    c.adev_high.push_back(adev * 1.1);
    c.edf.push_back(1.5 * points / m);
  }
  return c;
}

TEST(NoiseTerms, ReadFromCurvesOfKnownShape) {
  struct Case {
    const char* what;
    double n, b, k, first, last;
    bool has_n, has_b, has_k;
    const char* b_why;  // a word the reason must hold where B is missing
    const char* k_why;
  };
  const Case cases[] = {
      {"all three, well apart", 1e-3, 1e-3, 1e-5, 1e-3, 1e6, true, true, true, "", ""},
      {"record ends on the white noise", 1e-3, 1e-3, 1e-5, 1e-3, 0.1, true, false, false,
       "too short", "too short"},
      {"record ends on the floor", 1e-3, 1e-3, 1e-5, 1e-3, 300, true, true, false, "", "too short"},
      {"only the floor and the rise", 0, 1e-3, 1e-5, 10, 1e7, false, true, true, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const AllanCurve c = ModelCurve(k.n, k.b, k.k, k.first, k.last);
    const NoiseTerms t = ReadNoiseTerms(c);
    ASSERT_EQ(bool(t.N.value), k.has_n) << t.N.why_not;
    ASSERT_EQ(bool(t.B.value), k.has_b) << t.B.why_not;
    ASSERT_EQ(bool(t.K.value), k.has_k) << t.K.why_not;
    if (k.has_n) {
      EXPECT_NEAR(*t.N.value, k.n, k.n * 0.01);
    }
    if (k.has_b) {
      // The other two noises lift the floor a little above the flicker's own.
      EXPECT_NEAR(*t.B.value, k.b, k.b * 0.03);
      EXPECT_GE(t.B.tau, c.tau.front());
      EXPECT_LT(t.B.tau, c.tau.back());
    } else {
      EXPECT_NE(t.B.why_not.find(k.b_why), std::string::npos) << t.B.why_not;
    }
    if (k.has_k) {
      // Read on the line as it is drawn by hand, from where the slope comes within the
      // tolerance, so a little high while the floor still adds to it.
      EXPECT_NEAR(*t.K.value, k.k, k.k * 0.05);
    } else {
      EXPECT_NE(t.K.why_not.find(k.k_why), std::string::npos) << t.K.why_not;
    }
  }
}

TEST(NoiseTerms, NothingFromTooFewTaus) {
  const NoiseTerms t = ReadNoiseTerms(ModelCurve(1e-3, 0, 0, 1, 1.3));
  EXPECT_FALSE(t.N.value || t.B.value || t.K.value);
  EXPECT_NE(t.N.why_not.find("too short"), std::string::npos);
}

}  // namespace
}  // namespace gyrovane::analysis
