#include "filter/region_growing_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter/ratio_maps.h"
#include "filter/region_growing.h"
#include "filter/test_engine.h"

namespace {

// The instruction sets this processor runs.
std::vector<const ratio_maps::Kernels*> kernelSets() {
    std::vector<const ratio_maps::Kernels*> sets = {&ratio_maps::sse2Kernels()};
    if (const ratio_maps::Kernels* wide = ratio_maps::avx2Kernels()) sets.push_back(wide);
    return sets;
}

// The instruction sets of the kernels' normalisation that this processor runs.
void expectRowsEqual(const std::vector<double>& out, const StageRun& engine, const Band& band) {
    const double* expected = engine.result.data + band.r0 * engine.cols;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (std::memcmp(&out[k], &expected[k], sizeof(double)) != 0) {
            ADD_FAILURE() << "first difference at row " << band.r0 + k / engine.cols << ", column "
                          << k % engine.cols << ": " << out[k] << " instead of " << expected[k];
            return;
        }
    }
}

// Runs the fast form on each band with each instruction set and expects the
// bytes of the reference result's rows. With a workspace, the form that makes
// the kernels from the engine's structure records runs too, in that
// workspace (which may come from calls of other shapes and parameters); the
// engine's kernels must then be those of its records.
void expectSameBytes(StageRun& engine, const std::vector<Band>& bands,
                     RegionGrowingWorkspace* workspace = nullptr) {
    engine.growRegions();
    const RegionGrowingSetup setup = regionGrowingSetupOf(engine.image, engine.parameters());
    for (const ratio_maps::Kernels* simd : kernelSets()) {
        for (const Band& band : bands) {
            SCOPED_TRACE(std::string(simd->name) + " rows " + std::to_string(band.r0) + ".." +
                         std::to_string(band.r1));
            const std::vector<float> kernels = bandKernels(engine, band.r0, band.r1);
            const std::size_t n = static_cast<std::size_t>(band.r1 - band.r0) * engine.cols;
            std::vector<double> out(n, -1.0);
            growRegionRowsFastWith(*simd, setup, band.r0, band.r1, kernels.data(), out.data(),
                                   nullptr);
            expectRowsEqual(out, engine, band);
            if (workspace == nullptr) continue;
            for (SimdLevel level : supportedSimdLevels()) {
                SCOPED_TRACE(level == SimdLevel::kAvx2 ? "from records, AVX2 normalisation"
                                                       : "from records");
                const SeedRecords records{engine.structure.data + band.r0 * engine.cols,
                                          engine.hSquared, level};
                std::fill(out.begin(), out.end(), -1.0);
                growRegionRowsFastFromRecordsWith(*simd, setup, band.r0, band.r1, records,
                                                  out.data(), nullptr, workspace);
                expectRowsEqual(out, engine, band);
            }
        }
    }
}

// Bands of a rows-high image: the whole, one with r0 > 0 and r1 < rows, and
// single rows at the top, inside and at the bottom.
std::vector<Band> bandsOf(int rows) {
    std::vector<Band> bands = {{0, rows}, {rows - 1, rows}, {0, 1}};
    if (rows > 2) bands.push_back({1, rows - 1});
    if (rows > 4) bands.push_back({rows / 2, rows / 2 + 1});
    if (rows > 20) bands.push_back({3, rows - 17});
    return bands;
}

struct Case {
    std::string name;
    int rows;
    int cols;
    int windowSize;
    int patchSize;
    float enl;
    float threshold;
    float h;
};

// A speckled engine with the structure and kernel stages run on it, as a run
// of the tool prepares region growing.
StageRun preparedEngine(const Case& tc, std::uint32_t seed) {
    StageRun engine;
    despeckle_test::setParameters(engine, 1.0f, tc.windowSize, tc.patchSize, tc.h, tc.enl,
                                  tc.threshold);
    despeckle_test::setSpeckledImage(engine, tc.rows, tc.cols, seed);
    engine.raiseFloor();
    engine.estimateStructure();
    engine.formKernels(tc.patchSize / 2, tc.patchSize);
    return engine;
}

}  // namespace

