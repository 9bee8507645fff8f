#include "filter/seed_patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter/test_engine.h"

namespace {

// Bit for bit; a NaN (a zero intensity compared with itself gives 0/0) only
// needs to be a NaN: its sign depends on the order in which the compiler
// takes the operands of a product, and every comparison with T fails on it.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

struct SimilarityCase {
    const char* label;
    int patchSize;
    float similarityPower;  // the exponent is its integer part
};

}  // namespace

// For every seed and candidate of a small image, the similarity equals
// patchSimilarity bit for bit (a comparison with T only reveals differences
// that cross T): with kernels holding negligible items, items of exactly
// 1e-6 and a weight that is not a number; for the exponents 2, 0, 1, 5, 16
// and -2; on both instruction sets.
TEST(SeedPatch, SimilarityEqualsPatchSimilarity) {
    const SimilarityCase cases[] = {
        {"P5 p=2", 5, 2.0f}, {"P7 p=2", 7, 2.0f},   {"P3 p=0", 3, 0.9f},   {"P3 p=1", 3, 1.0f},
        {"P5 p=5", 5, 5.0f}, {"P5 p=16", 5, 16.0f}, {"P5 p=-2", 5, -2.5f}, {"P1 p=2", 1, 2.0f},
    };
    std::vector<SimdLevel> levels = {SimdLevel::kBaseline};
    if (bestSimdLevel() == SimdLevel::kAvx2) levels.push_back(SimdLevel::kAvx2);
    for (const SimilarityCase& tc : cases) {
        StageRun f;
        despeckle_test::setParameters(f, 1.0f, 5, tc.patchSize, 1.5f, 1.0f, 0.45f);
        f.similarityPower = tc.similarityPower;
        std::mt19937 gen(4);
        std::exponential_distribution<double> noise(1.0);
        despeckle_test::setImage(f, 7, 9, [&](int r, int c) {
            return r == 3 && c == 4 ? 0.0 : std::floor((50.0 + 9 * c) * std::sqrt(noise(gen)));
        });
        f.structure.resize(f.rows, f.cols);
        for (int i = 0; i < f.structure.size(); ++i)
            f.structure.data[i] = StructInf(17.0 * i, 0.02 + 0.3 * (i % 5), 1.0 + i % 4, -1.0);
        const int half = tc.patchSize / 2;
        f.formKernels(half, tc.patchSize);
        const int items = tc.patchSize * tc.patchSize;
        for (int i = 0; i < f.kernels.size(); ++i) {
            float* k = f.kernels.data[i].items;
            if (i % 4 == 1) k[0] = 3e-7f;
            if (i % 4 == 2) k[items - 1] = static_cast<float>(1e-6);
            if (i % 7 == 3) k[items / 2] = std::numeric_limits<float>::quiet_NaN();
        }
        Matrix<double> padded;
        f.padMirror(padded, half);
        for (SimdLevel simd : levels) {
            SCOPED_TRACE(std::string(tc.label) + ", simd " +
                         std::to_string(static_cast<int>(simd)));
            SeedPatch seed(tc.patchSize, padded.cols, f.similarityPower, simd);
            int mismatches = 0;
            for (int i = 0; i < f.rows; ++i) {
                for (int j = 0; j < f.cols; ++j) {
                    seed.gather(f.kernels.rowTable[i][j].items, padded.rowTable[i] + j);
                    for (int y = 0; y < f.rows; ++y)
                        for (int x = 0; x < f.cols; ++x)
                            if (!sameBits(seed.similarity(padded.rowTable[y] + x),
                                          f.patchSimilarity(x, y, j, i, padded)))
                                ++mismatches;
                }
            }
            EXPECT_EQ(mismatches, 0);
        }
    }
}
