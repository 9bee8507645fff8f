/*
 * Checks the image quality measures on small matrices whose results can be worked out by hand or
 * by a slower second method. Three helpers build the inputs, and ssimByDefinition serves as the
 * independent yardstick for ssim. The tests share no state, so their order does not matter. Beside
 * ordinary values they pin down the limits: infinity for a perfect match or zero variance, NaN
 * where a measure is undefined, and a count of 0 where an image has no interior.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "tools/eval/metrics.h"

namespace {

using despeckle_tools::edgePreservation;
using despeckle_tools::ImageBox;
using despeckle_tools::intensityStats;
using despeckle_tools::isolatedSpikes;
using despeckle_tools::kSsimRadius;
using despeckle_tools::kSsimSigma;
using despeckle_tools::meanSquaredError;
using despeckle_tools::psnr;
using despeckle_tools::ratioStats;
using despeckle_tools::SpeckleStats;
using despeckle_tools::ssim;

// Values are given row by row, as the matrix stores them. There must be no more than rows * cols
// of them, since the loop follows the list and not the size of the matrix.
Matrix<double> image(int rows, int cols, std::initializer_list<double> values) {
    Matrix<double> m(rows, cols);
    int k = 0;
    for (double v : values) m.data[k++] = v;
    return m;
}

Matrix<double> filled(int rows, int cols, double value) {
    Matrix<double> m(rows, cols);
    for (std::int64_t k = 0; k < m.size(); ++k) m.data[k] = value;
    return m;
}

// std::mt19937 yields the same sequence for a seed on every platform, which the distributions of
// the standard library do not promise; the plain remainder keeps that property. The pixels are
// whole numbers from 0 to 255.
Matrix<double> randomImage(int rows, int cols, unsigned seed) {
    std::mt19937 engine(seed);
    Matrix<double> m(rows, cols);
    for (std::int64_t k = 0; k < m.size(); ++k) m.data[k] = static_cast<double>(engine() % 256);
    return m;
}

// SSIM straight from its definition: for every pixel, the Gaussian window cut
// at the border and renormalised, moments summed in two dimensions at once.
double ssimByDefinition(const Matrix<double>& a, const Matrix<double>& b, double peak) {
    // The two constants keep the quotient defined where means or variances are 0. For a peak of
    // 255 they are 6.5025 and 58.5225.
    const double c1 = (0.01 * peak) * (0.01 * peak);
    const double c2 = (0.03 * peak) * (0.03 * peak);
    double total = 0.0;
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j) {
            double w = 0, mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
            for (int p = i - kSsimRadius; p <= i + kSsimRadius; ++p)
                for (int q = j - kSsimRadius; q <= j + kSsimRadius; ++q) {
                    // Pixels outside add neither to the moments nor to w, so dividing by w below
                    // makes the remaining weights sum to 1. At the corner of a large image little
                    // more than a quarter of the window's positions is left.
                    if (p < 0 || q < 0 || p >= a.rows || q >= a.cols) continue;
                    const double g = std::exp(-((p - i) * (p - i) + (q - j) * (q - j)) /
                                              (2 * kSsimSigma * kSsimSigma));
                    const double x = a.elementAt(p, q), y = b.elementAt(p, q);
                    w += g;
                    mx += g * x;
                    my += g * y;
                    xx += g * x * x;
                    yy += g * y * y;
                    xy += g * x * y;
                }
            mx /= w;
            my /= w;
            // Variances and covariance are the mean of the products minus the product of the
            // means, so mx and my must already be divided by w.
            const double vx = xx / w - mx * mx, vy = yy / w - my * my, cxy = xy / w - mx * my;
            total +=
                (2 * mx * my + c1) * (2 * cxy + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2));
        }
    return total / a.size();
}

TEST(Psnr, IdenticalImagesAreInfinite) {
    const Matrix<double> a = randomImage(5, 4, 1);
    EXPECT_EQ(meanSquaredError(a, a), 0.0);
    // std::isinf also accepts minus infinity, so the sign is checked separately.
    EXPECT_TRUE(std::isinf(psnr(a, a, 255.0)));
    EXPECT_GT(psnr(a, a, 255.0), 0.0);
}

TEST(Psnr, MatchesHandComputedValues) {
    // One pixel off by 10 in four: MSE 25, PSNR = 10 log10(255^2 / 25) = 34.1514 dB.
    const Matrix<double> ref = image(2, 2, {0, 0, 0, 0});
    const Matrix<double> test = image(2, 2, {10, 0, 0, 0});
    EXPECT_DOUBLE_EQ(meanSquaredError(test, ref), 25.0);
    EXPECT_NEAR(psnr(test, ref, 255.0), 34.1514, 1e-4);
    // Peak 1, every pixel off by 0.1: MSE 0.01, PSNR 20 dB.
    EXPECT_NEAR(psnr(filled(3, 1, 0.6), filled(3, 1, 0.5), 1.0), 20.0, 1e-9);
}

TEST(Ssim, IdenticalImagesScoreExactlyOne) {
    // The comparison is exact, without a tolerance. In the 1 x 1 image of 0 the means and
    // variances vanish, and by the definition the score is C1 * C2 / (C1 * C2).
    for (const Matrix<double>& a : {randomImage(20, 13, 2), filled(4, 4, 77.0), filled(1, 1, 0.0)})
        EXPECT_EQ(ssim(a, a, 255.0), 1.0);
}

TEST(Ssim, ConstantImagesScoreTheLuminanceTerm) {
    // No variance: SSIM = (2 a b + C1) / (a^2 + b^2 + C1), C1 = (0.01 * 255)^2.
    const double c1 = 2.55 * 2.55;
    // With both variances 0 the second factor is C2 / C2 = 1. The numbers give 10006.5025 /
    // 12506.5025, about 0.8001.
    EXPECT_NEAR(ssim(filled(6, 9, 100.0), filled(6, 9, 50.0), 255.0),
                (2 * 100.0 * 50.0 + c1) / (100.0 * 100.0 + 50.0 * 50.0 + c1), 1e-12);
}

TEST(Ssim, SeparableFilteringMatchesTheDefinition) {
    struct Case {
        int rows, cols;
    };
    // The sizes include a single row, where a vertical pass has no neighbours to use, and 4 x 3,
    // where the border cuts the window at many pixels.
    for (const Case& c : {Case{23, 17}, Case{4, 3}, Case{1, 30}, Case{12, 12}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        const Matrix<double> a = randomImage(c.rows, c.cols, 3);
        const Matrix<double> b = randomImage(c.rows, c.cols, 4);
        EXPECT_NEAR(ssim(a, b, 255.0), ssimByDefinition(a, b, 255.0), 1e-12);
    }
}

TEST(IntensityStats, ConstantBoxHasInfiniteEnl) {
    Matrix<double> m = filled(6, 6, 9.0);
    // The box covers rows 1 to 4 and columns 1 to 3, which makes 4 * 3 = 12 pixels. If this value
    // got in, the variance would not be 0 and the ENL would be finite.
    m.rowTable[0][0] = 1.0;  // outside the box
    const SpeckleStats s = intensityStats(m, ImageBox{1, 1, 5, 4});
    EXPECT_EQ(s.count, 12);
    EXPECT_DOUBLE_EQ(s.mean, 81.0);
    EXPECT_TRUE(std::isinf(s.enl));
    // An all-zero box has mean 0 and variance 0, and this 0 / 0 is reported as NaN, not as
    // infinity.
    EXPECT_TRUE(std::isnan(intensityStats(filled(2, 2, 0.0), ImageBox{0, 0, 2, 2}).enl));
}

TEST(IntensityStats, EnlIsMeanSquaredOverVarianceOfIntensities) {
    // Amplitudes 1 and sqrt(3): intensities 1 and 3, mean 2, variance 1, ENL 4.
    const double s3 = std::sqrt(3.0);
    // The box takes rows 1 and 2 of columns 0 and 1, which hold 1, sqrt(3), sqrt(3) and 1. The 50s
    // around them would spoil mean and ENL if a bound were off by one.
    const Matrix<double> m = image(3, 3, {50, 50, 50, 1, s3, 50, s3, 1, 50});
    const SpeckleStats s = intensityStats(m, ImageBox{1, 0, 3, 2});
    EXPECT_NEAR(s.mean, 2.0, 1e-12);
    EXPECT_NEAR(s.enl, 4.0, 1e-12);
}

TEST(RatioStats, MeanAndEnlOfInputOverFilteredIntensity) {
    // Ratios (2/2)^2 = 1 and (3/sqrt3)^2 = 3: mean 2, ENL 4.
    const double s3 = std::sqrt(3.0);
    const SpeckleStats s = ratioStats(image(1, 4, {2, 3, 3, 2}), image(1, 4, {2, s3, s3, 2}));
    EXPECT_EQ(s.count, 4);
    EXPECT_EQ(s.excluded, 0);
    EXPECT_NEAR(s.mean, 2.0, 1e-12);
    EXPECT_NEAR(s.enl, 4.0, 1e-12);
    // An unchanged image: ratio 1 everywhere, no speckle removed.
    const SpeckleStats same = ratioStats(filled(3, 3, 5.0), filled(3, 3, 5.0));
    EXPECT_EQ(same.mean, 1.0);
    EXPECT_TRUE(std::isinf(same.enl));
}

TEST(RatioStats, PixelsFilteredToZeroAreLeftOut) {
    // The outer pixels give (4/2)^2 = 4 and (6/3)^2 = 4. The middle one would divide by 0 and is
    // counted as excluded, so count and excluded add up to the 3 pixels.
    const SpeckleStats s = ratioStats(image(1, 3, {4, 7, 6}), image(1, 3, {2, 0, 3}));
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.excluded, 1);
    EXPECT_DOUBLE_EQ(s.mean, 4.0);
    // With all pixels excluded there is nothing to average, hence NaN.
    EXPECT_TRUE(std::isnan(ratioStats(filled(2, 2, 1.0), filled(2, 2, 0.0)).mean));
}

TEST(EdgePreservation, IsTheCorrelationOfLaplacians) {
    const Matrix<double> ref = randomImage(9, 11, 5);
    // A Laplacian ignores a constant offset and a correlation ignores a positive factor, so the
    // scaled image has to score 1 like the reference itself. Negation flips the sign of the
    // Laplacians and gives -1.
    Matrix<double> scaled = ref, negated = ref;
    for (std::int64_t k = 0; k < ref.size(); ++k) {
        scaled.data[k] = 0.5 * ref.data[k] + 20.0;
        negated.data[k] = 255.0 - ref.data[k];
    }
    EXPECT_NEAR(edgePreservation(ref, ref), 1.0, 1e-12);
    EXPECT_NEAR(edgePreservation(ref, scaled), 1.0, 1e-12);
    EXPECT_NEAR(edgePreservation(ref, negated), -1.0, 1e-12);
    const double unrelated = edgePreservation(ref, randomImage(9, 11, 6));
    // Unrelated images correlate by chance alone; the bound is wide because 9 x 11 pixels are few.
    EXPECT_LT(std::fabs(unrelated), 0.5);
}

TEST(EdgePreservation, UndefinedWithoutEdges) {
    // A flat image has zero Laplacians and so no variance to divide by, whichever argument it is.
    // With 2 rows no pixel has a neighbour both above and below, so no Laplacian exists at all.
    EXPECT_TRUE(std::isnan(edgePreservation(filled(5, 5, 3.0), randomImage(5, 5, 7))));
    EXPECT_TRUE(std::isnan(edgePreservation(randomImage(5, 5, 7), filled(5, 5, 3.0))));
    EXPECT_TRUE(std::isnan(edgePreservation(randomImage(2, 8, 7), randomImage(2, 8, 8))));
}

// A 5 x 5 scene of 10s whose result is the scene except at one pixel, where
// the result takes `result` and the input `input`; the reference, when
// `pointTarget`, holds a bright point there.
struct SpikeCase {
    const char* what;
    int row, col;
    // Both values are needed because a spike meets two conditions: the result is within 1 % of the
    // input, and it is more than 3 dB away from the median of its neighbours.
    double input, result;
    bool pointTarget;
    std::int64_t spikes;
};

TEST(IsolatedSpikes, ARawValueFarFromItsNeighboursIsASpike) {
    // The neighbours are 10 and 3 dB is the amplitude factor 10^(3/20) = 1.4125, so the limits are
    // about 7.08 and 14.125. For the other rule, 30.2 is 0.67 % above the input 30 and 30.4 is
    // 1.33 % above it.
    const SpikeCase cases[] = {
        {"bright raw value", 2, 2, 30.0, 30.0, false, 1},
        {"dark raw value", 2, 2, 5.0, 5.0, false, 1},
        {"within 1 % of the input", 2, 2, 30.0, 30.2, false, 1},
        {"more than 1 % from the input", 2, 2, 30.0, 30.4, false, 0},
        {"just under 3 dB above the median", 2, 2, 14.1, 14.1, false, 0},
        {"just over 3 dB above the median", 2, 2, 14.2, 14.2, false, 1},
        {"just over 3 dB below the median", 2, 2, 7.0, 7.0, false, 1},
        {"just under 3 dB below the median", 2, 2, 7.1, 7.1, false, 0},
        {"a point target of the reference", 2, 2, 30.0, 30.0, true, 0},
        {"on the border", 0, 2, 30.0, 30.0, false, 0},
    };
    for (const SpikeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix<double> input = filled(5, 5, 10.0), result = filled(5, 5, 10.0);
        Matrix<double> reference = filled(5, 5, 10.0);
        input.rowTable[c.row][c.col] = c.input;
        result.rowTable[c.row][c.col] = c.result;
        // 40 stands far more than 3 dB above its neighbours in the reference, so the bright pixel
        // belongs to the scene.
        if (c.pointTarget) reference.rowTable[c.row][c.col] = 40.0;
        // Elsewhere the result kept the input too: flat, so no spike.
        const auto count = isolatedSpikes(input, result, &reference);
        EXPECT_EQ(count.spikes, c.spikes);
        // In a 5 x 5 image 3 * 3 = 9 pixels have all eight neighbours, so one spike makes 10000 /
        // 9 = 1111.1 per 10000.
        EXPECT_EQ(count.interior, 9);
        EXPECT_DOUBLE_EQ(count.per10k(), static_cast<double>(c.spikes) * 1e4 / 9.0);
    }
}

TEST(IsolatedSpikes, TheMedianIsOfTheEightNeighboursAlone) {
    // Around the centre four neighbours are 100 and four 10: the median is 55,
    // so 60 is within 3 dB of it; with the centre among them it would be 60,
    // and 30 would lie more than 3 dB below.
    Matrix<double> result = filled(3, 3, 10.0);
    for (int j = 0; j < 3; ++j) result.rowTable[0][j] = 100.0;
    result.rowTable[1][0] = 100.0;
    for (double centre : {60.0, 30.0}) {
        SCOPED_TRACE(centre);
        result.rowTable[1][1] = centre;
        // The limits around 55 are 38.9 and 77.7, so 60 lies inside and 30 below. Were the centre
        // counted, it would itself be the middle one of nine values and could not be a spike.
        // Passing one matrix as input and result meets the 1 % rule, and the null reference
        // excuses no pixel.
        EXPECT_EQ(isolatedSpikes(result, result, nullptr).spikes, centre == 60.0 ? 0 : 1);
    }
}

TEST(IsolatedSpikes, ImagesWithoutInteriorHaveNone) {
    const auto count = isolatedSpikes(filled(2, 9, 1.0), randomImage(2, 9, 3), nullptr);
    EXPECT_EQ(count.spikes, 0);
    EXPECT_EQ(count.interior, 0);
    // Without interior pixels the rate is 0 and not the NaN of 0 / 0.
    EXPECT_EQ(count.per10k(), 0.0);
}

}  // namespace