// The threshold of each case lets part of the window in (not all of it, not
// none), so the region shapes, and with them the admission orders, vary.
TEST(GrowRegionRowsFast, SameBytesAsTheReference) {
    const std::vector<Case> cases = {
        {"W11 P5 p=2", 24, 37, 11, 5, 1.0f, 0.29f, 1.5f},
        {"W11 P5 p=2 many", 24, 37, 11, 5, 1.0f, 0.2f, 1.5f},
        {"W11 P3 p=2", 30, 70, 11, 3, 1.0f, 0.29f, 1.5f},
        {"W11 P3 p=2 many", 30, 70, 11, 3, 1.0f, 0.16f, 1.5f},
        {"W21 P5 p=1", 26, 29, 21, 5, 0.5f, 0.33f, 1.5f},
        {"W21 P5 p=2", 26, 29, 21, 5, 1.0f, 0.28f, 1.5f},
        {"W21 P5 p=2 many", 26, 29, 21, 5, 1.0f, 0.2f, 1.5f},
        {"W21 P5 p=5", 26, 29, 21, 5, 2.5f, 0.21f, 1.5f},
        {"W21 P5 all", 26, 29, 21, 5, 1.0f, -1.0f, 1.5f},
        {"W21 P7 p=1", 25, 23, 21, 7, 0.5f, 0.33f, 1.5f},
        {"W21 P7 p=2", 25, 23, 21, 7, 1.0f, 0.28f, 1.5f},
        {"W21 P7 p=2 many", 25, 23, 21, 7, 1.0f, 0.21f, 1.5f},
        {"W21 P7 p=5", 25, 23, 21, 7, 2.5f, 0.21f, 1.5f},
        {"W9 P5 p=0 (ENL 0.2)", 17, 19, 9, 5, 0.2f, 0.41f, 1.5f},
        {"W9 P5 p=-2 (ENL -1.25)", 17, 19, 9, 5, -1.25f, 1.44f, 1.5f},
        {"W9 P1", 17, 19, 9, 1, 1.0f, 0.15f, 1.5f},
        {"W1", 9, 11, 1, 3, 1.0f, -1.0f, 1.5f},
        {"W11 P3, blocks of rows and tiles of columns", 45, 150, 11, 3, 1.0f, 0.22f, 1.5f},
        {"W21 P5, blocks of rows", 40, 20, 21, 5, 1.0f, 0.22f, 1.5f},
        {"W61, the widest window of the vector path", 6, 70, 61, 3, 1.0f, 0.25f, 1.5f},
        {"W63 takes the straightforward path", 4, 70, 63, 3, 1.0f, 0.29f, 1.5f},
        {"P65 takes the straightforward path", 3, 4, 3, 65, 1.0f, 0.2f, 1.5f},
    };
    // One workspace for all cases: each call finds the buffers of a call of
    // another shape.
    RegionGrowingWorkspace workspace;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        StageRun engine = preparedEngine(tc, 11);
        expectSameBytes(engine, bandsOf(tc.rows), &workspace);
    }
}

// The window is clipped to the image and the patches are mirrored at its
// border, also when the image is smaller than the window or the patch.
TEST(GrowRegionRowsFast, ImagesSmallerThanTheWindow) {
    const std::vector<Case> cases = {
        {"1x1", 1, 1, 21, 5, 1.0f, 0.28f, 1.5f},   {"1x9", 1, 9, 21, 5, 1.0f, 0.2f, 1.5f},
        {"9x1", 9, 1, 21, 5, 1.0f, 0.2f, 1.5f},    {"3x3", 3, 3, 21, 5, 1.0f, 0.2f, 1.5f},
        {"3x3 P7", 3, 3, 21, 7, 1.0f, 0.2f, 1.5f}, {"2x40", 2, 40, 21, 5, 1.0f, 0.25f, 1.5f},
        {"40x2", 40, 2, 21, 5, 1.0f, 0.25f, 1.5f}, {"5x67 W11", 5, 67, 11, 3, 1.0f, 0.29f, 1.5f},
    };
    RegionGrowingWorkspace workspace;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        StageRun engine = preparedEngine(tc, 3);
        expectSameBytes(engine, bandsOf(tc.rows), &workspace);
    }
}

