#include "engine/parallel_engine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "engine/allocation_count.h"
#include "engine/thread_team.h"
#include "filter/test_engine.h"

namespace {

struct ParameterSet {
    const char* label;
    float enl;
    float threshold;
    float h;
    float kernelRadius;
    int windowSize;
    int patchSize;
};

// The long-standing example parameters, the recommended ones for one-look
// data (a wider structure window: half size 8), and the largest window and
// patch in common use.
const ParameterSet kExample = {"example", 1.0f, 0.45f, 1.5f, 1.0f, 11, 5};
const ParameterSet kOneLook = {"one-look", 1.0f, 0.35f, 0.875f, 1.25f, 9, 7};
const ParameterSet kLarge = {"W21 P7", 1.0f, 0.45f, 1.5f, 1.0f, 21, 7};

void setParameters(StageRun& f, const ParameterSet& p) {
    despeckle_test::setParameters(f, p.kernelRadius, p.windowSize, p.patchSize, p.h, p.enl,
                                  p.threshold);
}

// A speckled amplitude scene with structure for the first stage: a bright
// disc and a diagonal edge over a ramp, times the square root of one-look
// (exponential) speckle, in whole grey levels with a few zeros for the floor
// to lift. Its patch similarities spread around the recommended T, so that
// many decisions are close to it.
void setScene(StageRun& f, int rows, int cols, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::exponential_distribution<double> noise(1.0);
    despeckle_test::setImage(f, rows, cols, [&](int r, int c) {
        const double dr = r - 0.4 * rows;
        const double dc = c - 0.6 * cols;
        double level = 30.0 + 2.0 * r;
        if (dr * dr + dc * dc < 0.1 * rows * cols) level *= 4.0;
        if (r > c + 3) level *= 0.3;
        const double x = std::floor(level * std::sqrt(noise(gen)));
        return std::min(x, 255.0);
    });
}

std::vector<std::uint64_t> bits(const Matrix<double>& m) {
    std::vector<std::uint64_t> out(static_cast<std::size_t>(m.size()));
    if (!out.empty()) std::memcpy(out.data(), m.data, out.size() * sizeof(double));
    return out;
}

// The result of the whole-image stages, run one after the other.
std::vector<std::uint64_t> referenceResult(const ParameterSet& p, int rows, int cols,
                                           std::uint32_t seed, std::string* out) {
    StageRun f;
    setParameters(f, p);
    setScene(f, rows, cols, seed);
    f.raiseFloor();
    testing::internal::CaptureStdout();
    f.estimateStructure();
    *out = testing::internal::GetCapturedStdout();
    f.formKernels(f.patchSize / 2, f.patchSize);
    f.growRegions();
    return bits(f.result);
}

struct EngineResult {
    std::vector<std::uint64_t> result;
    std::string out;
    EngineStats stats;
};

EngineResult engineResult(const ParameterSet& p, int rows, int cols, std::uint32_t seed,
                          const EngineSettings& settings) {
    StageRun f;
    setParameters(f, p);
    setScene(f, rows, cols, seed);
    ParallelEngine engine(f.parameters(), settings);
    engine.raiseFloor(f.image);
    EngineResult r;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(engine.run(f.image, f.result));
    r.out = testing::internal::GetCapturedStdout();
    r.result = bits(f.result);
    r.stats = engine.stats();
    return r;
}

struct Layout {
    int threads;
    int bandRows;  // 0: chosen by the engine
    SimdLevel simd;
};

std::vector<Layout> layouts() {
    std::vector<Layout> out = {
        {1, 0, SimdLevel::kBaseline}, {1, 1, SimdLevel::kBaseline}, {2, 1, SimdLevel::kBaseline},
        {3, 2, SimdLevel::kBaseline}, {8, 5, SimdLevel::kBaseline}, {3, 1000, SimdLevel::kBaseline},
    };
    if (bestSimdLevel() == SimdLevel::kAvx2) {
        for (const Layout& l : std::vector<Layout>(out))
            out.push_back({l.threads, l.bandRows, SimdLevel::kAvx2});
    }
    return out;
}

std::vector<RegionGrowerKind> growers() {
    std::vector<RegionGrowerKind> out = {RegionGrowerKind::kPlain};
    if (kDefaultRegionGrower != RegionGrowerKind::kPlain) out.push_back(kDefaultRegionGrower);
    return out;
}

struct SizeCase {
    int rows;
    int cols;
};

// The engine's result equals the whole-image stages bit for bit, for every
// thread count, band height and instruction set, on images with borders, images
// smaller than the margins (the windows' half size is 6 or 8, the search window's
// up to 10), 1 x 1 and single rows and columns, and prints the same lines.
void expectSameAsReference(const ParameterSet& p, const std::vector<SizeCase>& sizes) {
    for (const SizeCase& size : sizes) {
        const std::uint32_t seed = static_cast<std::uint32_t>(size.rows * 131 + size.cols);
        std::string referenceOut;
        const std::vector<std::uint64_t> expected =
            referenceResult(p, size.rows, size.cols, seed, &referenceOut);
        // Both growers, on every layout, count the work of the straightforward
        // growth: the same comparisons and terms.
        EngineStats counted;
        bool first = true;
        for (RegionGrowerKind grower : growers()) {
            for (const Layout& layout : layouts()) {
                SCOPED_TRACE(std::string(p.label) + ", " + std::to_string(size.rows) + " x " +
                             std::to_string(size.cols) + ", threads " +
                             std::to_string(layout.threads) + ", band rows " +
                             std::to_string(layout.bandRows) + ", simd " +
                             std::to_string(static_cast<int>(layout.simd)) + ", grower " +
                             std::to_string(static_cast<int>(grower)));
                EngineSettings settings;
                settings.threads = layout.threads;
                settings.bandRows = layout.bandRows;
                settings.simd = layout.simd;
                settings.grower = grower;
                settings.countWork = true;
                const EngineResult r = engineResult(p, size.rows, size.cols, seed, settings);
                EXPECT_EQ(r.out, referenceOut);
                ASSERT_EQ(r.result.size(), expected.size());
                EXPECT_TRUE(r.result == expected);
                if (first) counted = r.stats;
                first = false;
                EXPECT_GT(r.stats.comparisons, size.rows * size.cols > 1 ? 0 : -1);
                EXPECT_EQ(r.stats.comparisons, counted.comparisons);
                EXPECT_EQ(r.stats.terms, counted.terms);
            }
        }
        // Without the count, the same bits and no counts.
        EngineSettings uncounted;
        uncounted.threads = 3;
        const EngineResult r = engineResult(p, size.rows, size.cols, seed, uncounted);
        EXPECT_TRUE(r.result == expected);
        EXPECT_EQ(r.stats.comparisons, 0);
        EXPECT_EQ(r.stats.terms, 0);
    }
}

}  // namespace

