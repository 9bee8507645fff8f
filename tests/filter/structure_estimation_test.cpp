#include "filter/structure_estimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "filter/test_engine.h"

using despeckle_test::setImage;
using despeckle_test::setSpeckledImage;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Runs the stage with its console lines captured.
std::string estimate(StageRun& engine) {
    testing::internal::CaptureStdout();
    engine.estimateStructure();
    return testing::internal::GetCapturedStdout();
}

// The contrast maps of the stage, measured pixel by pixel: maps[2k] and
// maps[2k + 1] are the two outputs of set k + 1.
std::vector<Matrix<double>> contrastMaps(StageRun& engine) {
    const int half = engine.buildDirectionalWindows();
    Matrix<double> padded;
    engine.padMirror(padded, half);
    std::vector<Matrix<double>> maps(4);
    for (Matrix<double>& m : maps) m.resize(engine.rows, engine.cols);
    for (int r = 0; r < engine.rows; ++r) {
        for (int c = 0; c < engine.cols; ++c) {
            for (int set = 1; set <= 2; ++set) {
                float first = 0.0f;
                float second = 0.0f;
                engine.gradientPairAt(c + half, r + half, &first, &second, set, half, padded);
                maps[2 * (set - 1)].rowTable[r][c] = first;
                maps[2 * (set - 1) + 1].rowTable[r][c] = second;
            }
        }
    }
    return maps;
}

// What one set of contrast pairs says, derived without an SVD: the singular
// values of the n x 2 matrix of pairs from its Gram matrix, their product from
// the Cauchy-Binet sum (exact also for nearly parallel pairs), and the
// direction of least variation perpendicular to the dominant eigenvector.
struct SetSummary {
    int n = 0;
    double dominance = 0, scale = 0, elongation = 0;
    double directionDeg = 0;  // of least variation, in the set's own axes
};

SetSummary summarise(const std::vector<std::pair<double, double>>& pairs) {
    SetSummary s;
    s.n = static_cast<int>(pairs.size());
    double a = 0, b = 0, c = 0, cross = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        a += pairs[i].first * pairs[i].first;
        b += pairs[i].first * pairs[i].second;
        c += pairs[i].second * pairs[i].second;
        for (size_t j = i + 1; j < pairs.size(); ++j) {
            const double d = pairs[i].first * pairs[j].second - pairs[j].first * pairs[i].second;
            cross += d * d;
        }
    }
    const double product = std::sqrt(cross);  // s1 * s2
    const double total = a + c;               // s1^2 + s2^2
    const double s1 = std::sqrt((total + std::sqrt(std::max(total * total - 4 * cross, 0.0))) / 2);
    const double s2 = s1 > 0 ? product / s1 : 0.0;
    s.dominance = (s1 == 0 && s2 == 0) ? 0.0 : (s1 - s2) / (s1 + s2);
    s.scale = std::sqrt(product / s.n) + 0.0001;
    s.elongation = (s1 + 1) / (s2 + 1);
    // Dominant eigenvector of [[a, b], [b, c]], then a quarter turn.
    const double l1 = s1 * s1;
    double ex = b, ey = l1 - a;
    if (std::hypot(l1 - c, b) > std::hypot(ex, ey)) ex = l1 - c, ey = b;
    s.directionDeg = std::atan2(ex, -ey) * 180 / kPi;
    return s;
}

double angleDistance(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 180.0);
    return std::min(d, 180.0 - d);
}

}  // namespace

// The stage prints nothing; its report (the banner and the half size that
// KerR gives) is returned for the driver to print.
TEST(EstimateStructure, ReportsBannerAndHalfSizeWithoutPrinting) {
    const struct {
        float kernelRadius;
        const char* halfLine;
    } cases[] = {{1.0f, "Half size is 6."}, {0.25f, "Half size is 2."}, {2.5f, "Half size is 15."}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.halfLine);
        StageRun engine;
        despeckle_test::setParameters(engine, tc.kernelRadius, 5, 3, 1.0f, 1.0f, 0.5f);
        setSpeckledImage(engine, 5, 6, 3);
        EXPECT_EQ(estimate(engine), "");
        EXPECT_EQ(engine.structure.rows, 5);
        EXPECT_EQ(engine.structure.cols, 6);
        const std::vector<std::string> lines = structureStageLines(engine.parameters());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0],
                  "************************* Estimation of LSI *************************");
        EXPECT_EQ(lines[1], tc.halfLine);
    }
}

struct EdgeCase {
    std::string name;
    bool vertical;
    double expectedAngle;
};