// Narrow kernels (small h) drop their outer weights below 1e-6 for some
// seeds and not for others, so some chunks of neighbouring seeds skip items
// and others do not; a seed whose kernel is not a number admits nobody.
TEST(GrowRegionRowsFast, SkippedWeightsAndUndefinedKernels) {
    const Case tc = {"narrow kernels", 20, 27, 11, 5, 1.0f, 0.28f, 0.7f};
    StageRun engine = preparedEngine(tc, 5);
    int skipping = 0;
    for (int r = 0; r < engine.rows; ++r)
        for (int c = 0; c < engine.cols; ++c) {
            const oval_Array<float>& kernel = engine.kernels.rowTable[r][c];
            bool skips = false;
            for (int t = 0; t < kernel.count; ++t)
                skips = skips || static_cast<double>(kernel.items[t]) < 1e-6;
            skipping += skips ? 1 : 0;
        }
    ASSERT_GT(skipping, 0);
    ASSERT_LT(skipping, engine.rows * engine.cols);
    oval_Array<float>& undefined = engine.kernels.rowTable[7][12];
    for (int t = 0; t < undefined.count; ++t)
        undefined.items[t] = std::numeric_limits<float>::quiet_NaN();
    expectSameBytes(engine, bandsOf(tc.rows));
}

// An image without a positive pixel keeps floor 0: every ratio is 0/0, not a
// number, and every test fails. Left unraised, zeros beside positive and
// negative pixels also give ratios of 0, of infinity and below 0, whose
// terms differ with the sign of the power; the fast form follows the same
// arithmetic there too.
TEST(GrowRegionRowsFast, ZeroIntensities) {
    for (float enl : {1.0f, 0.2f, -1.25f}) {
        SCOPED_TRACE(enl);
        for (bool onePositive : {false, true}) {
            SCOPED_TRACE(onePositive);
            StageRun engine;
            despeckle_test::setParameters(engine, 1.0f, 7, 3, 1.5f, enl, -0.5f);
            despeckle_test::setImage(engine, 9, 10, [&](int r, int c) {
                return onePositive && r == 4 && c == 5 ? 3.0 : (r + c) % 3 == 0 ? -2.0 : 0.0;
            });
            engine.structure.resize(engine.rows, engine.cols);
            for (int i = 0; i < engine.structure.size(); ++i)
                engine.structure.data[i] = StructInf(0.0, 1.0, 1.0, -1.0);
            engine.formKernels(1, 3);
            // Raising the floor would lift every pixel to the positive one.
            if (!onePositive) engine.raiseFloor();
            expectSameBytes(engine, bandsOf(engine.rows));
        }
    }
}

// The counters report what the straightforward growth evaluates: one
// comparison per window pixel tested, and the seed's kernel items that are
// not skipped per comparison.
TEST(GrowRegionRowsFast, CountsTheComparisonsOfTheStraightforwardGrowth) {
    const Case tc = {"counts", 12, 14, 7, 3, 1.0f, 0.28f, 0.8f};
    StageRun engine = preparedEngine(tc, 17);
    Matrix<double> padded;
    engine.padMirror(padded, engine.patchSize / 2);
    const int h = engine.windowSize / 2;
    RegionGrowingStats expected;
    for (int i = 0; i < engine.rows; ++i) {
        for (int j = 0; j < engine.cols; ++j) {
            const oval_Array<float>& kernel = engine.kernels.rowTable[i][j];
            int kept = 0;
            for (int t = 0; t < kernel.count; ++t)
                kept += static_cast<double>(kernel.items[t]) < 1e-6 ? 0 : 1;
            std::vector<std::vector<char>> visited(engine.rows, std::vector<char>(engine.cols));
            std::deque<std::pair<int, int>> queue = {{i, j}};
            visited[i][j] = 1;
            while (!queue.empty()) {
                const auto [y, x] = queue.front();
                queue.pop_front();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int ny = y + dy, nx = x + dx;
                        if (ny < 0 || ny >= engine.rows || nx < 0 || nx >= engine.cols) continue;
                        if (std::abs(ny - i) > h || std::abs(nx - j) > h || visited[ny][nx])
                            continue;
                        visited[ny][nx] = 1;
                        ++expected.comparisons;
                        expected.terms += kept;
                        if (engine.patchSimilarity(nx, ny, j, i, padded) > engine.threshold)
                            queue.emplace_back(ny, nx);
                    }
            }
        }
    }
    const std::vector<float> kernels = bandKernels(engine, 0, engine.rows);
    std::vector<double> out(static_cast<std::size_t>(engine.rows) * engine.cols);
    for (const ratio_maps::Kernels* simd : kernelSets()) {
        SCOPED_TRACE(simd->name);
        RegionGrowingStats stats;
        growRegionRowsFastWith(*simd, regionGrowingSetupOf(engine.image, engine.parameters()), 0,
                               engine.rows, kernels.data(), out.data(), &stats);
        EXPECT_EQ(stats.comparisons, expected.comparisons);
        EXPECT_EQ(stats.terms, expected.terms);
    }
}

