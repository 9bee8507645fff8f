#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/progress.h"
#include "despeckle/despeckle.h"
#include "engine/api_scene.h"
#include "engine/parallel_engine.h"
#include "filter/test_engine.h"

namespace {

using despeckle_test::oneLook;
using despeckle_test::scene;

// The library's ways to run a filter that must give the oracle's bits: the
// whole-image stages, and the banded engine on one and three threads, with
// bands of its choice and of one row.
struct LibraryRun {
    despeckle::Mode mode;
    int threads;
    int bandRows;
};
constexpr LibraryRun kLibraryRuns[] = {{despeckle::Mode::kReference, 1, 0},
                                       {despeckle::Mode::kBanded, 1, 0},
                                       {despeckle::Mode::kBanded, 3, 0},
                                       {despeckle::Mode::kBanded, 3, 1}};

despeckle::RunOptions optionsOf(const LibraryRun& run) {
    despeckle::RunOptions options;
    options.mode = run.mode;
    options.threads = run.threads;
    options.bandRows = run.bandRows;
    return options;
}

std::string describe(const LibraryRun& run) {
    return "mode " + std::to_string(static_cast<int>(run.mode)) + ", threads " +
           std::to_string(run.threads) + ", band rows " + std::to_string(run.bandRows);
}

// The whole-image stages run one after the other, without the library, with
// minRegion and, for two passes, the guided second pass.
std::vector<double> oracle(const std::vector<double>& image, int rows, int cols,
                           const FilterParameters& p, int minRegion = 1, int passes = 1) {
    StageRun run;
    despeckle_test::setImage(run, rows, cols, [&](int r, int c) {
        return image[static_cast<std::size_t>(r) * cols + c];
    });
    despeckle_test::setParameters(run, p.kernelRadius, p.windowSize, p.patchSize, p.h, p.enl,
                                  p.threshold);
    run.minRegion = minRegion;
    run.raiseFloor();
    run.estimateStructure();
    run.formKernels(p.patchHalf(), p.patchSize);
    run.growRegions();
    if (passes == 1) return despeckle_test::values(run.result);
    return despeckle_test::values(
        despeckle_test::secondPassOf(run, p.secondThreshold, p.secondEnl));
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> out(v.size());
    std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
    return out;
}

std::vector<std::uint64_t> bits(const Matrix<double>& m) {
    return bits(std::vector<double>(m.data, m.data + m.size()));
}

struct ApiCase {
    const char* label;
    int rows;
    int cols;
    int windowSize;
    int patchSize;
};

// Shapes down to a single pixel and images smaller than every margin.
constexpr ApiCase kShapes[] = {
    {"1 x 1", 1, 1, 9, 5},      {"1 x n", 1, 17, 9, 5},
    {"n x 1", 19, 1, 9, 5},     {"smaller than the margins", 4, 3, 21, 7},
    {"ordinary", 37, 29, 9, 5}, {"wide window, large patch", 23, 31, 63, 5},
};

// Each of kShapes through both modes, several thread counts and band heights,
// from a double view, a float view with a row stride beyond the width, and a
// handed-over matrix: every result equals the stages run one after the other,
// bit for bit.
TEST(FilterApi, EveryShapeModeAndViewGivesTheOracleBits) {
    for (const ApiCase& tc : kShapes) {
        const FilterParameters p = oneLook(tc.windowSize, tc.patchSize);
        const std::vector<double> image = scene(tc.rows, tc.cols, 5u + tc.rows);
        // Values a float holds exactly, so that the float view sees the same image.
        std::vector<double> exact(image.size());
        for (std::size_t k = 0; k < image.size(); ++k)
            exact[k] = static_cast<double>(static_cast<float>(image[k]));
        const std::vector<std::uint64_t> expected = bits(oracle(exact, tc.rows, tc.cols, p));

        const int stride = tc.cols + 3;
        std::vector<float> strided(static_cast<std::size_t>(tc.rows) * stride, -7.0f);
        for (int r = 0; r < tc.rows; ++r)
            for (int c = 0; c < tc.cols; ++c)
                strided[static_cast<std::size_t>(r) * stride + c] =
                    static_cast<float>(exact[static_cast<std::size_t>(r) * tc.cols + c]);

        for (const LibraryRun& run : kLibraryRuns) {
            SCOPED_TRACE(std::string(tc.label) + ", " + describe(run));
            const despeckle::RunOptions options = optionsOf(run);
            const Matrix<double> fromDouble = despeckle::filter(
                despeckle::ImageView::of(exact.data(), tc.rows, tc.cols), p, options);
            EXPECT_TRUE(bits(fromDouble) == expected);
            const Matrix<double> fromFloat = despeckle::filter(
                despeckle::ImageView::of(strided.data(), tc.rows, tc.cols, stride), p, options);
            EXPECT_TRUE(bits(fromFloat) == expected);
            Matrix<double> handed(tc.rows, tc.cols);
            std::memcpy(handed.data, exact.data(), exact.size() * sizeof(double));
            const Matrix<double> fromMatrix = despeckle::filter(std::move(handed), p, options);
            EXPECT_EQ(fromMatrix.rows, tc.rows);
            EXPECT_EQ(fromMatrix.cols, tc.cols);
            EXPECT_TRUE(bits(fromMatrix) == expected);
        }
    }
}

// minRegion and the second pass through both modes, on the shapes above:
// the whole-image stages' bits for K from 1 to beyond the window's area.
TEST(FilterApi, MinRegionAndSecondPassGiveTheOracleBits) {
    for (const ApiCase& tc : kShapes) {
        const std::vector<double> image = scene(tc.rows, tc.cols, 9u + tc.rows);
        for (int minRegion : {1, 2, 5, 9, tc.windowSize * tc.windowSize + 1}) {
            for (int passes : {1, 2}) {
                FilterParameters p = oneLook(tc.windowSize, tc.patchSize);
                p.minRegion = minRegion;
                p.passes = passes;
                const std::vector<std::uint64_t> expected =
                    bits(oracle(image, tc.rows, tc.cols, p, minRegion, passes));
                for (const LibraryRun& run : kLibraryRuns) {
                    SCOPED_TRACE(std::string(tc.label) + ", K " + std::to_string(minRegion) +
                                 ", passes " + std::to_string(passes) + ", " + describe(run));
                    const Matrix<double> got =
                        despeckle::filter(despeckle::ImageView::of(image.data(), tc.rows, tc.cols),
                                          p, optionsOf(run));
                    EXPECT_TRUE(bits(got) == expected);
                }
            }
        }
    }
}

// A scene and the PSNR of a result against its clean image.
struct SpeckledScene {
    int rows = 96;
    int cols = 96;
    std::vector<double> clean;
    std::vector<double> noisy;

