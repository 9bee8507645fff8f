// The looks and correlation estimates on simulated scenes of known L and
// correlation, and the strip-fed accumulator against the whole image.
#include "filter/speckle_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "filter/speckle_fixtures.h"
#include "tools/scene/correlated_speckle.h"
#include "tools/scene/speckle.h"
#include "tools/scene/synthetic_scene.h"

namespace {

using despeckle_tools::CorrelatedSpeckle;
using despeckle_tools::SpeckleSampler;
using despeckle_tools::SpeckleSpectrum;

constexpr int kSide = 512;

enum class Layout {
    kFlat,       // one field
    kSynthetic,  // make-scene's fields, edges, line and point targets
    kTextured,   // a quarter flat (with point targets), the rest textured
    kShaded,     // no flat area: texture everywhere, smooth over a few pixels
};

const char* layoutName(Layout l) {
    switch (l) {
        case Layout::kFlat:
            return "flat";
        case Layout::kSynthetic:
            return "synthetic";
        case Layout::kTextured:
            return "textured";
        case Layout::kShaded:
            return "shaded";
    }
    return "";
}

// Per pixel, the sum of a unit Gaussian field over the (2 radius + 1)^2
// pixels around it, the field's edge repeated beyond the image.
std::vector<double> gaussianBoxSums(std::uint64_t seed, int radius) {
    SpeckleSampler sampler(seed, 1.0);
    std::vector<double> g(static_cast<std::size_t>(kSide) * kSide);
    for (double& v : g) v = sampler.normal();
    std::vector<double> sums(g.size());
    for (int r = 0; r < kSide; ++r)
        for (int c = 0; c < kSide; ++c) {
            double s = 0.0;
            for (int dr = -radius; dr <= radius; ++dr)
                for (int dc = -radius; dc <= radius; ++dc) {
                    const int rr = std::min(kSide - 1, std::max(0, r + dr));
                    const int cc = std::min(kSide - 1, std::max(0, c + dc));
                    s += g[static_cast<std::size_t>(rr) * kSide + cc];
                }
            sums[static_cast<std::size_t>(r) * kSide + c] = s;
        }
    return sums;
}

// Clean intensities of the layout.
std::vector<double> cleanIntensity(Layout layout) {
    std::vector<double> clean(static_cast<std::size_t>(kSide) * kSide, 900.0);
    if (layout == Layout::kSynthetic) {
        const despeckle_tools::SyntheticScene scene(kSide, kSide);
        for (int r = 0; r < kSide; ++r)
            for (int c = 0; c < kSide; ++c) {
                const double a = scene.amplitudeAt(r, c);
                clean[static_cast<std::size_t>(r) * kSide + c] = a * a;
            }
    } else if (layout == Layout::kTextured) {
        // Texture: exp(0.8 g) with g a unit Gaussian field smoothed over 3 x 3
        // pixels, like vegetation of strongly varying backscatter; the top
        // left quarter stays flat but for four 3 x 3 point targets 30 times
        // as bright, 128 pixels apart.
        const std::vector<double> s = gaussianBoxSums(99, 1);
        for (int r = 0; r < kSide; ++r)
            for (int c = 0; c < kSide; ++c) {
                const bool flat = r < kSide / 2 && c < kSide / 2;
                const auto at = static_cast<std::size_t>(r) * kSide + c;
                double& out = clean[at];
                if (flat) {
                    if (r % 128 >= 60 && r % 128 < 63 && c % 128 >= 60 && c % 128 < 63) out *= 30.0;
                    continue;
                }
                out *= std::exp(0.8 * s[at] / 3.0);
            }
    }
    if (layout == Layout::kShaded) {
        // Texture like shading and fur in photographs: exp(0.5 g) with g a
        // unit Gaussian field averaged over 9 x 9 pixels, everywhere.
        const std::vector<double> s = gaussianBoxSums(98, 4);
        for (std::size_t k = 0; k < clean.size(); ++k) clean[k] *= std::exp(0.5 * s[k] / 9.0);
    }
    return clean;
}

// Speckle factors: white Gamma(L) speckle, or correlated speckle of the
// given spectrum.
std::vector<double> speckle(double looks, double weighting, std::uint64_t seed) {
    std::vector<double> n(static_cast<std::size_t>(kSide) * kSide);
    if (weighting == 0.0) {
        for (int r = 0; r < kSide; ++r) {
            SpeckleSampler sampler(despeckle_tools::rowStreamSeed(seed, r), looks);
            for (int c = 0; c < kSide; ++c)
                n[static_cast<std::size_t>(r) * kSide + c] = sampler.next();
        }
        return n;
    }
    const CorrelatedSpeckle field(kSide, seed, looks, SpeckleSpectrum{1.25, weighting});
    field.rows(0, kSide, n.data(), 4);
    return n;
}

struct EstimateCase {
    double looks;
    double correlation;  // the lag-1 intensity correlation simulated
    Layout layout;
    bool amplitude;  // the estimator is handed amplitudes
};

void PrintTo(const EstimateCase& c, std::ostream* os) {
    *os << layoutName(c.layout) << " scene, L = " << c.looks << ", lag-1 correlation "
        << c.correlation << (c.amplitude ? ", amplitudes" : ", intensities");
}

std::string caseName(const testing::TestParamInfo<EstimateCase>& info) {
    const EstimateCase& c = info.param;
    std::string name = std::string(layoutName(c.layout)) + "_L" +
                       std::to_string(static_cast<int>(c.looks * 10)) + "_rho" +
                       std::to_string(static_cast<int>(c.correlation * 100 + 0.5)) +
                       (c.amplitude ? "_amplitude" : "_intensity");
    return name;
}

class SpeckleEstimateOnScenes : public testing::TestWithParam<EstimateCase> {};

// The documented accuracy: the looks within 10 %, the lag-1 correlation of
// both axes within 0.05, on 512 x 512 scenes with at least a quarter of
// homogeneous area.
TEST_P(SpeckleEstimateOnScenes, LooksWithinTenPercentAndLagOneWithinFiveHundredths) {
    const EstimateCase& c = GetParam();
    // Weight 0.75 at oversampling 1.25 gives a lag-1 correlation of 0.25,
    // Hamming's 0.54 gives 0.55 (tools/scene/correlated_speckle.h).
    const double weighting = c.correlation == 0.0 ? 0.0 : (c.correlation < 0.4 ? 0.75 : 0.54);
    const std::vector<double> clean = cleanIntensity(c.layout);
    const std::vector<double> n = speckle(c.looks, weighting, 7);
    std::vector<double> image(clean.size());
    for (std::size_t k = 0; k < image.size(); ++k) {
        image[k] = clean[k] * n[k];
        if (c.amplitude) image[k] = std::sqrt(image[k]);
    }
    const SpeckleEstimate e = estimateSpeckle(image.data(), kSide, kSide, c.amplitude);
    RecordProperty("looks", std::to_string(e.looks));
    RecordProperty("lag1", std::to_string(e.lag1()));
    RecordProperty("blocks", e.blocks);
    RecordProperty("side", e.blockSide);
    EXPECT_FALSE(e.tooFewBlocks);
    EXPECT_NEAR(e.looks / c.looks, 1.0, 0.10) << "estimated " << e.looks;
    EXPECT_NEAR(e.rowLag1, c.correlation, 0.05);
    EXPECT_NEAR(e.colLag1, c.correlation, 0.05);
    // A flat field has no lag-2 correlation to speak of beyond 0.09 (Hamming).
    EXPECT_NEAR(e.rowLag2, weighting == 0.54 ? 0.083 : 0.0, 0.05);
    EXPECT_NEAR(e.colLag2, weighting == 0.54 ? 0.083 : 0.0, 0.05);
}

std::vector<EstimateCase> estimateCases() {
    std::vector<EstimateCase> cases;
    for (const Layout layout :
         {Layout::kFlat, Layout::kSynthetic, Layout::kTextured, Layout::kShaded})
        for (const double looks : {1.0, 2.0, 4.0, 4.4, 8.0})
            for (const double rho : {0.0, 0.25, 0.55})
                cases.push_back({looks, rho, layout, layout == Layout::kSynthetic});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SimulatedScenes, SpeckleEstimateOnScenes,
                         testing::ValuesIn(estimateCases()), caseName);

// The accumulator fed strip by strip (odd heights, single rows) gives the
// whole image's estimate to the bit.
TEST(SpeckleStatistics, StripsGiveTheWholeImagesEstimateToTheBit) {
    const int rows = 203, cols = 301;  // enough blocks of 32, and partial ones at both borders
    std::vector<double> image(static_cast<std::size_t>(rows) * cols);
    std::vector<unsigned char> noData(image.size(), 0);
    SpeckleSampler sampler(3, 2.0);
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = 50.0 * sampler.next();
    for (int c = 10; c < 30; ++c) noData[static_cast<std::size_t>(40) * cols + c] = 1;
    const SpeckleEstimate whole = estimateSpeckle(image.data(), rows, cols, false, noData.data());
    for (const int strip : {1, 5, 16, 17, 64, rows}) {
        SCOPED_TRACE(strip);
        SpeckleStatistics s(cols, false);
        for (int r = 0; r < rows; r += strip) {
            const int count = std::min(strip, rows - r);
            const std::size_t at = static_cast<std::size_t>(r) * cols;
            s.addRows(image.data() + at, count, noData.data() + at);
        }
        const SpeckleEstimate e = s.estimate();
        EXPECT_EQ(e.looks, whole.looks);
        EXPECT_EQ(e.rowLag1, whole.rowLag1);
        EXPECT_EQ(e.colLag2, whole.colLag2);
        EXPECT_EQ(e.blocks, whole.blocks);
        EXPECT_EQ(e.candidateBlocks, whole.candidateBlocks);
    }
}

// An image with more blocks than are kept keeps an even spread of them,
// the same whatever the strips, and estimates as well. Bright lines every
// 16 rows and columns leave only a quarter of the blocks of 8 homogeneous
// and none of the larger ones, so that the blocks of 8, more than twice
// kMaxBlocks of them, give the estimate.
TEST(SpeckleStatistics, LargeImagesKeepAnEvenSpreadOfTheirBlocks) {
    const int rows = 2304, cols = 4096;  // 147456 blocks of 8
    std::vector<double> image(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        SpeckleSampler sampler(despeckle_tools::rowStreamSeed(17, r), 2.0);
        for (int c = 0; c < cols; ++c) {
            const double clean = r % 16 == 15 || c % 16 == 15 ? 400.0 : 40.0;
            image[static_cast<std::size_t>(r) * cols + c] = clean * sampler.next();
        }
    }
    const SpeckleEstimate whole = estimateSpeckle(image.data(), rows, cols, false);
    EXPECT_EQ(whole.blockSide, 8);
    EXPECT_NEAR(whole.looks, 2.0, 0.1);
    EXPECT_GE(whole.candidateBlocks, static_cast<int>(SpeckleStatistics::kMaxBlocks));
    EXPECT_LT(whole.candidateBlocks, static_cast<int>(2 * SpeckleStatistics::kMaxBlocks));
    SpeckleStatistics s(cols, false);
    for (int r = 0; r < rows; r += 200)
        s.addRows(image.data() + static_cast<std::size_t>(r) * cols, std::min(200, rows - r),
                  nullptr);
    const SpeckleEstimate strips = s.estimate();
    EXPECT_EQ(strips.looks, whole.looks);
    EXPECT_EQ(strips.blocks, whole.blocks);
    EXPECT_EQ(strips.candidateBlocks, whole.candidateBlocks);
}

// Blocks with a nodata or non-finite pixel, constant blocks (a nodata fill,
// a clipped area) and the partial blocks at the border are left out.
TEST(SpeckleStatistics, LeavesOutBlocksWithoutSpeckle) {
    const int rows = 16 * 4 + 5, cols = 16 * 3 + 9;
    std::vector<double> image(static_cast<std::size_t>(rows) * cols, 7.0);
    std::vector<unsigned char> noData(image.size(), 0);
    SpeckleSampler sampler(5, 4.0);
    // Blocks (0, 0) and (1, 1) hold speckle; (2, 0) holds speckle and one NaN,
    // (3, 2) speckle and one nodata pixel; all others are constant.
    auto fill = [&](int br, int bc) {
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
                image[static_cast<std::size_t>(br * 16 + r) * cols + bc * 16 + c] = sampler.next();
    };
    fill(0, 0);
    fill(1, 1);
    fill(2, 0);
    fill(3, 2);
    image[static_cast<std::size_t>(2 * 16 + 3) * cols + 5] = std::nan("");
    noData[static_cast<std::size_t>(3 * 16 + 15) * cols + 2 * 16] = 1;
    const SpeckleEstimate e = estimateSpeckle(image.data(), rows, cols, false, noData.data());
    // Blocks of 32 and 16 find too few; of the 16 blocks of 8 inside the
    // four blocks of 16 with speckle, the one with the NaN and the one with
    // the nodata pixel are left out.
    EXPECT_EQ(e.blockSide, 8);
    EXPECT_EQ(e.candidateBlocks, 14);
    EXPECT_TRUE(e.tooFewBlocks);
}

// An image too small for enough blocks of 32 is measured on smaller ones.
TEST(SpeckleStatistics, SmallImagesUseTheSmallerBlocks) {
    for (const int side : {40, 96, 512}) {
        SCOPED_TRACE(side);
        std::vector<double> image(static_cast<std::size_t>(side) * side);
        SpeckleSampler sampler(11, 3.0);
        for (double& v : image) v = 20.0 * sampler.next();
        const SpeckleEstimate e = estimateSpeckle(image.data(), side, side, false);
        if (side == 40) {
            EXPECT_EQ(e.blockSide, 8);
        } else if (side == 96) {
            EXPECT_NE(e.blockSide, 32);
        }
        EXPECT_FALSE(e.tooFewBlocks);
        EXPECT_NEAR(e.looks, 3.0, side == 512 ? 0.15 : 0.4);
    }
}

// An image smaller than a block, or without any speckle, has nothing to
// estimate from: the flag is set and the estimates are 0.
TEST(SpeckleStatistics, NothingToMeasureSetsTheFlag) {
    const std::vector<double> tiny(7 * 200, 3.0);
    for (const auto& [rows, cols] : {std::pair{7, 200}, std::pair{200, 7}}) {
        const SpeckleEstimate e = estimateSpeckle(tiny.data(), rows, cols, true);
        EXPECT_TRUE(e.tooFewBlocks);
        EXPECT_EQ(e.candidateBlocks, 0);
        EXPECT_EQ(e.looks, 0.0);
    }
    const std::vector<double> constant(64 * 64, 3.0);
    EXPECT_TRUE(estimateSpeckle(constant.data(), 64, 64, false).tooFewBlocks);
}

}  // namespace

