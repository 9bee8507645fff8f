#include "filter/region_growing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "filter/test_engine.h"

using despeckle_test::setImage;
using despeckle_test::setSpeckledImage;
using despeckle_test::values;

namespace {

// Kernels of isotropic Gaussians (angle 0, elongation 1, scale 1) for every
// pixel, as the kernel stage would form them.
void formIsotropicKernels(StageRun& engine) {
    engine.structure.resize(engine.rows, engine.cols);
    for (int i = 0; i < engine.structure.size(); ++i)
        engine.structure.data[i] = StructInf(0.0, 1.0, 1.0, -1.0);
    engine.formKernels(engine.patchSize / 2, engine.patchSize);
}

// An engine with a speckled image, its floor raised and its kernels formed.
StageRun preparedEngine(int rows, int cols, int windowSize, int patchSize, float threshold,
                        std::uint32_t seed) {
    StageRun engine;
    despeckle_test::setParameters(engine, 1.0f, windowSize, patchSize, 2.0f, 1.0f, threshold);
    setSpeckledImage(engine, rows, cols, seed);
    engine.raiseFloor();
    formIsotropicKernels(engine);
    return engine;
}

void grow(StageRun& engine) { engine.growRegions(); }

}  // namespace

TEST(GrowRegions, WindowSizeOneKeepsTheImage) {
    StageRun engine = preparedEngine(6, 5, 1, 3, -1.0f, 7);
    grow(engine);
    EXPECT_EQ(values(engine.result), values(engine.image));
}

// A negative threshold admits every pixel tested, so each result is the root
// mean square of the window clipped to the image.
TEST(GrowRegions, NegativeThresholdGivesTheWindowRms) {
    for (int windowSize : {3, 5, 9}) {
        SCOPED_TRACE(windowSize);
        StageRun engine = preparedEngine(7, 8, windowSize, 3, -0.5f, 21);
        grow(engine);
        const int h = windowSize / 2;
        for (int i = 0; i < engine.rows; ++i) {
            for (int j = 0; j < engine.cols; ++j) {
                double squares = 0;
                int count = 0;
                for (int r = std::max(0, i - h); r <= std::min(engine.rows - 1, i + h); ++r)
                    for (int c = std::max(0, j - h); c <= std::min(engine.cols - 1, j + h); ++c) {
                        squares += engine.image.rowTable[r][c] * engine.image.rowTable[r][c];
                        ++count;
                    }
                const double rms = std::sqrt(squares / count);
                EXPECT_NEAR(engine.result.rowTable[i][j], rms, 1e-12 * rms)
                    << "at " << i << ", " << j;
            }
        }
    }
}

TEST(GrowRegions, ConstantImageStaysConstant) {
    StageRun engine;
    despeckle_test::setParameters(engine, 1.0f, 7, 3, 1.0f, 2.0f, 0.9f);
    setImage(engine, 6, 9, [](int, int) { return 55.0; });
    formIsotropicKernels(engine);
    grow(engine);
    for (double v : values(engine.result)) EXPECT_NEAR(v, 55.0, 1e-12);
}

// The region of a seed is the 8-connected component, inside the window, of
// the seed and the pixels whose patch passes the test against the seed's
// patch. Each pixel is tested at most once per seed: one that fails stays out
// even when later members touch it, and one that passes enters only once.
TEST(GrowRegions, RegionIsTheConnectedComponentOfPassingPixels) {
    StageRun engine = preparedEngine(9, 10, 5, 3, 0.5f, 5);
    grow(engine);
    Matrix<double> padded;
    engine.padMirror(padded, engine.patchSize / 2);
    const int h = engine.windowSize / 2;
    int mixed = 0;
    for (int i = 0; i < engine.rows; ++i) {
        for (int j = 0; j < engine.cols; ++j) {
            std::vector<std::vector<char>> inRegion(engine.rows, std::vector<char>(engine.cols, 0));
            std::deque<std::pair<int, int>> queue = {{i, j}};
            inRegion[i][j] = 1;
            double squares = 0;
            int count = 0;
            while (!queue.empty()) {
                const auto [y, x] = queue.front();
                queue.pop_front();
                squares += engine.image.rowTable[y][x] * engine.image.rowTable[y][x];
                ++count;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int ny = y + dy, nx = x + dx;
                        if (ny < 0 || ny >= engine.rows || nx < 0 || nx >= engine.cols) continue;
                        if (std::abs(ny - i) > h || std::abs(nx - j) > h || inRegion[ny][nx])
                            continue;
                        if (engine.patchSimilarity(nx, ny, j, i, padded) > engine.threshold) {
                            inRegion[ny][nx] = 1;
                            queue.emplace_back(ny, nx);
                        }
                    }
                }
            }
            if (count > 1 && count < 25) ++mixed;
            const double expected = std::sqrt(squares / count);
            EXPECT_NEAR(engine.result.rowTable[i][j], expected, 1e-12 * expected)
                << "at " << i << ", " << j;
        }
    }
    // The case is only telling when regions are neither single pixels nor
    // whole windows.
    EXPECT_GT(mixed, 10);
}