    SpeckledScene(double looks, std::uint32_t seed, double (*level)(int, int)) {
        std::mt19937 gen(seed);
        std::gamma_distribution<double> speckle(looks, 1.0 / looks);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                clean.push_back(level(r, c));
                noisy.push_back(clean.back() * std::sqrt(speckle(gen)));
            }
    }
    double psnr(const double* v) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < clean.size(); ++k) sum += (v[k] - clean[k]) * (v[k] - clean[k]);
        return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(clean.size())));
    }
    // The pixels that left the filter with their own value.
    int raw(const Matrix<double>& m) const {
        int n = 0;
        for (std::size_t k = 0; k < clean.size(); ++k) n += m.data[k] == noisy[k] ? 1 : 0;
        return n;
    }
    despeckle::ImageView view() const { return despeckle::ImageView::of(noisy.data(), rows, cols); }
};

// The second pass where it pays: a fine texture under speckle of eight looks,
// which the first pass smooths away in part. Its similarities, computed on
// the first pass's result, let the regions follow the texture: the PSNR
// rises by more than 0.3 dB (by some 0.8 dB on this scene).
TEST(FilterApi, SecondPassRecoversTexture) {
    const SpeckledScene scene(
        8.0, 12, [](int r, int c) { return 100.0 + 60.0 * std::sin(0.5 * c) * std::sin(0.4 * r); });
    // The recommended setting for eight looks.
    FilterParameters p;
    p.enl = 4.0f;
    p.threshold = 0.45f;
    p.h = 0.5f;
    p.kernelRadius = 0.75f;
    p.windowSize = 25;
    p.patchSize = 3;
    const Matrix<double> one = despeckle::filter(scene.view(), p);
    FilterParameters guided = p;
    guided.passes = 2;
    const Matrix<double> two = despeckle::filter(scene.view(), guided);
    EXPECT_GT(scene.psnr(one.data), scene.psnr(scene.noisy.data()) + 3.0);
    EXPECT_GT(scene.psnr(two.data), scene.psnr(one.data) + 0.3)
        << scene.psnr(one.data) << " dB, two passes " << scene.psnr(two.data) << " dB";
}