namespace {

// Every figure is relative to a block's mean: an image scaled by a power of
// two gives the same estimate to the bit, also where its squares or sums
// would overflow or underflow a double (amplitudes beyond 1.34e154 square
// to infinity, intensities near 1e308 sum to it), and an image scaled by
// any factor gives it to rounding.
TEST(SpeckleStatistics, TheEstimateDoesNotDependOnTheImagesScale) {
    struct Case {
        const char* what;
        bool amplitude;
        double factor;
        bool toTheBit;
    };
    const std::vector<Case> cases = {
        {"amplitudes times 2^-1000", true, std::ldexp(1.0, -1000), true},
        {"amplitudes times 2^-540 (squares below the smallest double)", true, std::ldexp(1.0, -540),
         true},
        {"amplitudes times 2^256 (about 1e77)", true, std::ldexp(1.0, 256), true},
        {"amplitudes times 2^600 (squares overflow)", true, std::ldexp(1.0, 600), true},
        {"amplitudes times 2^1010, near the largest double", true, std::ldexp(1.0, 1010), true},
        {"amplitudes times 1e77", true, 1e77, false},
        {"amplitudes times 1e200", true, 1e200, false},
        {"intensities times 2^-1000", false, std::ldexp(1.0, -1000), true},
        {"intensities times 2^508 (about 1e153)", false, std::ldexp(1.0, 508), true},
        {"intensities times 2^1000 (sums overflow)", false, std::ldexp(1.0, 1000), true},
        {"intensities times 1e153", false, 1e153, false},
        {"intensities times 1e300", false, 1e300, false},
    };
    const int rows = 160, cols = 192;
    std::vector<double> intensity(static_cast<std::size_t>(rows) * cols);
    SpeckleSampler sampler(23, 2.0);
    for (double& v : intensity) v = 90.0 * sampler.next();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> plain = intensity;
        if (c.amplitude)
            for (double& v : plain) v = std::sqrt(v);
        std::vector<double> scaled = plain;
        for (double& v : scaled) v *= c.factor;
        const SpeckleEstimate want = estimateSpeckle(plain.data(), rows, cols, c.amplitude);
        const SpeckleEstimate got = estimateSpeckle(scaled.data(), rows, cols, c.amplitude);
        ASSERT_FALSE(want.tooFewBlocks);
        EXPECT_FALSE(got.tooFewBlocks);
        EXPECT_EQ(got.blocks, want.blocks);
        EXPECT_EQ(got.blockSide, want.blockSide);
        const double tolerance = c.toTheBit ? 0.0 : 1e-9;
        EXPECT_NEAR(got.looks, want.looks, tolerance * want.looks);
        EXPECT_NEAR(got.rowLag1, want.rowLag1, tolerance);
        EXPECT_NEAR(got.colLag2, want.colLag2, tolerance);
        EXPECT_NEAR(got.texture, want.texture, tolerance);
    }
}

