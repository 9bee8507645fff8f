// The scatterer class and the aggregation of region estimates through every
// path the library has: the whole-image stages are the oracle, and the banded
// engine (both growers, every instruction set, bands of every height, any
// number of threads), tiles and strips must give their bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "despeckle/despeckle.h"
#include "engine/api_scene.h"
#include "engine/parallel_engine.h"
#include "filter/floor.h"

namespace {

using despeckle_test::oneLook;

// Speckle of one look over two fields, with bright points (single pixels and
// a 3 x 3 spread response), a bright line and a few zeros.
std::vector<double> targetScene(int rows, int cols, std::uint32_t seed) {
    std::vector<double> v = despeckle_test::scene(rows, cols, seed);
    std::mt19937 gen(seed + 1);
    std::uniform_int_distribution<int> row(0, rows - 1);
    std::uniform_int_distribution<int> col(0, cols - 1);
    for (int k = 0; k < std::max(1, rows * cols / 150); ++k)
        v[static_cast<std::size_t>(row(gen)) * cols + col(gen)] *= 30.0 + k;
    if (rows > 8 && cols > 8) {
        const int r = rows / 3;
        const int c = cols / 3;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                v[static_cast<std::size_t>(r + dy) * cols + c + dx] =
                    dy == 0 && dx == 0 ? 9000 : 2500;
        for (int x = 0; x < cols; ++x) v[static_cast<std::size_t>(rows - 4) * cols + x] = 1500 + x;
    }
    return v;
}

struct Variant {
    const char* label;
    float falseAlarm;  // 0: no scatterer class
    int aggregate;
    int minRegion;
    int window;
    int patch;
};

constexpr Variant kVariants[] = {
    {"scatterers", 1e-3f, 0, 1, 9, 5},
    {"scatterers, completion", 1e-2f, 0, 5, 9, 5},
    {"aggregation", 0.0f, 1, 1, 9, 5},
    {"aggregation, completion", 0.0f, 1, 9, 7, 3},
    {"both", 1e-3f, 1, 5, 11, 5},
    {"both, window of 61", 1e-2f, 1, 3, 61, 3},
    {"both, wide window for the plain grower", 1e-2f, 0, 3, 63, 3},
};

FilterParameters parametersOf(const Variant& v) {
    FilterParameters p = oneLook(v.window, v.patch);
    p.minRegion = v.minRegion;
    p.aggregate = v.aggregate;
    if (v.falseAlarm > 0.0f) {
        p.scattererLooks = 1.0f;
        p.scattererFalseAlarm = v.falseAlarm;
    }
    return p;
}

bool sameBits(const Matrix<double>& a, const Matrix<double>& b) {
    return a.rows == b.rows && a.cols == b.cols &&
           std::memcmp(a.data, b.data, static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

struct Shape {
    int rows;
    int cols;
};

// Every grower, instruction set, band height and thread count gives the
// whole-image stages' bits, on shapes down to one pixel.
TEST(ScattererAggregation, EveryEnginePathGivesTheOracleBits) {
    const Shape shapes[] = {{1, 1}, {1, 17}, {19, 1}, {4, 3}, {45, 38}, {70, 29}};
    std::vector<SimdLevel> levels = {SimdLevel::kBaseline};
    if (bestSimdLevel() != SimdLevel::kBaseline) levels.push_back(bestSimdLevel());
    for (const Variant& v : kVariants) {
        const FilterParameters p = parametersOf(v);
        ASSERT_EQ(despeckle::checkParameters(p), "") << v.label;
        for (const Shape& s : shapes) {
            const std::vector<double> image = targetScene(s.rows, s.cols, 7u + s.rows);
            despeckle::RunOptions reference;
            reference.mode = despeckle::Mode::kReference;
            const Matrix<double> expected = despeckle::filter(
                despeckle::ImageView::of(image.data(), s.rows, s.cols), p, reference);
            for (RegionGrowerKind grower : {RegionGrowerKind::kPlain, RegionGrowerKind::kFast})
                for (SimdLevel level : levels)
                    for (int threads : {1, 3})
                        for (int bandRows : {0, 1, 5}) {
                            SCOPED_TRACE(std::string(v.label) + ", " + std::to_string(s.rows) +
                                         " x " + std::to_string(s.cols) + ", grower " +
                                         std::to_string(static_cast<int>(grower)) + ", simd " +
                                         std::to_string(static_cast<int>(level)) + ", threads " +
                                         std::to_string(threads) + ", band rows " +
                                         std::to_string(bandRows));
                            EngineSettings settings;
                            settings.threads = threads;
                            settings.bandRows = bandRows;
                            settings.grower = grower;
                            settings.simd = level;
                            Matrix<double> work(s.rows, s.cols);
                            std::memcpy(work.data, image.data(), image.size() * sizeof(double));
                            ParallelEngine engine(p, settings);
                            engine.raiseFloor(work);
                            Matrix<double> got;
                            ASSERT_TRUE(engine.run(work, got));
                            EXPECT_TRUE(sameBits(got, expected));
                        }
        }
    }
}

// Each tile of a grid, with the halo tileHalo asks for, gives the whole
// image's bits: the class and the gather reach further than one pass did.
TEST(ScattererAggregation, TilesGiveTheWholeImageBits) {
    const int rows = 53;
    const int cols = 47;
    const std::vector<double> image = targetScene(rows, cols, 3u);
    for (const Variant& v : kVariants) {
        const FilterParameters p = parametersOf(v);
        const int halo = despeckle::tileHalo(p);
        EXPECT_EQ(halo, std::max(p.directionalHalf() + 1, p.windowHalf() + p.patchHalf()) +
                            (v.aggregate != 0 ? p.windowHalf() : 0) +
                            (v.falseAlarm > 0.0f ? 2 * FilterParameters::kScattererRadius + 1 : 0));
        despeckle::RunOptions options;
        options.threads = 2;
        const despeckle::ImageView whole = despeckle::ImageView::of(image.data(), rows, cols);
        const Matrix<double> expected = despeckle::filter(whole, p, options);
        const double floor = despeckle::floorOf(whole, options);
        for (int r0 = 0; r0 < rows; r0 += 17)
            for (int c0 = 0; c0 < cols; c0 += 13) {
                SCOPED_TRACE(std::string(v.label) + ", tile at " + std::to_string(r0) + ", " +
                             std::to_string(c0));
                despeckle::Tile tile;
                tile.imageRows = rows;
                tile.imageCols = cols;
                tile.row = r0;
                tile.col = c0;
                tile.rows = std::min(rows, r0 + 17) - r0;
                tile.cols = std::min(cols, c0 + 13) - c0;
                tile.dataRow = std::max(0, r0 - halo);
                tile.dataCol = std::max(0, c0 - halo);
                const int dataRows = std::min(rows, r0 + tile.rows + halo) - tile.dataRow;
                const int dataCols = std::min(cols, c0 + tile.cols + halo) - tile.dataCol;
                tile.data = despeckle::ImageView::of(
                    image.data() + static_cast<std::size_t>(tile.dataRow) * cols + tile.dataCol,
                    dataRows, dataCols, cols);
                tile.floor = floor;
                const Matrix<double> got = despeckle::filterTile(tile, p, options);
                int mismatches = 0;
                for (int r = 0; r < tile.rows; ++r)
                    for (int c = 0; c < tile.cols; ++c)
                        if (std::memcmp(&got.rowTable[r][c], &expected.rowTable[r0 + r][c0 + c],
                                        sizeof(double)) != 0)
                            ++mismatches;
                EXPECT_EQ(mismatches, 0);
            }
    }
}

// Speckle of four looks on a flat background of 100 with isolated point
// targets 10 to 30 dB above it.
struct PointScene {
    int rows = 96;
    int cols = 96;
    std::vector<double> image;
    struct Target {
        int row;
        int col;
        double amplitude;
    };
    std::vector<Target> targets;
    PointScene() {
        std::mt19937 gen(11);
        std::gamma_distribution<double> intensity(4.0, 0.25);
        image.resize(static_cast<std::size_t>(rows) * cols);
        for (double& x : image) x = 100.0 * std::sqrt(intensity(gen));
        const double dbs[] = {10, 15, 20, 30};
        for (int k = 0; k < 4; ++k) {
            const Target t{24 + 48 * (k / 2), 24 + 48 * (k % 2),
                           100.0 * std::pow(10.0, dbs[k] / 20)};
            image[static_cast<std::size_t>(t.row) * cols + t.col] = t.amplitude;
            targets.push_back(t);
        }
    }
    Matrix<double> filtered(float falseAlarm, int aggregate) const {
        // The four-look row of the presets: K = 5 completes small regions.
        FilterParameters p;
        p.enl = 2.0f;
        p.threshold = 0.5f;
        p.h = 0.5469f;
        p.kernelRadius = 1.0f;
        p.windowSize = 13;
        p.patchSize = 9;
        p.minRegion = 5;
        p.aggregate = aggregate;
        if (falseAlarm > 0.0f) {
            p.scattererLooks = 4.0f;
            p.scattererFalseAlarm = falseAlarm;
        }
        return despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), p, {});
    }
    double at(int r, int c) const { return image[static_cast<std::size_t>(r) * cols + c]; }
};

// The faults the class mends: without it the completion averages a lone
// target with darker neighbours (its peak falls by dB) and the seeds near it
// stay raw; with it every target keeps its value, and the ring around it
// (3 to 10 pixels) is filtered like the background far from it.
TEST(ScattererAggregation, PointTargetsKeepTheirPeakWithoutRingOrHalo) {
    const PointScene scene;
    for (int aggregate : {0, 1}) {
        SCOPED_TRACE("aggregate " + std::to_string(aggregate));
        const Matrix<double> without = scene.filtered(0.0f, aggregate);
        const Matrix<double> with = scene.filtered(1e-4f, aggregate);
        double lowestWithout = 0.0;
        for (const PointScene::Target& t : scene.targets) {
            EXPECT_EQ(with.rowTable[t.row][t.col], t.amplitude);
            lowestWithout = std::min(
                lowestWithout, 20.0 * std::log10(without.rowTable[t.row][t.col] / t.amplitude));
        }
        EXPECT_LT(lowestWithout, -3.0) << "the scene no longer shows the fault";
        // Near and far from the targets: the mean, and the share of pixels
        // left within 1 % of their input.
        double nearSum = 0.0, farSum = 0.0;
        int nearRaw = 0, farRaw = 0, near = 0, far = 0;
        for (int r = 6; r < scene.rows - 6; ++r)
            for (int c = 6; c < scene.cols - 6; ++c) {
                int closest = 1 << 20;
                for (const PointScene::Target& t : scene.targets)
                    closest = std::min(closest, std::max(std::abs(r - t.row), std::abs(c - t.col)));
                if (closest < 3) continue;
                const double v = with.rowTable[r][c];
                const bool raw = std::fabs(v / scene.at(r, c) - 1.0) < 0.01;
                if (closest <= 10) {
                    nearSum += v;
                    nearRaw += raw ? 1 : 0;
                    ++near;
                } else {
                    farSum += v;
                    farRaw += raw ? 1 : 0;
                    ++far;
                }
            }
        const double ringDb = 20.0 * std::log10((nearSum / near) / (farSum / far));
        EXPECT_LT(std::fabs(ringDb), 0.5) << "ring of " << ringDb << " dB";
        EXPECT_LE(static_cast<double>(nearRaw) / near, static_cast<double>(farRaw) / far + 0.02);
    }
}

}  // namespace
