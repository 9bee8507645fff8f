#include "filter/scatterers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "filter/region_estimate.h"

namespace {

// Quantiles with closed forms or tabulated values: Gamma(1) is the
// exponential, Gamma(k) for integer k the chi-square of 2k degrees over 2.
TEST(Scatterers, GammaQuantilesMatchKnownValues) {
    struct Case {
        double shape;
        double tail;
        double x;
        double tolerance;
    };
    const Case cases[] = {
        {1.0, 1e-4, -std::log(1e-4), 1e-9}, {1.0, 0.5, std::log(2.0), 1e-12},
        {2.0, 0.05, 9.487729 / 2, 1e-6},    {4.0, 0.5, 3.672061, 1e-6},
        {8.0, 0.01, 31.999927 / 2, 1e-5},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(gammaUpperQuantile(c.shape, c.tail), c.x, c.tolerance)
            << "shape " << c.shape << ", tail " << c.tail;
        EXPECT_NEAR(gammaUpperTail(c.shape, c.x), c.tail, c.tail * 1e-5);
    }
    // A fractional shape, against its own tail.
    const double x = gammaUpperQuantile(4.4, 1e-4);
    EXPECT_NEAR(gammaUpperTail(4.4, x), 1e-4, 1e-9);
}

// Two pixels of one reflectivity fall below the floor as often as asked: in
// closed form at one look (2q / (1 + q) in intensity), by simulation at four.
TEST(Scatterers, PixelRatioFloorMissesTheGivenShare) {
    const double q = 0.05 / (2.0 - 0.05);
    EXPECT_NEAR(pixelRatioFloor(1.0, 0.05), std::sqrt(q), 1e-9);
    std::mt19937 gen(5);
    std::gamma_distribution<double> intensity(4.0, 0.25);
    const double floor = pixelRatioFloor(4.0, 0.05);
    int below = 0;
    const int n = 200000;
    for (int k = 0; k < n; ++k) {
        double d = std::sqrt(intensity(gen) / intensity(gen));
        if (d > 1) d = 1 / d;
        below += d < floor ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(below) / n, 0.05, 0.003);
}

Matrix<double> speckle(int rows, int cols, double looks, double level, unsigned seed) {
    std::mt19937 gen(seed);
    std::gamma_distribution<double> intensity(looks, 1.0 / looks);
    Matrix<double> m(rows, cols);
    for (long long k = 0; k < m.size(); ++k) m.data[k] = level * std::sqrt(intensity(gen));
    return m;
}

int count(const Matrix<unsigned char>& mask) {
    int n = 0;
    for (long long k = 0; k < mask.size(); ++k) n += mask.data[k];
    return n;
}

// On pure speckle the test fires at about its rate where the rate is the
// stricter bound (the ring's median is itself noisy, so somewhat more
// often), and at far less where the 10 dB floor is.
TEST(Scatterers, PureSpeckleFiresAtTheStricterOfRateAndFloor) {
    struct Case {
        double looks;
        double falseAlarm;
        double least;
        double most;
    };
    const Case cases[] = {{1.0, 1e-4, 0.3e-4, 1e-3}, {4.0, 1e-3, 0.0, 1e-4}};
    for (const Case& c : cases) {
        const Matrix<double> image = speckle(400, 400, c.looks, 100.0, 3u);
        Matrix<unsigned char> mask(400, 400);
        Matrix<double> guide(400, 400);
        findScatterers(image, scattererTestFor(c.looks, c.falseAlarm), 0, 400, mask, guide);
        const double rate = count(mask) / 160000.0;
        EXPECT_GE(rate, c.least) << c.looks << " looks";
        EXPECT_LT(rate, c.most) << c.looks << " looks";
    }
}

// A lone target and a target spread over 3 x 3 are found, whole, and nothing
// else; the guide holds the background's level there and the image
// elsewhere; the rows asked for are the only ones written.
TEST(Scatterers, FindsTargetsAndTheirSpreadResponse) {
    Matrix<double> image(30, 30);
    for (long long k = 0; k < image.size(); ++k) image.data[k] = 100.0;
    image.rowTable[5][6] = 10000.0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) image.rowTable[20 + dy][20 + dx] = 3000.0;
    image.rowTable[20][20] = 9000.0;
    Matrix<unsigned char> mask(30, 30);
    Matrix<double> guide(30, 30);
    for (long long k = 0; k < mask.size(); ++k) mask.data[k] = 7;
    const ScattererTest test = scattererTestFor(4.0, 1e-4);
    findScatterers(image, test, 2, 28, mask, guide);
    EXPECT_EQ(mask.rowTable[0][0], 7);
    EXPECT_EQ(mask.rowTable[29][29], 7);
    int found = 0;
    for (int r = 2; r < 28; ++r)
        for (int c = 0; c < 30; ++c) {
            const bool target =
                (r == 5 && c == 6) || (std::abs(r - 20) <= 1 && std::abs(c - 20) <= 1);
            EXPECT_EQ(mask.rowTable[r][c], target ? 1 : 0) << r << ", " << c;
            found += mask.rowTable[r][c];
            EXPECT_EQ(guide.rowTable[r][c], target ? 100.0 * test.backgroundLevel : 100.0);
        }
    EXPECT_EQ(found, 10);
}