// The reasons an estimate cannot stand for speckle, as the words after the
// image's name; every other estimate passes, a slightly negative
// correlation (white speckle's noise) too.
TEST(EstimateRefusal, NamesWhatWasEstimatedAndWhyItIsNoSpeckle) {
    struct Case {
        const char* what;
        SpeckleEstimate estimate;
        const char* reason;  // "" : usable
    };
    auto estimate = [](double looks, double lag1, bool tooFew, int blocks, int side) {
        SpeckleEstimate e;
        e.looks = looks;
        e.rowLag1 = lag1;
        e.colLag1 = lag1;
        e.tooFewBlocks = tooFew;
        e.blocks = blocks;
        e.blockSide = side;
        return e;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"too few blocks", estimate(3.0, 0.1, true, 9, 8),
         "has too few homogeneous areas to estimate its number of looks (9 blocks of 8 x 8 "
         "pixels, at least 16 needed)"},
        {"negative looks", estimate(-0.75217384, 0.5, false, 256, 32),
         "shows no speckle to estimate its number of looks from (its 256 most homogeneous "
         "blocks of 32 x 32 pixels give -0.752 looks, not a positive number)"},
        {"zero looks", estimate(0.0, 0.1, false, 40, 16),
         "shows no speckle to estimate its number of looks from (its 40 most homogeneous "
         "blocks of 16 x 16 pixels give 0 looks, not a positive number)"},
        {"NaN looks", estimate(nan, 0.1, false, 40, 16),
         "shows no speckle to estimate its number of looks from (its 40 most homogeneous "
         "blocks of 16 x 16 pixels give nan looks, not a positive number)"},
        {"a correlation of 1.04", estimate(6.0, 1.04, false, 64, 32),
         "shows no speckle to estimate its number of looks from (its 64 most homogeneous "
         "blocks of 32 x 32 pixels give a lag-1 correlation of 1.04, not one from 0 up to, not "
         "including, 1)"},
        {"a correlation of exactly 1", estimate(6.0, 1.0, false, 64, 32),
         "shows no speckle to estimate its number of looks from (its 64 most homogeneous "
         "blocks of 32 x 32 pixels give a lag-1 correlation of 1, not one from 0 up to, not "
         "including, 1)"},
        {"a NaN correlation", estimate(6.0, nan, false, 64, 32),
         "shows no speckle to estimate its number of looks from (its 64 most homogeneous "
         "blocks of 32 x 32 pixels give a lag-1 correlation of nan, not one from 0 up to, not "
         "including, 1)"},
        {"white speckle", estimate(2.0, 0.01, false, 200, 32), ""},
        {"white speckle's noise below 0", estimate(2.0, -0.02, false, 200, 32), ""},
        {"correlated speckle", estimate(4.0, 0.99, false, 200, 32), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(estimateRefusal(c.estimate), c.reason);
    }
}

