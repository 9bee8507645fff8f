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

namespace {

// The kernels' arguments for a tile of rows x width seeds whose first patch
// item lies at padded position (i0, j0), at the offsets (dr, dc + o) for o <
// mapCount; the ring, the pass bits and the early decisions are the caller's.
ratio_maps::OffsetPassArgs tileArgs(const Matrix<double>& padded, int i0, int j0, int dr, int dc,
                                    int mapCount, int power, int rows, int width, int patchSize,
                                    const std::vector<double>& weights,
                                    const std::vector<std::uint64_t>& keep,
                                    const std::vector<unsigned char>& allKept) {
    ratio_maps::OffsetPassArgs args;
    args.den = padded.rowTable[i0] + j0;
    args.stride = padded.cols;
    args.dr = dr;
    args.dc = dc;
    args.mapCount = mapCount;
    args.power = power;
    args.rows = rows;
    args.width = width;
    args.patchSize = patchSize;
    args.weights = weights.data();
    args.keep = keep.data();
    args.allKept = allKept.data();
    return args;
}

}  // namespace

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
                weights[at] = static_cast<double>(w) < 1e-6 ? 0.0 : w;
                keep[at] = static_cast<double>(w) < 1e-6 ? 0 : ~std::uint64_t{0};
            }

    for (const ratio_maps::Kernels* simd : kernelSets()) {
        for (int power : {1, 2, 5, 0, -2, 13}) {
            SCOPED_TRACE(std::string(simd->name) + " p = " + std::to_string(power));
            engine.similarityPower = static_cast<float>(power);
            // Padded position (i0, j0) is the first item of seed (i0, j0).
            ratio_maps::OffsetPassArgs args =
                tileArgs(padded, i0, j0, dr, dc0, simd->maxMaps, power, kRows, kWidth, kSize,
                         weights, keep, allKept);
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

namespace {

// What fills the image of an early-decision case.
enum class Scene {
    kSpeckle,
    // Speckle above row 6, one grey below: the lower patch rows of many seeds
    // match exactly (F = 1), so their sums end at the bound the early fail
    // decision works with.
    kFlatBelow,
    // Zeros among the speckle, unraised: 0/0 is not a number, x/0 folds to 0.
    kZeros,
    // Infinite pixels: Inf/Inf is not a number, x/Inf is 0.
    kInfinite,
    // Negative pixels, unraised: terms below 0.
    kNegative,
    // One pixel that is not a number, inside the patches of the tile: the
    // seeds that skip every item reading it still pass.
    kOneNaN,
    // Each row one grey, speckled above row 6 and constant below: with one
    // kernel for all seeds, every seed of the tile has the same sum at every
    // offset, and the terms of its lower rows are their weights exactly. With
    // weights of a few hundred beside weights of 1e-6, the additions of the
    // small ones round, which is what the rounding margin of the fail bound
    // covers: the sum may end above the partial sum plus the remaining
    // weights rounded.
    kRowsFlatBelow,
};

enum class Threshold {
    kBelowEverySum,  // every seed passes at the first check
    kAboveEverySum,  // every seed fails at the first check
    kMedian,         // about half pass
    kAtEachSum,      // each seed's similarity and the number just below it
    // The sums of the first seed after each patch row but the last: a sum
    // equal to T is not decided, the rows to come may lift it above.
    kAtPartialSums,
};

struct EarlyCase {
    std::string name;
    int patchSize;
    int power;
    Scene scene;
    Threshold threshold;
    // Scenes and kernels drawn from this many seeds of the generator.
    int draws = 1;
};

// A tile of seeds and its kernel weights, laid out as OffsetPassArgs takes
// them, beside the oracle's view of the same seeds.
class KernelTile {
  public:
    static constexpr int kRows = 3;
    static constexpr int kWidth = 2 * ratio_maps::kChunk;
    static constexpr int kChunks = kWidth / ratio_maps::kChunk;
    static constexpr int kI0 = 7;
    static constexpr int kJ0 = 5;

    KernelTile(const EarlyCase& tc, std::uint32_t draw)
        : size_(tc.patchSize), items_(size_ * size_) {
        engine_.patchSize = size_;
        engine_.similarityPower = static_cast<float>(tc.power);
        std::mt19937 gen(31 + draw);
        std::exponential_distribution<double> noise(1.0);
        const bool shared = tc.scene == Scene::kRowsFlatBelow;
        std::vector<double> rowGrey(24);
        for (int r = 0; r < 24; ++r) rowGrey[r] = r < 6 ? 50.0 * (0.05 + noise(gen)) : 50.0;
        despeckle_test::setImage(engine_, 24, 40, [&](int r, int c) {
            const double v = (20.0 + 3.0 * r + 5.0 * c) * (0.05 + noise(gen));
            switch (tc.scene) {
                case Scene::kRowsFlatBelow:
                    return rowGrey[r];
                case Scene::kFlatBelow:
                    return r >= 6 ? 50.0 : v;
                case Scene::kZeros:
                    return (r * 7 + c * 3) % 11 == 0 ? 0.0 : v;
                case Scene::kInfinite:
                    return (r * 5 + c) % 13 == 0 ? std::numeric_limits<double>::infinity() : v;
                case Scene::kNegative:
                    return (r + 2 * c) % 9 == 0 ? -v : v;
                case Scene::kOneNaN:
                    return r == kI0 + 3 && c == kJ0 + 12 ? std::numeric_limits<double>::quiet_NaN()
                                                         : v;
                default:
                    return v;
            }
        });
        engine_.padMirror(padded_, size_ / 2);
        // Weights about 2/P^2, so that the sums stay below 2; the second chunk
        // skips some items, one seed of it keeps a weight that is not a number
        // and one of the first chunk an infinite one. Or the shared kernel.
        std::uniform_real_distribution<float> weight(0.0f, 2.0f / static_cast<float>(items_));
        engine_.kernels.resize(engine_.rows, engine_.cols);
        const std::size_t n = static_cast<std::size_t>(kRows) * items_ * kWidth;
        weights_.assign(n, 0.0);
        keep_.assign(n, 0);
        allKept_.assign(kRows * kChunks, 1);
        bounded_.assign(kRows * kChunks, 1);
        std::uniform_real_distribution<float> large(0.0f, 400.0f);
        std::uniform_real_distribution<float> small(1e-6f, 1e-5f);
        std::vector<float> sharedKernel(items_);
        for (int t = 0; t < items_; ++t) sharedKernel[t] = t % 2 ? small(gen) : large(gen);
        for (int r = 0; r < kRows; ++r)
            for (int col = 0; col < kWidth; ++col) {
                oval_Array<float>& kernel = engine_.kernels.rowTable[kI0 + r][kJ0 + col];
                for (int t = 0; t < items_; ++t) {
                    float w = shared ? sharedKernel[t] : weight(gen);
                    if (!shared && col >= ratio_maps::kChunk && (t + col) % 7 == 0)
                        w = t % 2 ? 4e-7f : -0.5f;
                    if (!shared && r == 1 && t == items_ - 1 && col == ratio_maps::kChunk + 3)
                        w = std::numeric_limits<float>::quiet_NaN();
                    if (!shared && r == 2 && t == items_ / 2 && col == 2)
                        w = std::numeric_limits<float>::infinity();
                    kernel.append(w);
                    const bool kept = !(static_cast<double>(w) < 1e-6);
                    const std::size_t at =
                        (static_cast<std::size_t>(r) * items_ + t) * kWidth + col;
                    weights_[at] = kept ? w : 0.0;
                    keep_[at] = kept ? ~std::uint64_t{0} : 0;
                    const int chunk = r * kChunks + col / ratio_maps::kChunk;
                    if (!kept) allKept_[chunk] = 0;
                    if (kept && !std::isfinite(w)) bounded_[chunk] = 0;
                }
            }
    }

    double similarity(int o, int r, int col, int dr, int dc) const {
        return engine_.patchSimilarity(kJ0 + col + dc + o, kI0 + r + dr, kJ0 + col, kI0 + r,
                                       padded_);
    }

    // The similarity's sum once patch rows 0 .. a are added: the items of the
    // rows below weigh 0, so the similarity skips them.
    double partialSimilarity(int o, int r, int col, int dr, int dc, int a) const {
        oval_Array<float> kernel = engine_.kernels.rowTable[kI0 + r][kJ0 + col];
        for (int t = (a + 1) * size_; t < items_; ++t) kernel.items[t] = 0.0f;
        return ::patchSimilarity(padded_, kernel, size_, engine_.similarityPower,
                                 kJ0 + col + dc + o, kI0 + r + dr, kJ0 + col, kI0 + r);
    }

    // The bounds of every seed and patch row at threshold T.
    void setThreshold(double threshold, int power) {
        threshold_ = threshold;
        failUpTo_.assign(static_cast<std::size_t>(kRows) * size_ * kWidth, 0.0);
        for (int r = 0; r < kRows; ++r)
            for (int col = 0; col < kWidth; ++col) {
                double rest = 0.0;
                for (int a = size_ - 1; a >= 0; --a) {
                    failUpTo_[(static_cast<std::size_t>(r) * size_ + a) * kWidth + col] =
                        power >= 0 ? ratio_maps::failUpTo(threshold, rest)
                                   : -std::numeric_limits<double>::infinity();
                    for (int b = 0; b < size_; ++b)
                        rest += weights_[(static_cast<std::size_t>(r) * items_ + a * size_ + b) *
                                             kWidth +
                                         col];
                }
            }
    }

    // The pass bits of the tile at offsets (dr, dc + o), o < simd.maxMaps,
    // with early decisions from a fresh start (every row checked).
    std::vector<unsigned char> passBits(const ratio_maps::Kernels& simd, int power, int dr,
                                        int dc) {
        ratio_maps::OffsetPassArgs args = tileArgs(padded_, kI0, kJ0, dr, dc, simd.maxMaps, power,
                                                   kRows, kWidth, size_, weights_, keep_, allKept_);
        args.threshold = threshold_;
        const int ringStride = kWidth + 2 * ratio_maps::kChunk + size_;
        std::vector<double> ring(static_cast<std::size_t>(args.mapCount) * size_ * ringStride);
        args.ring = ring.data();
        args.ringStride = ringStride;
        std::vector<unsigned char> bits(kRows * kChunks * ratio_maps::kMaxMaps);
        args.passBits = bits.data();
        args.passStride = ratio_maps::kMaxMaps;
        args.failUpTo = failUpTo_.data();
        args.bounded = bounded_.data();
        ratio_maps::EarlyChecks checks;
        args.checks = &checks;
        simd.offsetPassBits(args);
        return bits;
    }

    static bool bit(const std::vector<unsigned char>& bits, int o, int r, int col) {
        const int chunk = col / ratio_maps::kChunk;
        return (bits[(r * kChunks + chunk) * ratio_maps::kMaxMaps + o] >>
                (col % ratio_maps::kChunk)) &
               1;
    }

  private:
    int size_;
    int items_;
    StageRun engine_;
    Matrix<double> padded_;
    std::vector<double> weights_;
    std::vector<std::uint64_t> keep_;
    std::vector<unsigned char> allKept_;
    std::vector<unsigned char> bounded_;
    std::vector<double> failUpTo_;
    double threshold_ = 0.0;
};

}  // namespace

// The kernels may stop adding a chunk's terms once every seed is known to
// pass or to fail; the bits must stay those of the full sums: where every
// seed is decided at the first check, where few are, at thresholds on and
// just below each seed's own similarity (where a fail bound without its
// rounding margin would be wrong), and where a later term is not a number,
// infinite or negative (where no early decision holds).
TEST(RatioMapKernels, EarlyDecisionsKeepTheBitsOfTheFullSums) {
    const std::vector<EarlyCase> cases = {
        {"P9 p=1 all pass", 9, 1, Scene::kSpeckle, Threshold::kBelowEverySum},
        {"P9 p=1 all fail", 9, 1, Scene::kSpeckle, Threshold::kAboveEverySum},
        {"P9 p=1 mixed", 9, 1, Scene::kSpeckle, Threshold::kMedian},
        {"P9 p=1 at the sums", 9, 1, Scene::kSpeckle, Threshold::kAtEachSum},
        {"P9 p=1 flat below, at the sums", 9, 1, Scene::kFlatBelow, Threshold::kAtEachSum},
        {"P5 p=2 flat below, at the sums", 5, 2, Scene::kFlatBelow, Threshold::kAtEachSum},
        {"P5 p=0 flat below, mixed", 5, 0, Scene::kFlatBelow, Threshold::kMedian},
        {"P3 p=2 at the sums", 3, 2, Scene::kSpeckle, Threshold::kAtEachSum},
        {"P3 p=5 flat below, at the sums", 3, 5, Scene::kFlatBelow, Threshold::kAtEachSum},
        {"P1 p=1 at the sums", 1, 1, Scene::kSpeckle, Threshold::kAtEachSum},
        {"P5 p=-2 all pass", 5, -2, Scene::kSpeckle, Threshold::kBelowEverySum},
        {"P5 p=-2 at the sums", 5, -2, Scene::kFlatBelow, Threshold::kAtEachSum},
        {"P5 p=1 zeros, all pass", 5, 1, Scene::kZeros, Threshold::kBelowEverySum},
        {"P9 p=1 zeros, mixed", 9, 1, Scene::kZeros, Threshold::kMedian},
        {"P5 p=-2 zeros, all pass", 5, -2, Scene::kZeros, Threshold::kBelowEverySum},
        {"P5 p=2 infinite pixels, all pass", 5, 2, Scene::kInfinite, Threshold::kBelowEverySum},
        {"P9 p=1 infinite pixels, mixed", 9, 1, Scene::kInfinite, Threshold::kMedian},
        {"P5 p=1 negative pixels, all pass", 5, 1, Scene::kNegative, Threshold::kBelowEverySum},
        {"P5 p=1 one NaN pixel, all pass", 5, 1, Scene::kOneNaN, Threshold::kBelowEverySum},
        {"P9 p=2 one NaN pixel, all pass", 9, 2, Scene::kOneNaN, Threshold::kBelowEverySum},
        {"P3 p=1 one NaN pixel, all pass", 3, 1, Scene::kOneNaN, Threshold::kBelowEverySum},
        {"P5 p=2 negative pixels, all fail", 5, 2, Scene::kNegative, Threshold::kAboveEverySum},
        {"P9 p=1 rows flat below, at the sums", 9, 1, Scene::kRowsFlatBelow, Threshold::kAtEachSum,
         48},
        {"P9 p=1 rows flat below, at the partial sums", 9, 1, Scene::kRowsFlatBelow,
         Threshold::kAtPartialSums, 8},
        {"P5 p=2 rows flat below, at the partial sums", 5, 2, Scene::kRowsFlatBelow,
         Threshold::kAtPartialSums, 8},
        {"P5 p=2 rows flat below, at the sums", 5, 2, Scene::kRowsFlatBelow, Threshold::kAtEachSum,
         48},
    };
    const int dr = -2, dc = -1;
    for (const EarlyCase& tc : cases)
        for (int draw = 0; draw < tc.draws; ++draw) {
            SCOPED_TRACE(tc.name + ", draw " + std::to_string(draw));
            KernelTile tile(tc, static_cast<std::uint32_t>(draw));
            for (const ratio_maps::Kernels* simd : kernelSets()) {
                SCOPED_TRACE(simd->name);
                const int maps = simd->maxMaps;
                std::vector<double> sums;  // per offset, row and column
                for (int o = 0; o < maps; ++o)
                    for (int r = 0; r < KernelTile::kRows; ++r)
                        for (int col = 0; col < KernelTile::kWidth; ++col)
                            sums.push_back(tile.similarity(o, r, col, dr, dc));
                std::vector<double> thresholds;
                switch (tc.threshold) {
                    case Threshold::kBelowEverySum:
                        thresholds = {-1.0};
                        break;
                    case Threshold::kAboveEverySum:
                        thresholds = {2.0};
                        break;
                    case Threshold::kMedian: {
                        std::vector<double> numbers;
                        for (double x : sums)
                            if (x == x) numbers.push_back(x);
                        std::sort(numbers.begin(), numbers.end());
                        thresholds = {numbers[numbers.size() / 2]};
                        break;
                    }
                    case Threshold::kAtEachSum:
                        for (double x : sums)
                            if (x == x) {
                                thresholds.push_back(x);
                                thresholds.push_back(std::nextafter(x, -1.0));
                            }
                        break;
                    case Threshold::kAtPartialSums:
                        for (int a = 0; a + 1 < tc.patchSize; ++a)
                            thresholds.push_back(tile.partialSimilarity(0, 0, 0, dr, dc, a));
                        break;
                }
                std::sort(thresholds.begin(), thresholds.end());
                thresholds.erase(std::unique(thresholds.begin(), thresholds.end()),
                                 thresholds.end());
                for (double threshold : thresholds) {
                    tile.setThreshold(threshold, tc.power);
                    const std::vector<unsigned char> bits = tile.passBits(*simd, tc.power, dr, dc);
                    for (int o = 0, k = 0; o < maps; ++o)
                        for (int r = 0; r < KernelTile::kRows; ++r)
                            for (int col = 0; col < KernelTile::kWidth; ++col, ++k)
                                EXPECT_EQ(KernelTile::bit(bits, o, r, col), sums[k] > threshold)
                                    << "offset " << o << " row " << r << " column " << col
                                    << ": similarity " << sums[k] << ", threshold " << threshold;
                }
            }
        }
}

namespace {

// What a case plants in the speckled image after its floor is raised, and in
// the kernels after they are formed.
enum class Planted {
    kNothing,
    kNaNPixels,       // pass through the floor; 0/0-like ratios, no number
    kInfinitePixels,  // pass through the floor too
    // Kernel weights below 1e-6 of any size (-1, 9.9e-7, 0), skipped; and
    // weights that are not numbers or infinite in the last patch row only,
    // so that the sums before them look decided.
    kOddWeights,
};

struct PlantedCase {
    std::string name;
    int rows;
    int cols;
    int windowSize;
    int patchSize;
    float enl;
    float threshold;
    Planted planted;
};

}  // namespace

// The early decisions of the pass bits (every seed known to pass, or to
// fail, before its last patch rows) and the skipped items' weights of +0
// give the reference's bytes: at thresholds every seed passes, none does or
// some do, for every patch size, power sign and image width, and beside
// pixels and weights that are not numbers or infinite.
TEST(GrowRegionRowsFast, EarlyDecisionsAndNonFiniteValuesKeepTheBytes) {
    const float kAll = -1.0f;  // every tested pixel joins
    const float kNone = 2.0f;  // no similarity reaches it
    const std::vector<PlantedCase> cases = {
        {"P9 p=1 all", 20, 37, 15, 9, 0.5f, kAll, Planted::kNothing},
        {"P9 p=1 none", 20, 37, 15, 9, 0.5f, kNone, Planted::kNothing},
        {"P9 p=1 some", 20, 37, 15, 9, 0.5f, 0.4f, Planted::kNothing},
        {"P5 p=2 all", 17, 29, 11, 5, 1.0f, kAll, Planted::kNothing},
        {"P5 p=2 none", 17, 29, 11, 5, 1.0f, kNone, Planted::kNothing},
        {"P3 p=2 some", 17, 71, 9, 3, 1.0f, 0.3f, Planted::kNothing},
        {"P1 p=1 some", 12, 19, 7, 1, 0.5f, 0.3f, Planted::kNothing},
        {"P5 p=-2 all", 17, 29, 9, 5, -1.0f, kAll, Planted::kNothing},
        {"P5 p=-2 some", 17, 29, 9, 5, -1.0f, 1.4f, Planted::kNothing},
        {"P9 p=1 NaN pixels, all", 20, 37, 15, 9, 0.5f, kAll, Planted::kNaNPixels},
        {"P5 p=2 NaN pixels, some", 17, 29, 11, 5, 1.0f, 0.3f, Planted::kNaNPixels},
        {"P5 p=-2 NaN pixels, all", 17, 29, 9, 5, -1.0f, kAll, Planted::kNaNPixels},
        {"P9 p=1 infinite pixels, all", 20, 37, 15, 9, 0.5f, kAll, Planted::kInfinitePixels},
        {"P5 p=2 infinite pixels, some", 17, 29, 11, 5, 1.0f, 0.3f, Planted::kInfinitePixels},
        {"P9 p=1 odd weights, all", 20, 37, 15, 9, 0.5f, kAll, Planted::kOddWeights},
        {"P9 p=1 odd weights, some", 20, 37, 15, 9, 0.5f, 0.4f, Planted::kOddWeights},
        {"P3 p=2 odd weights, none", 17, 29, 9, 3, 1.0f, kNone, Planted::kOddWeights},
        {"P5 p=-2 odd weights, all", 17, 29, 9, 5, -1.0f, kAll, Planted::kOddWeights},
    };
    for (const PlantedCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        StageRun engine;
        despeckle_test::setParameters(engine, 1.0f, tc.windowSize, tc.patchSize, 1.0f, tc.enl,
                                      tc.threshold);
        despeckle_test::setSpeckledImage(engine, tc.rows, tc.cols, 41);
        engine.raiseFloor();
        for (int r = 0; r < engine.rows; ++r)
            for (int c = 0; c < engine.cols; ++c) {
                if ((r * 5 + c * 3) % 29 != 4) continue;
                if (tc.planted == Planted::kNaNPixels)
                    engine.image.rowTable[r][c] = std::numeric_limits<double>::quiet_NaN();
                if (tc.planted == Planted::kInfinitePixels)
                    engine.image.rowTable[r][c] = std::numeric_limits<double>::infinity();
            }
        engine.estimateStructure();
        engine.formKernels(tc.patchSize / 2, tc.patchSize);
        if (tc.planted == Planted::kOddWeights) {
            const int items = tc.patchSize * tc.patchSize;
            const float odd[] = {-1.0f, 9.9e-7f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity()};
            for (int i = 0; i < engine.kernels.size(); ++i) {
                float* k = engine.kernels.data[i].items;
                // Negligible weights anywhere; the non-finite ones in the last row.
                const int t = (i * 7) % items;
                if (i % 3 == 0) k[t] = odd[(i / 3) % 3];
                if (i % 23 == 5) k[items - 1 - (i % tc.patchSize)] = odd[3 + i % 2];
            }
        }
        expectSameBytes(engine, bandsOf(tc.rows));
    }
}