// A scatterer's region: scatterer neighbours of a like amplitude join, an
// unlike one does not, nor does any background pixel, nor anything beyond
// the window.
TEST(Scatterers, RegionsHoldLikeScatterersOnly) {
    Matrix<double> values(9, 9);
    Matrix<unsigned char> mask(9, 9);
    for (long long k = 0; k < values.size(); ++k) {
        values.data[k] = 100.0;
        mask.data[k] = 0;
    }
    auto set = [&](int r, int c, double v) {
        values.rowTable[r][c] = v;
        mask.rowTable[r][c] = 1;
    };
    set(4, 4, 5000.0);
    set(4, 5, 4800.0);  // like: joins
    set(4, 6, 5100.0);  // like, through (4, 5)
    set(3, 3, 900.0);   // unlike
    set(4, 8, 5000.0);  // beyond a window half of 3 around (4, 4)
    set(4, 7, 5000.0);  // inside the window: joins, and (4, 8) stays out
    std::vector<PixelPos> members;
    const double m =
        growScattererRegion(values, mask, 4, 4, 3, pixelRatioFloor(4.0, 0.05), members);
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].col, 4);
    double expected = 0.0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        EXPECT_EQ(members[k].row, 4);
        EXPECT_LE(std::abs(members[k].col - 4), 3);
        expected = regionMeanStep(expected, k, values.rowTable[4][members[k].col]);
    }
    EXPECT_EQ(m, expected);
}

// The gather: each pixel the weighted mean of the estimates of the regions
// that hold it, weights |R|^-1/2.
TEST(RegionRecords, AggregateIsTheWeightedMeanOfTheRegionsThatHoldThePixel) {
    RegionRecords records;
    records.reset(0, 1, 3, 1);
    records.begin(0, 0, 4.0, 1);  // holds (0, 0) only
    records.add(0, 0, 0, 0);
    records.begin(0, 1, 9.0, 3);  // holds all three
    for (int x = 0; x < 3; ++x) records.add(0, 1, 0, x);
    records.begin(0, 2, 16.0, 2);  // holds itself and, by its window row, (0, 1)
    records.add(0, 2, 0, 2);
    records.addRow(0, 2, 1, 0b001);
    const double w1 = 1.0, w4 = 1.0 / std::sqrt(3.0), w2 = 1.0 / std::sqrt(2.0);
    EXPECT_DOUBLE_EQ(records.aggregate(0, 0, 1), std::sqrt((w1 * 4 + w4 * 9) / (w1 + w4)));
    EXPECT_DOUBLE_EQ(records.aggregate(0, 1, 1), std::sqrt((w4 * 9 + w2 * 16) / (w4 + w2)));
    EXPECT_DOUBLE_EQ(records.aggregate(0, 2, 1), std::sqrt((w4 * 9 + w2 * 16) / (w4 + w2)));
}

}  // namespace