namespace {

// A parameter set and the image shapes it is checked on: down to the margins
// of its windows and below them.
struct StagesCase {
    ParameterSet parameters;
    std::vector<SizeCase> sizes;
};

// Names the case in the test's output by its parameter set.
void PrintTo(const StagesCase& c, std::ostream* out) { *out << c.parameters.label; }

class SameResultAsTheStages : public ::testing::TestWithParam<StagesCase> {};

TEST_P(SameResultAsTheStages, OnEveryLayoutAndShape) {
    expectSameAsReference(GetParam().parameters, GetParam().sizes);
}

INSTANTIATE_TEST_SUITE_P(
    ParallelEngine, SameResultAsTheStages,
    ::testing::Values(StagesCase{kExample,
                                 {{1, 1}, {1, 9}, {9, 1}, {3, 4}, {5, 12}, {17, 13}, {30, 23}}},
                      StagesCase{kOneLook, {{1, 1}, {1, 8}, {8, 1}, {5, 7}, {19, 16}}},
                      StagesCase{kLarge, {{1, 1}, {1, 6}, {6, 1}, {4, 5}, {14, 9}, {25, 22}}}),
    [](const ::testing::TestParamInfo<StagesCase>& info) {
        std::string name;
        for (const char* c = info.param.parameters.label; *c != '\0'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

}  // namespace

// Completion of small regions and the guided second pass: the engine's
// result equals the whole-image stages bit for bit, for K from 1 to beyond
// the window's area, one and two passes, both growers, on one and three
// threads with bands of every height, on the shapes above (down to 1 x 1).
TEST(ParallelEngine, MinRegionAndSecondPassGiveTheStagesBits) {
    const SizeCase sizes[] = {{1, 1}, {1, 9}, {9, 1}, {5, 12}, {17, 13}, {30, 23}};
    const ParameterSet& p = kExample;
    const float secondThreshold = 0.55f;
    const float secondEnl = 6.0f;
    for (const SizeCase& size : sizes) {
        for (int minRegion : {1, 2, 5, 9, p.windowSize * p.windowSize + 1}) {
            StageRun f;
            setParameters(f, p);
            setScene(f, size.rows, size.cols, 41);
            f.minRegion = minRegion;
            f.raiseFloor();
            f.estimateStructure();
            f.formKernels(f.patchSize / 2, f.patchSize);
            f.growRegions();
            const std::vector<std::uint64_t> onePass = bits(f.result);
            const std::vector<std::uint64_t> twoPasses =
                bits(despeckle_test::secondPassOf(f, secondThreshold, secondEnl));
            // The second pass has something to change.
            if (size.rows * size.cols > 100) {
                EXPECT_FALSE(twoPasses == onePass);
            }
            for (int passes : {1, 2}) {
                FilterParameters parameters = f.parameters();
                parameters.passes = passes;
                parameters.secondThreshold = secondThreshold;
                parameters.secondEnl = secondEnl;
                for (RegionGrowerKind grower : growers()) {
                    for (const Layout& layout :
                         {Layout{1, 0, SimdLevel::kBaseline}, Layout{3, 0, bestSimdLevel()},
                          Layout{3, 1, bestSimdLevel()}, Layout{3, 4, SimdLevel::kBaseline}}) {
                        SCOPED_TRACE(std::to_string(size.rows) + " x " + std::to_string(size.cols) +
                                     ", K " + std::to_string(minRegion) + ", passes " +
                                     std::to_string(passes) + ", grower " +
                                     std::to_string(static_cast<int>(grower)) + ", threads " +
                                     std::to_string(layout.threads) + ", band rows " +
                                     std::to_string(layout.bandRows));
                        EngineSettings settings;
                        settings.threads = layout.threads;
                        settings.bandRows = layout.bandRows;
                        settings.simd = layout.simd;
                        settings.grower = grower;
                        StageRun g;
                        setScene(g, size.rows, size.cols, 41);
                        ParallelEngine engine(parameters, settings);
                        engine.raiseFloor(g.image);
                        ASSERT_TRUE(engine.run(g.image, g.result));
                        EXPECT_TRUE(bits(g.result) == (passes == 2 ? twoPasses : onePass));
                    }
                }
            }
        }
    }
}

// With two passes, rows [b, e) of a run over a row range (as a stream's strip
// asks for them) are the same rows of a run over all rows: the first pass
// covers the rows the second reads.
TEST(ParallelEngine, SecondPassOverARowRangeGivesTheRowsOfTheWholeRun) {
    StageRun f;
    setParameters(f, kExample);
    setScene(f, 61, 17, 12);
    FilterParameters p = f.parameters();
    p.passes = 2;
    p.minRegion = 2;
    EngineSettings whole;
    whole.threads = 2;
    ParallelEngine reference(p, whole);
    reference.raiseFloor(f.image);
    Matrix<double> all;
    ASSERT_TRUE(reference.run(f.image, all));
    struct Range {
        int begin;
        int end;
    };
    for (const Range range :
         {Range{0, 1}, Range{60, 61}, Range{20, 45}, Range{3, 5}, Range{30, 31}})
        for (int threads : {1, 3})
            for (RegionGrowerKind grower : growers()) {
                SCOPED_TRACE("rows [" + std::to_string(range.begin) + ", " +
                             std::to_string(range.end) + "), threads " + std::to_string(threads) +
                             ", grower " + std::to_string(static_cast<int>(grower)));
                EngineSettings settings;
                settings.threads = threads;
                settings.grower = grower;
                ParallelEngine engine(p, settings);
                Matrix<double> part;
                ASSERT_TRUE(engine.run(f.image, range.begin, range.end, part));
                ASSERT_EQ(part.rows, range.end - range.begin);
                for (int r = 0; r < part.rows; ++r)
                    for (int c = 0; c < part.cols; ++c)
                        ASSERT_EQ(std::memcmp(&part.rowTable[r][c],
                                              &all.rowTable[range.begin + r][c], sizeof(double)),
                                  0)
                            << r << " " << c;
            }
}

// The tool prints the same standard output and writes the same file on any
// thread count as with the single-threaded stages; --stats adds one line on
// standard error only.
TEST(ParallelEngineTool, SameOutputAndFileAsTheReferenceStages) {
    std::mt19937 gen(8);
    std::exponential_distribution<double> noise(1.0);
    std::vector<std::vector<std::uint8_t>> pixels(37, std::vector<std::uint8_t>(29));
    for (std::size_t r = 0; r < pixels.size(); ++r)
        for (std::size_t c = 0; c < pixels[r].size(); ++c)
            pixels[r][c] = static_cast<std::uint8_t>(
                std::min(255.0, std::floor((c > r ? 120.0 : 50.0) * std::sqrt(noise(gen)))));
    const std::vector<std::string> positionals = {"scene.bmp", "1",  "0.45", "1.5",
                                                  "1",         "11", "5",    "1"};
    auto run = [&](std::vector<std::string> options, std::string* file) {
        despeckle_test::ScratchDir dir;
        despeckle_test::writeFile(dir.path() / "scene.bmp", despeckle_test::makeGreyBmp(pixels));
        options.insert(options.end(), positionals.begin(), positionals.end());
        const despeckle_test::ToolRun r = despeckle_test::runTool(options, dir.path());
        *file = despeckle_test::readFile(dir.path() / "scene.bmp_TANOVEX" / "scene.bmp_T1.bmp");
        return r;
    };
    std::string expectedFile;
    const despeckle_test::ToolRun reference = run({"--reference"}, &expectedFile);
    ASSERT_EQ(reference.status, 0) << reference.out;
    EXPECT_EQ(reference.err, "");
    EXPECT_FALSE(expectedFile.empty());
    const std::vector<std::vector<std::string>> optionSets = {
        {}, {"--threads", "1"}, {"--threads", "3"}, {"--threads=16"}, {"--stats"}};
    for (const std::vector<std::string>& options : optionSets) {
        SCOPED_TRACE(options.empty() ? std::string("defaults") : options[0]);
        std::string file;
        const despeckle_test::ToolRun r = run(options, &file);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, reference.out);
        EXPECT_TRUE(file == expectedFile);
        if (options == std::vector<std::string>{"--stats"})
            EXPECT_EQ(r.err.rfind("despeckle stats: threads=", 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

// The export's range, found in row blocks on several threads, is the one the
// whole-matrix scan gives to the bit: NaN when the first value is NaN, other
// NaNs passed over, the earliest of 0.0 and -0.0 (in the same block or in
// different ones), infinities kept.
TEST(ParallelEngine, ValueRangeIsThatOfTheWholeMatrixScan) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        int rows;
        int cols;
        std::function<double(int, int)> value;
    };
    std::mt19937 gen(4);
    std::vector<double> noise(40 * 7);
    for (double& v : noise) v = std::uniform_real_distribution<double>(-5.0, 5.0)(gen);
    const Case cases[] = {
        {"random", 40, 7, [&](int r, int c) { return noise[static_cast<std::size_t>(r * 7 + c)]; }},
        {"NaN first", 40, 7, [&](int r, int c) { return r == 0 && c == 0 ? nan : 1.0 * r - c; }},
        {"NaNs later", 40, 7,
         [&](int r, int c) { return (r + c) % 3 == 0 && r > 0 ? nan : r - 2.0 * c; }},
        {"NaN rows at block starts", 40, 7,
         [&](int r, int) { return r % 2 == 1 ? nan : (r == 34 ? -100.0 : r * 1.5); }},
        {"only the first is a number", 40, 7, [&](int r, int c) { return r + c == 0 ? 3.0 : nan; }},
        {"0 first, -0 later", 40, 7, [&](int r, int c) { return r == 30 && c == 2 ? -0.0 : 0.0; }},
        {"-0 first, 0 later", 40, 7, [&](int r, int c) { return r + c == 0 ? -0.0 : 0.0; }},
        {"-0 in a late block only", 40, 7,
         [&](int r, int c) { return r == 39 && c == 6 ? -0.0 : (r < 20 ? 0.0 : 1.0); }},
        {"infinities", 40, 7, [&](int r, int c) { return r == 5 ? -inf : (c == 3 ? inf : 2.0); }},
        {"1 x 1", 1, 1, [&](int, int) { return -7.25; }},
        {"1 x n", 1, 9, [&](int, int c) { return c == 4 ? nan : 9.0 - c; }},
        {"n x 1", 9, 1, [&](int r, int) { return r == 0 ? 0.5 : -0.0; }},
    };
    for (const Case& tc : cases) {
        Matrix<double> m;
        m.resize(tc.rows, tc.cols);
        for (int r = 0; r < tc.rows; ++r)
            for (int c = 0; c < tc.cols; ++c) m.rowTable[r][c] = tc.value(r, c);
        const double min = m.minValue();
        const double max = m.maxValue();
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(tc.label) + ", " + std::to_string(threads) + " threads");
            ThreadTeam team(threads);
            const ValueRange range = valueRangeOn(team, m);
            EXPECT_EQ(std::memcmp(&range.min, &min, sizeof min), 0) << range.min << " " << min;
            EXPECT_EQ(std::memcmp(&range.max, &max, sizeof max), 0) << range.max << " " << max;
        }
    }
}

// The plan for any image width and patch size: at least one thread and bands
// of one row to kLargestBand; scenes of the usual widths and patches keep all
// threads (what the plan costs is measured below).
TEST(ParallelEngine, BandPlanKeepsTheThreadsOfUsualScenes) {
    const int widths[] = {1, 1000, 8192, 16384, 100000, 4000000};
    for (int patchSize : {5, 7, 21}) {
        for (int cols : widths) {
            SCOPED_TRACE("P" + std::to_string(patchSize) + ", " + std::to_string(cols) + " cols");
            StageRun f;
            despeckle_test::setParameters(f, 1.0f, 21, patchSize, 1.5f, 1.0f, 0.45f);
            const FilterParameters p = f.parameters();
            const int threads = ParallelEngine::threadsWithinBudget(p, 100000, cols, 15);
            const BandHeights heights =
                ParallelEngine::chooseBandHeights(p, 100000, cols, EngineSettings{}, threads);
            EXPECT_GE(threads, 1);
            EXPECT_GE(heights.smallest, 1);
            EXPECT_LE(heights.smallest, heights.largest);
            EXPECT_LE(heights.largest, kLargestBand);
            if (cols <= 16384 && patchSize <= 7) {
                EXPECT_EQ(threads, 15);
            }
        }
    }
}

// The bands' scratch of all threads together stays within the budget the
// engine is given, as the test binary's heap counts it (allocation_count.h):
// the most bytes live during a run, beyond the image and the result made
// before it, stay within the budget and a generous margin, on images wide
// enough that bands of kLargestBand rows would far exceed it (that run is
// measured too, so that the bound is seen to tell the two apart).
TEST(ParallelEngine, BandScratchStaysWithinTheBudget) {
    const struct {
        const char* label;
        RegionGrowerKind grower;
        int windowSize;
        int patchSize;
        int rows;
        int cols;
        int threads;
        std::int64_t budget;
    } cases[] = {
        // The plain grower holds its band's kernels, patchSize^2 floats a pixel.
        {"plain grower, P21", RegionGrowerKind::kPlain, 7, 21, 40, 1500, 2, std::int64_t{24} << 20},
        // The fast one holds the band's structure records and rows of the image.
        {"fast grower, P9", RegionGrowerKind::kFast, 13, 9, 64, 3000, 2, std::int64_t{12} << 20},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        // A margin for what a run holds beside the bands (its setup, the
        // threads' bookkeeping): an eighth of the budget and a mebibyte.
        const std::int64_t bound = tc.budget + tc.budget / 8 + (std::int64_t{1} << 20);
        for (const bool planned : {true, false}) {
            StageRun f;
            despeckle_test::setParameters(f, 1.0f, tc.windowSize, tc.patchSize, 1.5f, 1.0f, 0.45f);
            setScene(f, tc.rows, tc.cols, 3);
            f.result.resize(tc.rows, tc.cols);
            EngineSettings settings;
            settings.threads = tc.threads;
            settings.grower = tc.grower;
            settings.scratchBudget = tc.budget;
            if (!planned) settings.bandRows = kLargestBand;
            std::int64_t peak = 0;
            int bandRows = 0;
            {
                ParallelEngine engine(f.parameters(), settings);
                engine.raiseFloor(f.image);
                const despeckle_test::HeapPeak heap;
                ASSERT_TRUE(engine.run(f.image, f.result));
                bandRows = engine.stats().bandRows;
                EXPECT_EQ(engine.stats().threads, tc.threads);
                peak = heap.peakAbove();
            }
            if (planned) {
                // The budget, not the image, limits the bands.
                EXPECT_GT(bandRows, 1);
                EXPECT_LT(bandRows, kLargestBand);
                EXPECT_LE(peak, bound) << bandRows << " rows a band";
            } else {
                EXPECT_GT(peak, bound) << "the measure cannot tell bands of " << kLargestBand
                                       << " rows from the budget's";
            }
        }
    }
}

// The floor raised on several threads is the floor of the whole image: the
// same image bits as raiseFloor, whichever block holds the smallest positive
// value, with no positive value at all, and with values that are not numbers.
TEST(ParallelEngine, RaisesTheFloorOfTheWholeImage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct FloorCase {
        const char* label;
        std::function<double(int, int)> value;
    };
    const FloorCase cases[] = {
        {"smallest positive in the last row",
         [](int r, int c) { return r == 39 && c == 3  ? 0.25
                                   : (r + c) % 5 == 0 ? 0.0
                                                      : 3.0 + c; }},
        {"no positive value", [](int r, int c) { return (r + c) % 3 == 0 ? 0.0 : -1.0 - r; }},
        {"not a number among zeros",
         [nan](int r, int c) { return r % 7 == 0   ? nan
                                      : c % 4 == 0 ? 0.0
                                                   : 10.0 + r; }},
    };
    for (const FloorCase& tc : cases) {
        StageRun expected;
        despeckle_test::setImage(expected, 40, 9, tc.value);
        expected.raiseFloor();
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(tc.label) + ", threads " + std::to_string(threads));
            StageRun f;
            despeckle_test::setImage(f, 40, 9, tc.value);
            EngineSettings settings;
            settings.threads = threads;
            ParallelEngine engine(FilterParameters{}, settings);
            engine.raiseFloor(f.image);
            EXPECT_TRUE(bits(f.image) == bits(expected.image));
        }
    }
}