// Single-look speckle on a flat field leaves some seeds alone, with their raw
// value; completing regions of fewer than three pixels leaves none, in one
// pass and in two, and brings the PSNR up.
TEST(FilterApi, CompletionLeavesNoPixelItsRawValue) {
    const SpeckledScene scene(1.0, 3, [](int, int c) { return c < 48 ? 50.0 : 150.0; });
    const FilterParameters p = oneLook();
    const Matrix<double> one = despeckle::filter(scene.view(), p);
    ASSERT_GT(scene.raw(one), 5);
    for (int passes : {1, 2}) {
        SCOPED_TRACE(passes);
        FilterParameters completed = p;
        completed.minRegion = 3;
        completed.passes = passes;
        const Matrix<double> result = despeckle::filter(scene.view(), completed);
        EXPECT_EQ(scene.raw(result), 0);
        if (passes == 1) {
            EXPECT_GT(scene.psnr(result.data), scene.psnr(one.data));
        }
    }
}

// Pixels without data enter the filter as 0 (so at the floor, as the command
// line's readers pass them) and leave it as the chosen value; every other
// pixel is what the oracle gives for that image.
TEST(FilterApi, NoDataPixelsEnterAsZeroAndLeaveAsTheirValue) {
    const int rows = 21, cols = 18;
    const FilterParameters p = oneLook();
    std::vector<double> image = scene(rows, cols, 3);
    std::vector<unsigned char> mask(image.size(), 0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 3; ++c) mask[static_cast<std::size_t>(r) * cols + c] = 1;
    std::vector<double> zeroed = image;
    for (std::size_t k = 0; k < image.size(); ++k)
        if (mask[k] != 0) {
            zeroed[k] = 0.0;
            image[k] = 5000.0;  // whatever the input holds there is ignored
        }
    const std::vector<double> expected = oracle(zeroed, rows, cols, p);
    for (despeckle::Mode mode : {despeckle::Mode::kReference, despeckle::Mode::kBanded}) {
        for (double noDataValue : {std::numeric_limits<double>::quiet_NaN(), -1.0}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + ", " +
                         std::to_string(noDataValue));
            despeckle::RunOptions options;
            options.mode = mode;
            options.threads = 3;
            options.noData = mask.data();
            options.noDataValue = noDataValue;
            const Matrix<double> out =
                despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), p, options);
            for (std::size_t k = 0; k < image.size(); ++k) {
                if (mask[k] != 0) {
                    if (std::isnan(noDataValue))
                        EXPECT_TRUE(std::isnan(out.data[k])) << k;
                    else
                        EXPECT_EQ(out.data[k], noDataValue) << k;
                } else {
                    EXPECT_EQ(bits(std::vector<double>{out.data[k]}),
                              bits(std::vector<double>{expected[k]}))
                        << k;
                }
            }
        }
    }
}

// A progress sink that sets the cancel flag once the first units are done.
class CancelAfterFirstUnits : public ProgressSink {
  public:
    explicit CancelAfterFirstUnits(std::atomic<bool>* flag) : flag_(flag) {}
    void beginStage(std::string_view, std::int64_t) override { ++stages; }
    void advance(std::int64_t) override { flag_->store(true); }
    void finish() override { ++finished; }
    void interrupt() override { ++interrupted; }
    int stages = 0;
    int finished = 0;
    int interrupted = 0;

  private:
    std::atomic<bool>* flag_;
};

// A flag set before the call, or during it, stops the run with Cancelled, in
// both modes; the progress stage is interrupted, not finished.
TEST(FilterApi, ACancelledRunThrowsCancelled) {
    const int rows = 64, cols = 40;
    const std::vector<double> image = scene(rows, cols, 9);
    for (despeckle::Mode mode : {despeckle::Mode::kReference, despeckle::Mode::kBanded}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::atomic<bool> before{true};
        despeckle::RunOptions options;
        options.mode = mode;
        options.cancel = &before;
        EXPECT_THROW(despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols),
                                       oneLook(), options),
                     despeckle::Cancelled);

        std::atomic<bool> during{false};
        CancelAfterFirstUnits sink(&during);
        options.cancel = &during;
        options.progress = &sink;
        options.threads = 1;
        options.bandRows = 2;
        EXPECT_THROW(despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols),
                                       oneLook(), options),
                     despeckle::Cancelled);
        EXPECT_EQ(sink.interrupted, 1);
        EXPECT_GE(sink.stages, 1);
    }
}