// Images whose blocks the selection takes for homogeneous but whose figures
// no speckle gives: a checkerboard's negative looks, a smooth texture's
// lag-1 correlation above 1; the estimate is refused rather than taken.
TEST(EstimateRefusal, RefusesPatternsAndSmoothTexture) {
    using namespace speckle_fixtures;
    struct Case {
        const char* what;
        Rows pixels;
        bool amplitude;
        const char* reason;  // the start of the refusal
    };
    const std::vector<Case> cases = {
        {"a checkerboard of 0 and 255", checkerboard(512, 512, 0, 255), true,
         "shows no speckle to estimate its number of looks from (its 4096 most homogeneous "
         "blocks of 8 x 8 pixels give -0.794 looks, not a positive number)"},
        {"a checkerboard of 50 and 200", checkerboard(256, 256, 50, 200), true,
         "shows no speckle to estimate its number of looks from (its 256 most homogeneous "
         "blocks of 16 x 16 pixels give -0.725 looks, not a positive number)"},
        {"a smooth texture's amplitudes", smoothTexture(256, 256, 4), true,
         "shows no speckle to estimate its number of looks from (its 63 most homogeneous "
         "blocks of 32 x 32 pixels give a lag-1 correlation of 1.51"},
        {"a smooth texture's intensities", smoothTexture(256, 256, 4), false,
         "shows no speckle to estimate its number of looks from (its 63 most homogeneous "
         "blocks of 32 x 32 pixels give a lag-1 correlation of 1.57"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> v = values(c.pixels);
        const int rows = static_cast<int>(c.pixels.size());
        const int cols = static_cast<int>(c.pixels[0].size());
        const SpeckleEstimate e = estimateSpeckle(v.data(), rows, cols, c.amplitude);
        EXPECT_FALSE(e.tooFewBlocks);
        const std::string reason = estimateRefusal(e);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u)
            << reason << " (looks " << e.looks << ", lag-1 " << e.lag1() << ")";
    }
    // Speckle on the same smooth texture is measured as usual.
    const std::vector<double> texture = values(smoothTexture(256, 256, 4));
    std::vector<double> speckled(texture.size());
    SpeckleSampler sampler(31, 2.0);
    for (std::size_t k = 0; k < texture.size(); ++k)
        speckled[k] = texture[k] * texture[k] * sampler.next();
    const SpeckleEstimate e = estimateSpeckle(speckled.data(), 256, 256, false);
    EXPECT_EQ(estimateRefusal(e), "");
    EXPECT_NEAR(e.looks, 2.0, 0.3);
}

}  // namespace
