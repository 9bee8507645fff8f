/*
 * Checks the generation of synthetic speckle from the bottom up: first the deterministic log, exp
 * and pow against known results, then the sampler's normal draws, its repeatability, the seeds per
 * row, and last the mean and ENL of the intensities. The seeds are fixed, so the statistical tests
 * see the same sample on each run and their tolerances need only suit its size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tools/scene/det_math.h"
#include "tools/scene/speckle.h"

namespace {

using despeckle_tools::detExp;
using despeckle_tools::detLog;
using despeckle_tools::detPow;
using despeckle_tools::rowStreamSeed;
using despeckle_tools::SpeckleSampler;

TEST(DeterministicMath, LogAndExpAgreeWithTheLibraryToAFewUlps) {
    const double values[] = {1e-300, 4.9e-324,  1e-10, 0.001, 0.5,  0.70710678, 0.9999999,
                             1.0,    1.0000001, 1.5,   2.0,   10.0, 12345.678,  1e300};
    for (double x : values) {
        SCOPED_TRACE(x);
        // Absolute up to |log x| = 1 and relative beyond it: for 1e-300 the logarithm is about
        // -690.8, so an error of about 2.8e-13 passes.
        EXPECT_NEAR(detLog(x), std::log(x), 4e-16 * std::max(1.0, std::fabs(std::log(x))));
    }
    // The ends lie just inside the range where exp is a normal finite double; -800 and 800 below
    // fall outside it and must give 0 and infinity.
    const double exponents[] = {-708.0, -700.0, -20.5, -1.0, -1e-9, 0.0,
                                1e-9,   0.34,   1.0,   35.7, 700.0, 709.7};
    for (double x : exponents) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(detExp(x) / std::exp(x), 1.0, 1e-15 * std::max(1.0, std::fabs(x)));
    }
    EXPECT_EQ(detLog(1.0), 0.0);
    EXPECT_EQ(detExp(0.0), 1.0);
    EXPECT_EQ(detExp(-800.0), 0.0);
    EXPECT_TRUE(std::isinf(detExp(800.0)));
    EXPECT_NEAR(detPow(0.25, 0.5), 0.5, 1e-16);
}

TEST(SpeckleSampler, NormalsHaveZeroMeanAndUnitVariance) {
    SpeckleSampler sampler(7, 1.0);
    const int n = 200000;
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < n; ++i) {
        const double z = sampler.normal();
        sum += z;
        squares += z * z;
    }
    // The standard error of the mean is 1 / sqrt(200000), about 0.0022, so 0.01 leaves over four
    // of them.
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(squares / n, 1.0, 0.02);
}

TEST(SpeckleSampler, SameSeedGivesTheSameSequence) {
    SpeckleSampler a(42, 1.5), b(42, 1.5), c(43, 1.5);
    bool anyDifferent = false;
    for (int i = 0; i < 1000; ++i) {
        const double x = a.next();
        EXPECT_EQ(x, b.next());
        // Once a difference is found, || skips c.next(), so c is no longer drawn.
        anyDifferent = anyDifferent || x != c.next();
    }
    EXPECT_TRUE(anyDifferent);
}

TEST(SpeckleSampler, RowStreamsAreDistinct) {
    EXPECT_NE(rowStreamSeed(1, 0), rowStreamSeed(1, 1));
    EXPECT_NE(rowStreamSeed(1, 0), rowStreamSeed(2, 0));
    EXPECT_EQ(rowStreamSeed(5, 17), rowStreamSeed(5, 17));
}

// Intensity speckle of L looks: mean 1 and ENL = mean^2 / variance = L.
class SpeckleLooks : public ::testing::TestWithParam<double> {};

TEST_P(SpeckleLooks, IntensityHasMeanOneAndEnlOfTheLooks) {
    const double looks = GetParam();
    SpeckleSampler sampler(2024, looks);
    const int n = 400000;
    std::vector<double> x(n);
    double sum = 0.0;
    for (double& v : x) {
        v = sampler.next();
        ASSERT_GE(v, 0.0);
        sum += v;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (double v : x) squares += (v - mean) * (v - mean);
    const double variance = squares / n;
    EXPECT_NEAR(mean, 1.0, 0.01);
    // Dividing by the looks makes the tolerance relative: 30 looks may measure as 29.1 to 30.9.
    EXPECT_NEAR(mean * mean / variance / looks, 1.0, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Looks, SpeckleLooks, ::testing::Values(0.5, 1.0, 2.0, 4.5, 8.0, 30.0));

}  // namespace