// A step edge: the contrasts across it are all parallel, so the axial set has
// one singular value 0, dominance 1, and the angle along the edge.
TEST(EstimateStructure, StepEdgeGivesTheEdgeDirection) {
    const std::vector<EdgeCase> cases = {{"vertical edge", true, 90.0},
                                         {"horizontal edge", false, 0.0}};
    for (const EdgeCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        StageRun engine;
        despeckle_test::setParameters(engine, 1.0f, 5, 3, 1.0f, 1.0f, 0.5f);
        const int rows = tc.vertical ? 12 : 16;
        const int cols = tc.vertical ? 16 : 12;
        setImage(engine, rows, cols,
                 [&](int r, int c) { return (tc.vertical ? c : r) < 8 ? 10.0 : 40.0; });
        const std::vector<Matrix<double>> maps = contrastMaps(engine);
        const Matrix<double>& across = maps[tc.vertical ? 0 : 1];
        estimate(engine);
        int checked = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                bool contrast = false;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc)
                        if (r + dr >= 0 && r + dr < rows && c + dc >= 0 && c + dc < cols &&
                            across.rowTable[r + dr][c + dc] != 0.0)
                            contrast = true;
                if (!contrast) continue;
                ++checked;
                EXPECT_NEAR(engine.structure.rowTable[r][c].angle, tc.expectedAngle, 1e-11)
                    << "at " << r << ", " << c;
            }
        }
        EXPECT_GT(checked, 0);
    }
}

// Every record agrees with a derivation from the 2 x 2 Gram matrices of the
// clipped 3 x 3 neighbourhood: 4 pairs in a corner, 6 on an edge, 9 inside.
TEST(EstimateStructure, RecordsFollowTheClippedNeighbourhood) {
    StageRun engine;
    despeckle_test::setParameters(engine, 1.0f, 5, 3, 1.0f, 1.0f, 0.5f);
    setSpeckledImage(engine, 9, 8, 11);
    const std::vector<Matrix<double>> maps = contrastMaps(engine);
    estimate(engine);
    const int rows = engine.rows;
    const int cols = engine.cols;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            SCOPED_TRACE("pixel " + std::to_string(r) + ", " + std::to_string(c));
            SetSummary set[2];
            for (int k = 0; k < 2; ++k) {
                std::vector<std::pair<double, double>> pairs;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc)
                        if (r + dr >= 0 && r + dr < rows && c + dc >= 0 && c + dc < cols)
                            pairs.emplace_back(maps[2 * k].rowTable[r + dr][c + dc],
                                               maps[2 * k + 1].rowTable[r + dr][c + dc]);
                set[k] = summarise(pairs);
            }
            const bool corner = (r == 0 || r == rows - 1) && (c == 0 || c == cols - 1);
            const bool edge = !corner && (r == 0 || r == rows - 1 || c == 0 || c == cols - 1);
            EXPECT_EQ(set[0].n, corner ? 4 : edge ? 6 : 9);

            const double w = set[0].dominance / (set[0].dominance + set[1].dominance);
            const StructInf& rec = engine.structure.rowTable[r][c];
            EXPECT_NEAR(rec.scale, w * set[0].scale + (1 - w) * set[1].scale, 1e-9 * rec.scale);
            EXPECT_NEAR(rec.elongation, w * set[0].elongation + (1 - w) * set[1].elongation,
                        1e-9 * rec.elongation);
            // The orientation comes from the more dominant set; the diagonal
            // set's axes are turned by 45 degrees. The decomposition stops at
            // a relative tolerance of 1e-6, which leaves the singular vectors
            // that far off; well-defined directions are checked to 0.01 degree.
            const bool diagonal = set[1].dominance > set[0].dominance;
            if (std::fabs(set[1].dominance - set[0].dominance) < 1e-9) continue;
            if (set[diagonal].dominance < 0.01) continue;
            const double expected = set[diagonal].directionDeg + (diagonal ? 45.0 : 0.0);
            EXPECT_LT(angleDistance(rec.angle, expected), 0.01) << rec.angle << " vs " << expected;
        }
    }
}

TEST(EstimateStructure, AnglesAreInRangeAndExtraIsMinusOne) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        StageRun engine;
        despeckle_test::setParameters(engine, seed % 2 ? 1.0f : 0.5f, 5, 3, 1.0f, 1.0f, 0.5f);
        setSpeckledImage(engine, 17, 23, seed);
        estimate(engine);
        for (int i = 0; i < engine.structure.size(); ++i) {
            const StructInf& rec = engine.structure.data[i];
            EXPECT_GE(rec.angle, 0.0);
            EXPECT_LT(rec.angle, 180.0);
            EXPECT_TRUE(std::isfinite(rec.scale));
            EXPECT_GE(rec.elongation, 1.0);
            EXPECT_EQ(rec.extra, -1.0);
        }
    }
}

// No contrast anywhere: both sets have dominance 0, the sets weigh half each,
// and the axial set (no preferred direction, identity singular vectors) gives
// the angle.
TEST(EstimateStructure, ConstantImageGivesFiniteRecords) {
    StageRun engine;
    despeckle_test::setParameters(engine, 1.0f, 5, 3, 1.0f, 1.0f, 0.5f);
    setImage(engine, 6, 7, [](int, int) { return 42.0; });
    estimate(engine);
    for (int i = 0; i < engine.structure.size(); ++i) {
        const StructInf& rec = engine.structure.data[i];
        EXPECT_NEAR(rec.angle, 90.0, 1e-11);
        EXPECT_DOUBLE_EQ(rec.scale, 0.0001);
        EXPECT_EQ(rec.elongation, 1.0);
        EXPECT_EQ(rec.extra, -1.0);
    }
}