// Bad parameters and views are errors with one line naming the problem, not
// an exit of the process.
TEST(FilterApi, BadParametersAndViewsAreErrors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct BadCase {
        const char* label;
        FilterParameters parameters;
        int rows;
        int cols;
        std::ptrdiff_t stride;
        bool nullData;
        const char* mentions;
    };
    auto with = [](auto change) {
        FilterParameters p = oneLook();
        change(p);
        return p;
    };
    const BadCase cases[] = {
        {"even window", with([](FilterParameters& p) { p.windowSize = 4; }), 5, 5, 0, false,
         "windowSize"},
        {"zero patch", with([](FilterParameters& p) { p.patchSize = 0; }), 5, 5, 0, false,
         "patchSize"},
        {"NaN threshold", with([&](FilterParameters& p) { p.threshold = static_cast<float>(nan); }),
         5, 5, 0, false, "threshold"},
        {"h of zero", with([](FilterParameters& p) { p.h = 0.0f; }), 5, 5, 0, false, "h "},
        {"tiny kernel radius", with([](FilterParameters& p) { p.kernelRadius = 0.01f; }), 5, 5, 0,
         false, "kernelRadius"},
        {"huge ENL", with([](FilterParameters& p) { p.enl = 3e9f; }), 5, 5, 0, false, "enl"},
        {"no rows", oneLook(), 0, 5, 0, false, "at least one row"},
        {"negative columns", oneLook(), 5, -2, 0, false, "at least one row"},
        {"stride below the width", oneLook(), 5, 5, 3, false, "row stride"},
        {"no data pointer", oneLook(), 5, 5, 0, true, "no data"},
        {"padded image beyond 2^31 pixels", oneLook(), 50000, 50000, 0, false, "too large"},
        {"minRegion 0", with([](FilterParameters& p) { p.minRegion = 0; }), 5, 5, 0, false,
         "minRegion"},
        {"three passes", with([](FilterParameters& p) { p.passes = 3; }), 5, 5, 0, false, "passes"},
        {"NaN second threshold",
         with([&](FilterParameters& p) { p.secondThreshold = static_cast<float>(nan); }), 5, 5, 0,
         false, "secondThreshold"},
        {"huge second ENL", with([](FilterParameters& p) { p.secondEnl = -3e9f; }), 5, 5, 0, false,
         "secondEnl"},
    };
    const std::vector<double> pixels(64, 1.0);
    for (const BadCase& tc : cases) {
        SCOPED_TRACE(tc.label);
        const despeckle::ImageView view{tc.nullData ? nullptr : pixels.data(), tc.rows, tc.cols,
                                        tc.stride, despeckle::ElementType::kFloat64};
        try {
            despeckle::filter(view, tc.parameters);
            ADD_FAILURE() << "no error";
        } catch (const despeckle::Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(tc.mentions), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    EXPECT_EQ(despeckle::checkParameters(oneLook()), "");
}

// The work counters come back when asked for.
TEST(FilterApi, ReportsTheEnginesWork) {
    const int rows = 30, cols = 20;
    const std::vector<double> image = scene(rows, cols, 4);
    EngineStats stats;
    despeckle::RunOptions options;
    options.threads = 2;
    options.countWork = true;
    options.stats = &stats;
    despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), oneLook(), options);
    EXPECT_EQ(stats.threads, 2);
    EXPECT_GT(stats.comparisons, 0);
    EXPECT_GE(stats.terms, stats.comparisons);
    EXPECT_GE(stats.bands, 1);
}

}  // namespace