// The vector kernels compute each similarity sum bit for bit: a seed passes
// at every threshold just below the straightforward similarity and fails at
// the similarity itself, at every offset of a call, for every power.
TEST(RatioMapKernels, PassBitFlipsExactlyAtTheSimilarity) {
    constexpr int kRows = 3;
    constexpr int kWidth = 2 * ratio_maps::kChunk;
    constexpr int kSize = 5;
    constexpr int kItems = kSize * kSize;
    constexpr int kChunks = kWidth / ratio_maps::kChunk;
    const int i0 = 4, j0 = 5, dr = -2, dc0 = -1;

    StageRun engine;
    engine.patchSize = kSize;
    despeckle_test::setSpeckledImage(engine, 14, 36, 23);
    Matrix<double> padded;
    engine.padMirror(padded, kSize / 2);

    // Seed weights: the first chunk keeps every item, the second skips some.
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> weight(0.0f, 0.1f);
    engine.kernels.resize(engine.rows, engine.cols);
    std::vector<double> weights(kRows * kItems * kWidth);
    std::vector<std::uint64_t> keep(weights.size());
    const std::vector<unsigned char> allKept = {1, 0, 1, 0, 1, 0};
    for (int r = 0; r < kRows; ++r)
        for (int col = 0; col < kWidth; ++col)
            for (int t = 0; t < kItems; ++t) {
                float w = weight(gen);
                if (col >= ratio_maps::kChunk && (t + col) % 7 == 0) w = 4e-7f;
                engine.kernels.rowTable[i0 + r][j0 + col].append(w);
                const std::size_t at = (static_cast<std::size_t>(r) * kItems + t) * kWidth + col;
                weights[at] = w;
                keep[at] = static_cast<double>(w) < 1e-6 ? 0 : ~std::uint64_t{0};
            }

    for (const ratio_maps::Kernels* simd : kernelSets()) {
        for (int power : {1, 2, 5, 0, -2, 13}) {
            SCOPED_TRACE(std::string(simd->name) + " p = " + std::to_string(power));
            engine.similarityPower = static_cast<float>(power);
            ratio_maps::OffsetPassArgs args;
            // Padded position (i0, j0) is the first item of seed (i0, j0).
            args.den = padded.rowTable[i0] + j0;
            args.stride = padded.cols;
            args.dr = dr;
            args.dc = dc0;
            args.mapCount = simd->maxMaps;
            args.power = power;
            args.rows = kRows;
            args.width = kWidth;
            args.patchSize = kSize;
            args.weights = weights.data();
            args.keep = keep.data();
            args.allKept = allKept.data();
            std::vector<double> ring(args.mapCount * kSize * 3 * ratio_maps::kChunk);
            args.ring = ring.data();
            args.ringStride = 3 * ratio_maps::kChunk;
            std::vector<unsigned char> bits(kRows * kChunks * ratio_maps::kMaxMaps);
            args.passBits = bits.data();
            args.passStride = ratio_maps::kMaxMaps;
            auto passes = [&](double threshold, int o, int r, int col) {
                args.threshold = threshold;
                simd->offsetPassBits(args);
                const int chunk = col / ratio_maps::kChunk;
                return (bits[(r * kChunks + chunk) * args.passStride + o] >>
                        (col % ratio_maps::kChunk)) &
                       1;
            };
            for (int o = 0; o < args.mapCount; ++o)
                for (int r = 0; r < kRows; ++r)
                    for (int col = 0; col < kWidth; ++col) {
                        const double s = engine.patchSimilarity(j0 + col + dc0 + o, i0 + r + dr,
                                                                j0 + col, i0 + r, padded);
                        const double below = std::nextafter(s, -1.0);
                        EXPECT_EQ(passes(s, o, r, col), 0) << o << " " << r << " " << col;
                        EXPECT_EQ(passes(below, o, r, col), 1) << o << " " << r << " " << col;
                    }
        }
    }
}
