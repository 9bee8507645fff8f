/*
 * Checks the joint engine against jointFilter, which serves as the oracle. Synthetic speckled
 * stacks are filtered once by jointFilter and then by an engine for each team and supported SIMD
 * level, and the results must agree exactly. The tables of settings, shapes and teams span the
 * cases, and a mask can take data away from the last channel. Two smaller tests cover a similarity
 * the constructor rejects and a run whose cancel flag is already set.
 */
#include "engine/joint_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/joint_filter.h"

namespace {

// A stack of C dates over a scene with an edge, a ramp and a point target,
// a field that brightens from date 1 on, each date its own one-look speckle.
std::vector<Matrix<double>> stackOf(int rows, int cols, int count, std::uint32_t seed) {
    // One generator runs through all dates, so their speckle differs, while the same seed and
    // shape reproduce the whole stack.
    std::mt19937 gen(seed);
    // Shape 1 and scale 1 give exponential intensity with mean 1; its square root below is the
    // amplitude factor.
    std::gamma_distribution<double> noise(1.0, 1.0);
    std::vector<Matrix<double>> stack(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
        Matrix<double>& m = stack[static_cast<std::size_t>(c)];
        m.resize(rows, cols);
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < cols; ++k) {
                double v = 60.0 + 2.0 * k;
                if (r > rows / 2 && k < cols / 2) v *= 3.0;
                // Single-row images have rows / 3 == 0, so this change never shows in them; at 37
                // x 29 it covers rows 0 to 11 and columns 15 to 28.
                if (c >= 1 && r < rows / 3 && k > cols / 2) v *= 2.5;
                // Comes last because it replaces the level instead of scaling it. At 37 x 29 the
                // target is at row 12, column 9; at 1 x 1 it is the only pixel.
                if (r == rows / 3 && k == cols / 3) v = 5000.0;
                m.rowTable[r][k] = v * std::sqrt(noise(gen));
            }
    }
    return stack;
}

FilterParameters baseParameters() {
    FilterParameters p;
    // Matches the one-look speckle that stackOf draws.
    p.enl = 1.0f;
    p.threshold = 0.45f;
    p.h = 0.8f;
    p.kernelRadius = 0.75f;
    p.windowSize = 7;
    p.patchSize = 3;
    return p;
}

// One variant of the options: the name appears only in failure traces, scatterers goes into
// JointOptions, and the other values overwrite fields of baseParameters.
struct Setting {
    std::string name;
    int minRegion;
    int aggregate;
    float scattererLooks;
    JointScatterers scatterers;
};

const Setting kSettings[] = {
    {"plain", 1, 0, 0.0f, JointScatterers::kGuide},
    {"aggregated, completed", 4, 1, 0.0f, JointScatterers::kGuide},
    {"guide's scatterers", 1, 0, 2.0f, JointScatterers::kGuide},
    {"channels' scatterers, aggregated", 3, 1, 2.0f, JointScatterers::kUnion},
    {"each channel's own scatterers", 1, 0, 2.0f, JointScatterers::kChannel},
    {"each channel's own scatterers, aggregated", 3, 1, 2.0f, JointScatterers::kChannel},
};

struct Shape {
    int rows;
    int cols;
};

// With a window of 7, only the last shape is larger than the window in both directions; the others
// have a side of 1 or 3.
const Shape kShapes[] = {{1, 1}, {1, 17}, {23, 1}, {3, 40}, {37, 29}};

// The thread counts and band heights every case runs at (0: the engine's).
struct Team {
    int threads;
    int bandRows;
};
// Three threads also run on the one-row shapes, where there are fewer rows than threads.
const Team kTeams[] = {{1, 0}, {3, 1}, {3, 4}};

// Channel `c` of the stack without data over a block and a scattered set.
Matrix<unsigned char> holesOf(int rows, int cols) {
    Matrix<unsigned char> m;
    m.resize(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < cols; ++k)
            m.rowTable[r][k] = (r < rows / 2 && k < cols / 3) || (r * 7 + k * 3) % 11 == 0;
    return m;
}

