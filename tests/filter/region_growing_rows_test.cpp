#include "filter/region_growing_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter/test_engine.h"

namespace {

// One-look amplitude speckle over a ramp with an edge: patch similarities
// spread around T = 0.45, so that regions are neither single pixels nor
// whole windows.
void setAmplitudeScene(StageRun& f, int rows, int cols, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::exponential_distribution<double> noise(1.0);
    despeckle_test::setImage(f, rows, cols, [&](int r, int c) {
        const double level = (c > cols / 2 ? 90.0 : 40.0) + 3.0 * r;
        return std::floor(level * std::sqrt(noise(gen)));
    });
    f.raiseFloor();
}

// The engine's kernels laid out as the band growers read them.
std::vector<float> flatKernels(const StageRun& f) {
    const int items = f.patchSize * f.patchSize;
    std::vector<float> out(static_cast<std::size_t>(f.kernels.size()) * items);
    for (int i = 0; i < f.kernels.size(); ++i)
        std::memcpy(out.data() + static_cast<std::size_t>(i) * items, f.kernels.data[i].items,
                    sizeof(float) * items);
    return out;
}

// Runs the band grower over the whole image in bands of `bandRows`.
std::vector<double> grownInBands(const StageRun& f, const std::vector<float>& kernels, int bandRows,
                                 SimdLevel simd, RegionGrowingStats* stats) {
    const RegionGrowingSetup setup = regionGrowingSetupOf(f.image, f.parameters());
    const int items = f.patchSize * f.patchSize;
    std::vector<double> out(static_cast<std::size_t>(f.rows) * f.cols);
    for (int r0 = 0; r0 < f.rows; r0 += bandRows) {
        const int r1 = std::min(f.rows, r0 + bandRows);
        growRegionRowsPlainWith(simd, setup, r0, r1,
                                kernels.data() + static_cast<std::size_t>(r0) * f.cols * items,
                                out.data() + static_cast<std::size_t>(r0) * f.cols, stats);
    }
    return out;
}

bool sameBits(const std::vector<double>& a, const Matrix<double>& b) {
    return a.size() == static_cast<std::size_t>(b.size()) &&
           std::memcmp(a.data(), b.data, a.size() * sizeof(double)) == 0;
}

struct GrowCase {
    const char* label;
    int rows;
    int cols;
    int windowSize;
    int patchSize;
    float similarityPower;  // truncated to the exponent p
    float threshold;
};

}  // namespace

// The band grower writes what growRegions writes, bit for bit, for kernels of
// a real structure estimate, for every band height and instruction set; with
// the exponents of the similarity's branches (p = 2, 0, 5, negative) and with
// windows and patches larger than the image.
TEST(RegionGrowingRows, ResultEqualsGrowRegions) {
    const GrowCase cases[] = {
        {"recommended", 23, 19, 11, 5, 2.0f, 0.45f},
        {"W21 P7", 15, 24, 21, 7, 2.0f, 0.45f},
        {"p = 0", 12, 10, 7, 3, 0.9f, 0.6f},
        {"p = 5", 12, 10, 9, 5, 5.0f, 0.2f},
        {"p = -2", 12, 10, 7, 3, -2.5f, 1.5f},
        {"1 x 1", 1, 1, 11, 5, 2.0f, 0.45f},
        {"1 x 9", 1, 9, 11, 5, 2.0f, 0.45f},
        {"9 x 1", 9, 1, 21, 7, 2.0f, 0.45f},
        {"smaller than the patch", 2, 3, 5, 7, 2.0f, 0.45f},
    };
    for (const GrowCase& tc : cases) {
        StageRun f;
        despeckle_test::setParameters(f, 1.0f, tc.windowSize, tc.patchSize, 1.5f, 1.0f,
                                      tc.threshold);
        f.similarityPower = tc.similarityPower;
        setAmplitudeScene(f, tc.rows, tc.cols, 11);
        f.estimateStructure();
        f.formKernels(f.patchSize / 2, f.patchSize);
        f.growRegions();
        const std::vector<float> kernels = flatKernels(f);
        for (SimdLevel simd : supportedSimdLevels()) {
            for (int bandRows : {1, 4, tc.rows + 5}) {
                SCOPED_TRACE(std::string(tc.label) + ", band rows " + std::to_string(bandRows) +
                             ", simd " + std::to_string(static_cast<int>(simd)));
                EXPECT_TRUE(sameBits(grownInBands(f, kernels, bandRows, simd, nullptr), f.result));
            }
        }
    }
}