namespace {

// Intensities are filtered as amplitudes and squared back: the result is the
// square of the amplitude result of their roots, to the bit; a negative
// intensity is refused with its position, in either mode.
TEST(FilterApi, IntensityIsFilteredAsItsAmplitude) {
    const int rows = 25, cols = 22;
    const FilterParameters p = oneLook();
    std::vector<double> amplitude = scene(rows, cols, 12);
    std::vector<double> intensity(amplitude.size());
    for (std::size_t k = 0; k < amplitude.size(); ++k) intensity[k] = amplitude[k] * amplitude[k];
    std::vector<double> roots(intensity.size());
    for (std::size_t k = 0; k < intensity.size(); ++k) roots[k] = std::sqrt(intensity[k]);
    for (despeckle::Mode mode : {despeckle::Mode::kReference, despeckle::Mode::kBanded}) {
        SCOPED_TRACE(static_cast<int>(mode));
        despeckle::RunOptions options;
        options.mode = mode;
        const Matrix<double> fromRoots =
            despeckle::filter(despeckle::ImageView::of(roots.data(), rows, cols), p, options);
        options.domain = despeckle::Domain::kIntensity;
        const Matrix<double> out =
            despeckle::filter(despeckle::ImageView::of(intensity.data(), rows, cols), p, options);
        std::vector<double> squared(fromRoots.data, fromRoots.data + fromRoots.size());
        for (double& x : squared) x = x * x;
        EXPECT_TRUE(bits(out) == bits(squared));

        std::vector<double> bad = intensity;
        bad[static_cast<std::size_t>(7) * cols + 4] = -0.5;
        try {
            despeckle::filter(despeckle::ImageView::of(bad.data(), rows, cols), p, options);
            ADD_FAILURE() << "no error";
        } catch (const despeckle::NegativeIntensity& e) {
            EXPECT_EQ(e.row, 7);
            EXPECT_EQ(e.col, 4);
            EXPECT_EQ(e.value, -0.5);
        }
    }
}

}  // namespace

