// The completion of small regions (minRegion) and the guide of the second
// pass (similarities of one image, means of another): the whole-image oracle
// on fixtures small enough to work out by hand, and both band growers
// against it, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter/ratio_maps.h"
#include "filter/region_growing.h"
#include "filter/region_growing_fast.h"
#include "filter/region_growing_rows.h"
#include "filter/test_engine.h"

namespace {

// Single-pixel patches with a weight of 1: the similarity of a candidate to
// the seed is then g^p * d with d the smaller ratio of their values, which a
// fixture can work out by hand.
void setPointKernels(StageRun& engine) {
    engine.patchSize = 1;
    engine.kernels = Matrix<oval_Array<float>>();
    engine.kernels.resize(engine.rows, engine.cols);
    for (int r = 0; r < engine.rows; ++r)
        for (int c = 0; c < engine.cols; ++c) engine.kernels.rowTable[r][c].append(1.0f);
}

// The running mean of squares of `values` in that order, as growRegions keeps it.
double rootMeanSquare(const std::vector<double>& values) {
    double m = 0.0;
    for (std::size_t k = 0; k < values.size(); ++k)
        m = ((1.0 / (k + 1)) * values[k]) * values[k] + (static_cast<double>(k) / (k + 1)) * m;
    return std::sqrt(m);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// A bright pixel on a flat background joins nobody at a threshold the
// background passes among itself: with K = 1 it keeps its raw value, with
// K = 3 it averages with the two most similar pixels of its window.
TEST(RegionCompletion, AnIsolatedSpikeKeepsItsValueOnlyWithoutCompletion) {
    StageRun engine;
    despeckle_test::setParameters(engine, 1.0f, 5, 1, 1.0f, 1.0f, 0.9f);
    despeckle_test::setImage(engine, 7, 7,
                             [](int r, int c) { return r == 3 && c == 3 ? 50.0 : 10.0; });
    setPointKernels(engine);
    engine.minRegion = 1;
    engine.growRegions();
    EXPECT_EQ(engine.result.rowTable[3][3], 50.0);
    EXPECT_EQ(engine.result.rowTable[0][0], 10.0);

    engine.minRegion = 3;
    engine.growRegions();
    EXPECT_TRUE(sameBits(engine.result.rowTable[3][3], rootMeanSquare({50.0, 10.0, 10.0})));
    // The background's regions were large already: completion leaves them.
    EXPECT_EQ(engine.result.rowTable[0][0], 10.0);
    EXPECT_EQ(engine.result.rowTable[6][5], 10.0);
}

// The order of the completion: the most similar first, equal similarities in
// scan order, the mean going on in that order; a K beyond the window takes
// the whole window, clipped to the image.
TEST(RegionCompletion, TakesTheMostSimilarFirstAndTiesInScanOrder) {
    StageRun engine;
    // T above every similarity: no region grows, each seed is completed.
    despeckle_test::setParameters(engine, 1.0f, 3, 1, 1.0f, 0.5f, 2.0f);
    despeckle_test::setImage(engine, {{2.0, 4.0, 8.0, 1.0}});
    setPointKernels(engine);
    struct Case {
        int minRegion;
        std::vector<std::vector<double>> regions;  // per seed, in order of admission
    };
    const std::vector<Case> cases = {
        // Seed 4: 2 and 8 are both at ratio 1/2, 2 comes first in scan order.
        {2, {{2, 4}, {4, 2}, {8, 4}, {1, 8}}},
        {3, {{2, 4}, {4, 2, 8}, {8, 4, 1}, {1, 8}}},
        {100, {{2, 4}, {4, 2, 8}, {8, 4, 1}, {1, 8}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.minRegion);
        engine.minRegion = tc.minRegion;
        engine.growRegions();
        for (int c = 0; c < engine.cols; ++c)
            EXPECT_TRUE(sameBits(engine.result.rowTable[0][c], rootMeanSquare(tc.regions[c])))
                << "seed " << c << ": " << engine.result.rowTable[0][c];
    }
}

// The guide decides the regions, the values are averaged over them: with a
// clean step as the guide and single-pixel patches, a seed's region is the
// pixels of its side within the window, whatever the values.
TEST(RegionGuide, RegionsOfTheGuideMeansOfTheValues) {
    StageRun engine;
    despeckle_test::setParameters(engine, 1.0f, 3, 1, 1.0f, 1.0f, 0.5f);
    despeckle_test::setImage(engine, 3, 4, [](int, int c) { return c < 2 ? 10.0 : 40.0; });
    setPointKernels(engine);
    Matrix<double> values;
    values.resize(3, 4);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) values.rowTable[r][c] = 1.0 + r * 4 + c;
    const Matrix<double> result =
        growRegions(engine.image, values, engine.kernels, engine.parameters());
    // Seed (1, 1): its side of the 3 x 3 window, in the order of admission
    // (the seed, then the neighbours of each member in table order).
    auto v = [&](int r, int c) { return values.rowTable[r][c]; };
    EXPECT_TRUE(sameBits(result.rowTable[1][1],
                         rootMeanSquare({v(1, 1), v(0, 0), v(1, 0), v(2, 0), v(0, 1), v(2, 1)})));
    EXPECT_TRUE(
        sameBits(result.rowTable[0][2], rootMeanSquare({v(0, 2), v(0, 3), v(1, 2), v(1, 3)})));
    // The guide alone gives back its own clean levels.
    const Matrix<double> unguided = growRegions(engine.image, engine.kernels, engine.parameters());
    EXPECT_EQ(unguided.rowTable[1][1], 10.0);
    EXPECT_EQ(unguided.rowTable[0][2], 40.0);
}

namespace {

std::vector<const ratio_maps::Kernels*> kernelSets() {
    std::vector<const ratio_maps::Kernels*> sets = {&ratio_maps::sse2Kernels()};
    if (const ratio_maps::Kernels* wide = ratio_maps::avx2Kernels()) sets.push_back(wide);
    return sets;
}

std::vector<Band> bandsOf(int rows) {
    std::vector<Band> bands = {{0, rows}, {rows - 1, rows}};
    if (rows > 2) bands.push_back({1, rows - 1});
    if (rows > 20) bands.push_back({3, rows - 17});
    return bands;
}

void expectRows(const std::vector<double>& out, const Matrix<double>& expected, const Band& band,
                const char* path) {
    const double* want = expected.data + static_cast<std::ptrdiff_t>(band.r0) * expected.cols;
    for (std::size_t k = 0; k < out.size(); ++k)
        if (!sameBits(out[k], want[k])) {
            ADD_FAILURE() << path << ": first difference at row " << band.r0 + k / expected.cols
                          << ", column " << k % expected.cols << ": " << out[k] << " instead of "
                          << want[k];
            return;
        }
}

struct Case {
    std::string name;
    int rows;
    int cols;
    int windowSize;
    int patchSize;
    float enl;
    float threshold;
};

}  // namespace

// The oracle, the plain band grower and the fast one, on every instruction
// set and band, for K from 1 to beyond the window's area, with the values
// the guide itself and a separate image. The shapes are the fast grower's
// table: blocks and tiles, the widest windows of the vector path and beyond
// it, images smaller than the window, a seed whose kernel is not a number.
TEST(RegionCompletion, BandGrowersGiveTheOracleBits) {
    const std::vector<Case> cases = {
        {"W11 P5 p=2", 24, 37, 11, 5, 1.0f, 0.29f},
        {"W11 P3 p=2 few", 30, 70, 11, 3, 1.0f, 0.36f},
        {"W21 P5 p=5", 26, 29, 21, 5, 2.5f, 0.21f},
        {"W21 P7 p=1", 25, 23, 21, 7, 0.5f, 0.33f},
        {"W9 P5 p=-2", 17, 19, 9, 5, -1.25f, 1.44f},
        {"W9 P1", 17, 19, 9, 1, 1.0f, 0.5f},
        {"W1", 9, 11, 1, 3, 1.0f, 0.3f},
        {"W3 nobody joins", 9, 11, 3, 3, 1.0f, 2.0f},
        {"W11 P3, blocks of rows and tiles of columns", 45, 150, 11, 3, 1.0f, 0.33f},
        {"W61", 6, 70, 61, 3, 1.0f, 0.35f},
        {"W63 takes the straightforward path", 4, 70, 63, 3, 1.0f, 0.35f},
        {"1x1", 1, 1, 21, 5, 1.0f, 0.28f},
        {"3x3 P7", 3, 3, 21, 7, 1.0f, 0.3f},
        {"2x40", 2, 40, 21, 5, 1.0f, 0.33f},
        {"40x2", 40, 2, 21, 5, 1.0f, 0.33f},
    };
    RegionGrowingWorkspace workspace;
    for (const Case& tc : cases) {
        StageRun engine;
        despeckle_test::setParameters(engine, 1.0f, tc.windowSize, tc.patchSize, 1.5f, tc.enl,
                                      tc.threshold);
        despeckle_test::setSpeckledImage(engine, tc.rows, tc.cols, 29);
        engine.raiseFloor();
        engine.estimateStructure();
        engine.formKernels(tc.patchSize / 2, tc.patchSize);
        if (tc.rows * tc.cols > 20) {
            oval_Array<float>& undefined = engine.kernels.rowTable[tc.rows / 2][tc.cols / 3];
            for (int t = 0; t < undefined.count; ++t)
                undefined.items[t] = std::numeric_limits<float>::quiet_NaN();
            engine.structure.rowTable[tc.rows / 2][tc.cols / 3] =
                StructInf(std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0,
                          std::numeric_limits<double>::quiet_NaN());
        }
        // A second image to average, as the second pass averages the input.
        StageRun other;
        despeckle_test::setSpeckledImage(other, tc.rows, tc.cols, 31);
        other.raiseFloor();
        const int area = tc.windowSize * tc.windowSize;
        for (int minRegion : {1, 2, 5, 9, area + 1}) {
            for (bool guided : {false, true}) {
                SCOPED_TRACE(tc.name + ", K " + std::to_string(minRegion) +
                             (guided ? ", guided" : ""));
                engine.minRegion = minRegion;
                const FilterParameters p = engine.parameters();
                const Matrix<double>& values = guided ? other.image : engine.image;
                const Matrix<double> expected =
                    growRegions(engine.image, values, engine.kernels, p);
                RegionGrowingSetup setup = regionGrowingSetupOf(engine.image, p);
                if (guided) setup.values = &other.image;
                for (const Band& band : bandsOf(tc.rows)) {
                    SCOPED_TRACE("rows " + std::to_string(band.r0) + ".." +
                                 std::to_string(band.r1));
                    const std::vector<float> kernels = bandKernels(engine, band.r0, band.r1);
                    std::vector<double> out(static_cast<std::size_t>(band.r1 - band.r0) * tc.cols);
                    for (SimdLevel level : supportedSimdLevels()) {
                        std::fill(out.begin(), out.end(), -1.0);
                        growRegionRowsPlainWith(level, setup, band.r0, band.r1, kernels.data(),
                                                out.data(), nullptr);
                        expectRows(out, expected, band, "plain");
                    }
                    for (const ratio_maps::Kernels* simd : kernelSets()) {
                        std::fill(out.begin(), out.end(), -1.0);
                        growRegionRowsFastWith(*simd, setup, band.r0, band.r1, kernels.data(),
                                               out.data(), nullptr);
                        expectRows(out, expected, band, simd->name);
                        // The kernels' records are the structure's, as the
                        // engine hands them over.
                        std::fill(out.begin(), out.end(), -1.0);
                        const SeedRecords records{
                            engine.structure.data + static_cast<std::ptrdiff_t>(band.r0) * tc.cols,
                            engine.hSquared, bestSimdLevel()};
                        growRegionRowsFastFromRecordsWith(*simd, setup, band.r0, band.r1, records,
                                                          out.data(), nullptr, &workspace);
                        expectRows(out, expected, band, "from records");
                    }
                }
            }
        }
    }
}