TEST(JointEngine, EqualsTheOracleForEveryShapeStackTeamAndSetting) {
    for (const Shape& shape : kShapes)
        for (int count : {1, 2, 5})
            for (const Setting& setting : kSettings)
                for (bool holes : {false, true}) {
                    FilterParameters p = baseParameters();
                    p.minRegion = setting.minRegion;
                    p.aggregate = setting.aggregate;
                    p.scattererLooks = setting.scattererLooks;
                    JointOptions options;
                    options.scatterers = setting.scatterers;
                    options.channelScattererLooks = 1.0f;
                    const std::vector<Matrix<double>> stack =
                        stackOf(shape.rows, shape.cols, count, 17u + count);
                    const Matrix<unsigned char> mask = holesOf(shape.rows, shape.cols);
                    JointNodata nodata;
                    if (holes) {
                        // Channels without a mask hold a null pointer. The list keeps only the
                        // address of mask, which therefore has to outlive the runs below.
                        nodata.assign(static_cast<std::size_t>(count), nullptr);
                        nodata[static_cast<std::size_t>(count - 1)] = &mask;
                    }
                    // Computed once per case, outside the team and SIMD loops, so that every
                    // engine run is held to the same values.
                    const std::vector<Matrix<double>> expected =
                        jointFilter(stack, p, options, nodata);
                    for (const Team& team : kTeams)
                        for (SimdLevel simd : supportedSimdLevels()) {
                            SCOPED_TRACE(setting.name + ", " + std::to_string(shape.rows) + " x " +
                                         std::to_string(shape.cols) + ", C " +
                                         std::to_string(count) + (holes ? ", nodata" : "") +
                                         ", threads " + std::to_string(team.threads) + ", bands " +
                                         std::to_string(team.bandRows) + ", simd " +
                                         std::to_string(static_cast<int>(simd)));
                            EngineSettings settings;
                            settings.threads = team.threads;
                            settings.bandRows = team.bandRows;
                            settings.simd = simd;
                            JointEngine engine(p, options, settings);
                            // A fresh copy per run keeps anything a run does to its input from
                            // reaching the next one.
                            std::vector<Matrix<double>> work = stack;
                            std::vector<Matrix<double>> result;
                            ASSERT_TRUE(engine.run(work, nodata, result));
                            ASSERT_EQ(result.size(), expected.size());
                            for (std::size_t c = 0; c < result.size(); ++c) {
                                ASSERT_EQ(result[c].rows, shape.rows);
                                ASSERT_EQ(result[c].cols, shape.cols);
                                for (std::int64_t k = 0; k < result[c].size(); ++k)
                                    ASSERT_EQ(result[c].data[k], expected[c].data[k])
                                        << "channel " << c << ", pixel " << k;
                            }
                        }
                }
}

TEST(JointEngine, RefusesTheProductSimilarity) {
    JointOptions options;
    options.similarity = JointSimilarity::kProduct;
    // The cancellation test builds an engine from the same parameters with default options, so the
    // similarity alone causes the throw, and it comes from the constructor, before any run.
    EXPECT_THROW(JointEngine(baseParameters(), options, EngineSettings{}), std::invalid_argument);
}

TEST(JointEngine, StopsWhenCancelled) {
    // Set before the run starts, so the outcome does not depend on timing. The settings hold its
    // address, so it is declared ahead of the engine and outlives it.
    std::atomic<bool> cancel{true};
    EngineSettings settings;
    settings.threads = 2;
    settings.cancel = &cancel;
    JointEngine engine(baseParameters(), JointOptions{}, settings);
    std::vector<Matrix<double>> work = stackOf(20, 20, 2, 3u);
    std::vector<Matrix<double>> result;
    // Only the return value is checked; what a cancelled run leaves in result is not specified
    // here.
    EXPECT_FALSE(engine.run(work, {}, result));
}

}  // namespace
