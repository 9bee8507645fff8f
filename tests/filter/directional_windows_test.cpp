#include "filter/directional_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "filter/test_engine.h"

using despeckle_test::setImage;

TEST(DirectionalWindows, HalfSizeFollowsKernelRadius) {
    const struct {
        float kernelRadius;
        int half;
    } cases[] = {{1.0f, 6}, {0.5f, 3}, {0.1f, 1}, {2.0f, 12}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.kernelRadius);
        StageRun engine;
        engine.kernelRadius = tc.kernelRadius;
        EXPECT_EQ(engine.buildDirectionalWindows(), tc.half);
        for (const Matrix<double>& window : engine.windows.window) {
            EXPECT_EQ(window.rows, 2 * tc.half + 1);
            EXPECT_EQ(window.cols, 2 * tc.half + 1);
        }
    }
}

TEST(DirectionalWindows, AxialWeightsForKernelRadiusOne) {
    StageRun engine;
    engine.kernelRadius = 1.0f;
    const int half = engine.buildDirectionalWindows();
    ASSERT_EQ(half, 6);
    const Matrix<double>& w0 = engine.windows.window[0];
    auto at = [&](int dy, int dx) { return w0.rowTable[dy + half][dx + half]; };
    EXPECT_EQ(at(0, 0), 1.0);
    EXPECT_EQ(at(0, 1), 1.0);
    EXPECT_EQ(at(0, -1), 1.0);
    EXPECT_DOUBLE_EQ(at(0, 2), std::exp(-1.0));
    EXPECT_DOUBLE_EQ(at(0, -2), std::exp(-1.0));
    EXPECT_DOUBLE_EQ(at(1, 0), std::exp(-0.5));
    EXPECT_DOUBLE_EQ(at(-1, 0), std::exp(-0.5));
    // Inside the band the weight falls along the dividing line only; outside
    // it falls further with the distance from the band.
    EXPECT_DOUBLE_EQ(at(4, 1), std::exp(-2.0));
    EXPECT_DOUBLE_EQ(at(-3, 5), std::exp(-(1.5 + 4.0)));
}

TEST(DirectionalWindows, WindowsAreTurnedCopiesOfEachOther) {
    StageRun engine;
    engine.kernelRadius = 1.0f;
    const int half = engine.buildDirectionalWindows();
    const int n = 2 * half + 1;
    const Matrix<double>* w = engine.windows.window;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // 90 degrees is 0 degrees transposed, 135 is 45 mirrored left to right.
            EXPECT_NEAR(w[2].rowTable[i][j], w[0].rowTable[j][i], 1e-12);
            EXPECT_NEAR(w[3].rowTable[i][j], w[1].rowTable[i][n - 1 - j], 1e-12);
        }
    }
}

namespace {

// Engine with windows of KerR 1 and a padded image made from an image whose
// pixel at offset (dy, dx) from the centre (6, 6) is value(dy, dx).
struct ContrastProbe {
    StageRun engine;
    Matrix<double> padded;
    int half = 0;

    explicit ContrastProbe(const std::function<double(int, int)>& value) {
        engine.kernelRadius = 1.0f;
        half = engine.buildDirectionalWindows();
        setImage(engine, 13, 13, [&](int r, int c) { return value(r - 6, c - 6); });
        engine.padMirror(padded, half);
    }

    std::pair<float, float> pair(int set) const {
        float first = -99.0f;
        float second = -99.0f;
        engine.gradientPairAt(6 + half, 6 + half, &first, &second, set, half, padded);
        return {first, second};
    }
};

}  // namespace

TEST(GradientPairAt, ConstantImageGivesZero) {
    for (double level : {1.0, 37.5, 1e5}) {
        SCOPED_TRACE(level);
        ContrastProbe probe([&](int, int) { return level; });
        for (int set : {1, 2}) {
            const auto [first, second] = probe.pair(set);
            EXPECT_EQ(first, 0.0f);
            EXPECT_EQ(second, 0.0f);
        }
    }
}

struct StepCase {
    std::string name;
    int set;
    bool secondOutput;
    // +1 for offsets on the side that the output calls brighter, -1 for the
    // other side, 0 on the dividing line.
    std::function<int(int, int)> side;
};

// A step whose bright side is k times the dark side gives k - 1 towards the
// bright side and 1 - k with the sides exchanged; the other output of the set
// sees the same levels on both of its sides and gives 0.
TEST(GradientPairAt, StepOfRatioK) {
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    const std::vector<StepCase> cases = {
        {"set 1 towards +x", 1, false, [&](int, int dx) { return sign(dx); }},
        {"set 1 towards +y", 1, true, [&](int dy, int) { return sign(dy); }},
        {"set 2 towards (+1,+1)", 2, false, [&](int dy, int dx) { return sign(dy + dx); }},
        {"set 2 towards (-1,+1)", 2, true, [&](int dy, int dx) { return sign(dy - dx); }},
    };
    for (const StepCase& tc : cases) {
        for (double k : {1.5, 4.0}) {
            for (int flip : {1, -1}) {
                SCOPED_TRACE(tc.name + ", k = " + std::to_string(k) +
                             (flip > 0 ? "" : ", sides exchanged"));
                const double dark = 20.0;
                ContrastProbe probe([&](int dy, int dx) {
                    const int s = flip * tc.side(dy, dx);
                    return s > 0 ? k * dark : s < 0 ? dark : std::sqrt(k) * dark;
                });
                const auto [first, second] = probe.pair(tc.set);
                const float measured = tc.secondOutput ? second : first;
                const float other = tc.secondOutput ? first : second;
                EXPECT_NEAR(measured, flip > 0 ? k - 1 : 1 - k, 1e-6);
                EXPECT_EQ(other, 0.0f);
            }
        }
    }
}

// The dead zone is absolute: levels within 1e-6 of each other give 0 however
// small they are, and a clear ratio between small levels still counts.
TEST(GradientPairAt, AbsoluteDeadZone) {
    const struct {
        double left;
        double right;
        double expected;
    } cases[] = {
        {1e-7, 5e-7, 0.0},  // ratio 5, difference 4e-7
        {1000.0, 1000.0 + 5e-7, 0.0},
        {1e-3, 5e-3, 4.0},
        {5e-3, 1e-3, -4.0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.left) + " vs " + std::to_string(tc.right));
        ContrastProbe probe([&](int, int dx) { return dx < 0 ? tc.left : tc.right; });
        EXPECT_NEAR(probe.pair(1).first, tc.expected, 1e-5);
    }
}

// A window of half size 0 has empty sides; the outputs are still written.
TEST(GradientPairAt, EmptySidesGiveZero) {
    StageRun engine;
    engine.kernelRadius = 0.05f;
    const int half = engine.buildDirectionalWindows();
    ASSERT_EQ(half, 0);
    setImage(engine, {{3.0}});
    Matrix<double> padded;
    engine.padMirror(padded, half);
    float first = -99.0f;
    float second = -99.0f;
    engine.gradientPairAt(0, 0, &first, &second, 1, half, padded);
    EXPECT_EQ(first, 0.0f);
    EXPECT_EQ(second, 0.0f);
}