namespace {

struct TileCase {
    const char* label;
    int rows;
    int cols;
    int tileRows;  // the grid's tile size; the last tiles take what is left
    int tileCols;
    FilterParameters parameters;
    bool noDataBorder;
};

// Two passes, with small regions completed.
FilterParameters twoPasses(FilterParameters p) {
    p.passes = 2;
    p.minRegion = 3;
    return p;
}

// Every tile of a grid, given exactly the data its halo asks for (less at the
// image's borders), gives its part of the whole image's result bit for bit:
// grids that divide the image and grids that do not, tiles smaller than the
// halo, a 1 x n image, a nodata border, in both modes.
TEST(FilterTile, EveryTileOfAGridGivesTheWholeImageBits) {
    const TileCase cases[] = {
        {"dividing grid", 40, 36, 20, 18, oneLook(), false},
        {"ragged grid", 37, 29, 16, 11, oneLook(), false},
        {"tiles smaller than the halo", 30, 27, 4, 5, oneLook(), false},
        {"one row", 1, 33, 1, 10, oneLook(), false},
        {"one column", 26, 1, 7, 1, oneLook(), false},
        {"nodata border", 34, 31, 12, 13, oneLook(), true},
        {"wide window and kernel radius", 29, 41, 9, 14, oneLook(15, 3), false},
        {"second pass", 40, 36, 20, 18, twoPasses(oneLook()), false},
        {"second pass, tiles smaller than the halo", 41, 35, 6, 7, twoPasses(oneLook()), false},
        {"second pass, nodata border", 34, 31, 12, 13, twoPasses(oneLook()), true},
    };
    for (const TileCase& tc : cases) {
        FilterParameters p = tc.parameters;
        if (std::string(tc.label) == "wide window and kernel radius") p.kernelRadius = 2.0f;
        const std::vector<double> image = scene(tc.rows, tc.cols, 31u + tc.rows);
        std::vector<unsigned char> mask(image.size(), 0);
        if (tc.noDataBorder)
            for (int r = 0; r < tc.rows; ++r)
                for (int c = 0; c < tc.cols; ++c)
                    if (r < 3 || c >= tc.cols - 4)
                        mask[static_cast<std::size_t>(r) * tc.cols + c] = 1;
        const int halo = despeckle::tileHalo(p);
        for (despeckle::Mode mode : {despeckle::Mode::kBanded, despeckle::Mode::kReference}) {
            despeckle::RunOptions options;
            options.mode = mode;
            options.threads = 2;
            if (tc.noDataBorder) options.noData = mask.data();
            const despeckle::ImageView whole =
                despeckle::ImageView::of(image.data(), tc.rows, tc.cols);
            const Matrix<double> expected = despeckle::filter(whole, p, options);
            const double floor = despeckle::floorOf(whole, options);
            for (int r0 = 0; r0 < tc.rows; r0 += tc.tileRows) {
                for (int c0 = 0; c0 < tc.cols; c0 += tc.tileCols) {
                    const int r1 = std::min(tc.rows, r0 + tc.tileRows);
                    const int c1 = std::min(tc.cols, c0 + tc.tileCols);
                    SCOPED_TRACE(std::string(tc.label) + ", mode " +
                                 std::to_string(static_cast<int>(mode)) + ", tile at " +
                                 std::to_string(r0) + ", " + std::to_string(c0));
                    despeckle::Tile tile;
                    tile.imageRows = tc.rows;
                    tile.imageCols = tc.cols;
                    tile.row = r0;
                    tile.col = c0;
                    tile.rows = r1 - r0;
                    tile.cols = c1 - c0;
                    tile.dataRow = std::max(0, r0 - halo);
                    tile.dataCol = std::max(0, c0 - halo);
                    const int dataRows = std::min(tc.rows, r1 + halo) - tile.dataRow;
                    const int dataCols = std::min(tc.cols, c1 + halo) - tile.dataCol;
                    tile.data = despeckle::ImageView::of(
                        image.data() + static_cast<std::size_t>(tile.dataRow) * tc.cols +
                            tile.dataCol,
                        dataRows, dataCols, tc.cols);
                    tile.floor = floor;
                    std::vector<unsigned char> tileMask;
                    despeckle::RunOptions tileOptions = options;
                    if (tc.noDataBorder) {
                        for (int r = 0; r < dataRows; ++r)
                            for (int c = 0; c < dataCols; ++c)
                                tileMask.push_back(
                                    mask[static_cast<std::size_t>(tile.dataRow + r) * tc.cols +
                                         tile.dataCol + c]);
                        tileOptions.noData = tileMask.data();
                    }
                    const Matrix<double> got = despeckle::filterTile(tile, p, tileOptions);
                    ASSERT_EQ(got.rows, tile.rows);
                    ASSERT_EQ(got.cols, tile.cols);
                    int mismatches = 0;
                    for (int r = 0; r < tile.rows; ++r)
                        for (int c = 0; c < tile.cols; ++c) {
                            const double a = got.rowTable[r][c];
                            const double b = expected.rowTable[r0 + r][c0 + c];
                            if (std::memcmp(&a, &b, sizeof a) != 0 &&
                                !(std::isnan(a) && std::isnan(b)))
                                ++mismatches;
                        }
                    EXPECT_EQ(mismatches, 0);
                }
            }
        }
    }
}

// A halo one pixel short of what the tile needs is an error that says what
// the data must cover; so is a tile outside its data.
TEST(FilterTile, DataShortOfTheHaloIsAnError) {
    const FilterParameters p = oneLook();
    const int halo = despeckle::tileHalo(p);
    EXPECT_EQ(halo, std::max(p.directionalHalf() + 1, p.windowHalf() + p.patchHalf()));
    EXPECT_EQ(despeckle::tileHalo(twoPasses(p)), 2 * halo);
    const int rows = 60, cols = 60;
    const std::vector<double> image = scene(rows, cols, 2);
    despeckle::Tile tile;
    tile.imageRows = rows;
    tile.imageCols = cols;
    tile.row = 25;
    tile.col = 25;
    tile.rows = 10;
    tile.cols = 10;
    tile.dataRow = tile.row - halo + 1;  // one row short above
    tile.dataCol = tile.col - halo;
    tile.data = despeckle::ImageView::of(
        image.data() + static_cast<std::size_t>(tile.dataRow) * cols + tile.dataCol,
        tile.rows + 2 * halo - 1, tile.cols + 2 * halo, cols);
    try {
        despeckle::filterTile(tile, p);
        ADD_FAILURE() << "no error";
    } catch (const despeckle::Error& e) {
        EXPECT_NE(std::string(e.what()).find("must cover rows"), std::string::npos) << e.what();
    }
    tile.dataRow = tile.row - halo;
    tile.row = 200;
    EXPECT_THROW(despeckle::filterTile(tile, p), despeckle::Error);
}

}  // namespace