// Kernel items below 1e-6 are left out of the similarity and items of
// exactly 1e-6 kept; a seed with a weight that is not a number admits no
// neighbour. The band grower agrees with growRegions on all of it.
TEST(RegionGrowingRows, NegligibleAndNonNumberWeights) {
    StageRun f;
    despeckle_test::setParameters(f, 1.0f, 7, 5, 1.5f, 1.0f, 0.45f);
    setAmplitudeScene(f, 14, 12, 5);
    f.structure.resize(f.rows, f.cols);
    for (int i = 0; i < f.structure.size(); ++i)
        f.structure.data[i] = StructInf(20.0 * (i % 9), 0.05 + 0.1 * (i % 4), 1.0 + (i % 3), -1.0);
    f.formKernels(2, 5);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < f.kernels.size(); ++i) {
        float* k = f.kernels.data[i].items;
        switch (i % 5) {
            case 0:
                k[0] = k[4] = k[20] = k[24] = 0.0f;
                break;
            case 1:
                k[3] = 9.9e-7f;
                k[12] = 5e-7f;
                break;
            case 2:
                k[7] = static_cast<float>(1e-6);
                break;
            case 3:
                if (i % 3 == 0) k[i % 25] = nan;
                break;
            default:
                break;
        }
    }
    f.growRegions();
    const std::vector<float> kernels = flatKernels(f);
    for (SimdLevel simd : supportedSimdLevels()) {
        SCOPED_TRACE(static_cast<int>(simd));
        EXPECT_TRUE(sameBits(grownInBands(f, kernels, 3, simd, nullptr), f.result));
    }
}

// With a negative threshold every pixel of the clipped window is tested once
// per seed, so the counters are known: one comparison per window pixel other
// than the seed, and one term per kernel item not below 1e-6.
TEST(RegionGrowingRows, CountersCountComparisonsAndTerms) {
    StageRun f;
    despeckle_test::setParameters(f, 1.0f, 5, 3, 1.5f, 1.0f, -1.0f);
    setAmplitudeScene(f, 6, 8, 2);
    f.structure.resize(f.rows, f.cols);
    for (int i = 0; i < f.structure.size(); ++i) f.structure.data[i] = StructInf(0.0, 1.0, 1.0, -1);
    f.formKernels(1, 3);
    // Seed (0, 0) loses two of its nine items.
    f.kernels.data[0].items[0] = 0.0f;
    f.kernels.data[0].items[8] = 1e-7f;
    const std::vector<float> kernels = flatKernels(f);

    std::int64_t comparisons = 0;
    std::int64_t terms = 0;
    for (int i = 0; i < f.rows; ++i) {
        for (int j = 0; j < f.cols; ++j) {
            const int height = std::min(f.rows - 1, i + 2) - std::max(0, i - 2) + 1;
            const int width = std::min(f.cols - 1, j + 2) - std::max(0, j - 2) + 1;
            comparisons += height * width - 1;
            terms += (height * width - 1) * (i == 0 && j == 0 ? 7 : 9);
        }
    }
    for (int bandRows : {1, 4}) {
        SCOPED_TRACE(bandRows);
        RegionGrowingStats stats;
        grownInBands(f, kernels, bandRows, bestSimdLevel(), &stats);
        EXPECT_EQ(stats.comparisons, comparisons);
        EXPECT_EQ(stats.terms, terms);
    }
}