// Two bright blocks of nearly the same level pass the test against each
// other, but no passing pixel links them, so neither takes in the other; the
// dark background fails against both.
TEST(GrowRegions, SeparatedBlocksAreNotMixed) {
    for (int patchSize : {1, 3}) {
        SCOPED_TRACE(patchSize);
        StageRun engine;
        // A narrow kernel (h = 0.5) lets the centre pixel dominate the patch.
        despeckle_test::setParameters(engine, 1.0f, 15, patchSize, 0.5f, 1.0f, 0.5f);
        auto level = [](int r, int c) {
            if (r < 2 || r >= 6) return 10.0;
            if (c >= 2 && c < 6) return 100.0;
            if (c >= 9 && c < 13) return 110.0;
            return 10.0;
        };
        setImage(engine, 8, 15, level);
        formIsotropicKernels(engine);
        Matrix<double> padded;
        engine.padMirror(padded, patchSize / 2);
        ASSERT_GT(engine.patchSimilarity(10, 3, 3, 3, padded), engine.threshold);
        grow(engine);
        for (int r = 0; r < engine.rows; ++r)
            for (int c = 0; c < engine.cols; ++c)
                EXPECT_NEAR(engine.result.rowTable[r][c], level(r, c), 1e-9)
                    << "at " << r << ", " << c;
    }
}

// A seed whose kernel is not a number admits nobody.
TEST(GrowRegions, UndefinedKernelKeepsTheSeedAlone) {
    StageRun engine = preparedEngine(4, 4, 3, 3, -1.0f, 9);
    oval_Array<float>& kernel = engine.kernels.rowTable[2][1];
    for (int i = 0; i < kernel.count; ++i)
        kernel.items[i] = std::numeric_limits<float>::quiet_NaN();
    grow(engine);
    EXPECT_EQ(engine.result.rowTable[2][1], engine.image.rowTable[2][1]);
}

struct SimilarityCase {
    std::string name;
    float similarityPower;
    double exponent;  // the integer power the similarity uses
};

// Each term is g^p * d * w with d the folded ratio of the two pixels, g the
// ratio's 2 / (1/d + d) and p the integer part of similarityPower; weights
// below 1e-6 are left out.
TEST(PatchSimilarity, SumsWeightedPowersOfTheRatios) {
    const std::vector<SimilarityCase> cases = {
        {"power 2", 2.0f, 2},
        {"power 0.9 truncates to 0", 0.9f, 0},
        {"power 7", 7.0f, 7},
        {"power -2.5 truncates to -2", -2.5f, -2},
    };
    for (const SimilarityCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        StageRun engine;
        engine.patchSize = 3;
        engine.similarityPower = tc.similarityPower;
        setImage(engine, 3, 4, [](int r, int c) { return 1.0 + r * 4 + c * c; });
        engine.kernels.resize(3, 4);
        oval_Array<float>& kernel = engine.kernels.rowTable[1][1];
        const float weights[9] = {0.1f, 0.2f, 5e-7f, 0.05f, 0.3f, 0.1f, 0.0f, 0.15f, 0.1f};
        for (float w : weights) kernel.append(w);
        Matrix<double> padded;
        engine.padMirror(padded, 1);

        double expected = 0;
        double kept = 0;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                const double w = weights[a * 3 + b];
                if (w < 1e-6) continue;
                kept += w;
                const double cand = padded.rowTable[1 + a][2 + b];
                const double seed = padded.rowTable[1 + a][1 + b];
                const double d = std::min(cand, seed) / std::max(cand, seed);
                expected += std::pow(2 / (1 / d + d), tc.exponent) * d * w;
            }
        }
        EXPECT_NEAR(engine.patchSimilarity(2, 1, 1, 1, padded), expected, 1e-12);
        // Identical patches give the sum of the weights that are not skipped.
        EXPECT_NEAR(engine.patchSimilarity(1, 1, 1, 1, padded), kept, 1e-15);
    }
}
