#include "tools/eval/structures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"
#include "tools/scene/radar_scene.h"

namespace {

using despeckle_tools::backgroundPsnr;
using despeckle_tools::RadarKind;
using despeckle_tools::RadarScene;
using despeckle_tools::readStructures;
using despeckle_tools::scoreStructures;
using despeckle_tools::StructureScores;
using despeckle_tools::StructureSet;

Matrix<double> filled(int rows, int cols, double value) {
    Matrix<double> m(rows, cols);
    for (std::int64_t k = 0; k < m.size(); ++k) m.data[k] = value;
    return m;
}

// A make-scene radar scene, its structures read back from the side file.
struct SceneFixture {
    Matrix<double> clean;
    StructureSet set;
};

SceneFixture radarFixture(RadarKind kind, double oversampling) {
    const RadarScene scene(160, 192, kind, 6, {oversampling, 0.54});  // bright and dark lines
    SceneFixture f;
    f.clean = Matrix<double>(scene.rows, scene.cols);
    for (int r = 0; r < scene.rows; ++r)
        for (int c = 0; c < scene.cols; ++c) f.clean.rowTable[r][c] = scene.amplitudeAt(r, c);
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("despeckle_structures_" + std::to_string(::getpid()) + ".txt"))
                                 .string();
    std::ofstream(path) << scene.structuresText("test");
    std::string error;
    EXPECT_TRUE(readStructures(path, &f.set, &error)) << error;
    std::filesystem::remove(path);
    return f;
}

// The mean of the 3 x 3 intensities: a filter that blurs.
Matrix<double> blurred(const Matrix<double>& m) {
    Matrix<double> out(m.rows, m.cols);
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
            double sum = 0.0;
            int n = 0;
            for (int i = std::max(0, r - 1); i <= std::min(m.rows - 1, r + 1); ++i)
                for (int j = std::max(0, c - 1); j <= std::min(m.cols - 1, c + 1); ++j) {
                    sum += m.rowTable[i][j] * m.rowTable[i][j];
                    ++n;
                }
            out.rowTable[r][c] = std::sqrt(sum / n);
        }
    return out;
}

class StructuresOnRadarScenes : public ::testing::TestWithParam<double> {};

// The clean scene scored against itself keeps every structure exactly.
TEST_P(StructuresOnRadarScenes, TheCleanSceneKeepsEverything) {
    const SceneFixture f = radarFixture(RadarKind::kMixed, GetParam());
    ASSERT_FALSE(f.set.targets.empty());
    ASSERT_FALSE(f.set.lines.empty());
    ASSERT_FALSE(f.set.edges.empty());
    ASSERT_FALSE(f.set.flats.empty());
    const StructureScores s = scoreStructures(f.clean, f.clean, f.clean, f.set);
    for (const auto& t : s.targets) {
        EXPECT_NEAR(t.peakDb, 0.0, 1e-6);
        EXPECT_NEAR(t.ringDb, 0.0, 1e-12);
    }
    EXPECT_EQ(s.classes.size(), 5u);
    for (const auto& l : s.lines) {
        EXPECT_NEAR(l.contrastDb, 0.0, 1e-12);
        if (l.counted > 0) {
            EXPECT_EQ(l.continuity, 1.0);
        }
    }
    EXPECT_EQ(s.edgeErrorPx, 0.0);
    EXPECT_EQ(s.haloRatio, 1.0);
    for (const double enl : s.flatEnl) EXPECT_TRUE(std::isinf(enl));
}

// A filter that blurs lowers every peak, and more at one pixel than when the
// product already spreads the target; it smears bright and dark lines, and
// keeps the flats flat.
TEST_P(StructuresOnRadarScenes, BlurLowersPeaksAndLineContrast) {
    const SceneFixture f = radarFixture(RadarKind::kMixed, GetParam());
    const Matrix<double> blur = blurred(f.clean);
    const StructureScores s = scoreStructures(blur, f.clean, f.clean, f.set);
    for (std::size_t i = 0; i < s.targets.size(); ++i) {
        EXPECT_LT(s.targets[i].peakDb, -0.3) << "target " << i;
        if (GetParam() == 1.0 && f.set.targets[i].strengthDb >= 20.0) {
            EXPECT_LT(s.targets[i].peakDb, -8.0);  // (I + 8 bg) / 9 of a single pixel
        }
    }
    EXPECT_LT(s.brightContrastDbMedian, -0.5);
    EXPECT_GT(s.darkContrastDbMedian, 0.5);
    EXPECT_LT(s.peakDbMedian, -0.3);
    for (const double enl : s.flatEnl) EXPECT_TRUE(std::isinf(enl));
}

INSTANTIATE_TEST_SUITE_P(PointResponses, StructuresOnRadarScenes, ::testing::Values(1.0, 1.25));

// One target on a flat background of 100: the fixtures below change the
// image at known places.
StructureSet oneTarget() {
    StructureSet set;
    set.rows = set.cols = 41;
    StructureSet::Target t;
    t.row = t.col = 20;
    t.peak = 1000.0;
    t.background = 100.0;
    t.strengthDb = 20.0;
    set.targets.push_back(t);
    return set;
}

Matrix<double> oneTargetClean() {
    Matrix<double> m = filled(41, 41, 100.0);
    m.rowTable[20][20] = 1000.0;
    return m;
}

TEST(Structures, AConstantRingGivesItsExcessAndTheTargetsPeak) {
    const StructureSet set = oneTarget();
    const Matrix<double> clean = oneTargetClean();
    struct Case {
        int radius;
        double factor;  // intensity factor on the annulus
        double ring;    // dB
    };
    const Case cases[] = {{8, 2.0, 10.0 * std::log10(2.0)},
                          {3, 1.5, 10.0 * std::log10(1.5)},
                          {15, 1.25, 10.0 * std::log10(1.25)},
                          {16, 2.0, 0.0},
                          {2, 2.0, 0.0}};
    for (const Case& c : cases) {
        Matrix<double> image = clean;
        image.rowTable[20][20] = 500.0;  // the peak halved in amplitude
        for (int r = 0; r < 41; ++r)
            for (int col = 0; col < 41; ++col)
                if (static_cast<int>(std::floor(std::hypot(r - 20, col - 20) + 0.5)) == c.radius)
                    image.rowTable[r][col] *= std::sqrt(c.factor);
        const StructureScores s = scoreStructures(image, clean, clean, set);
        EXPECT_NEAR(s.targets[0].ringDb, c.ring, 1e-9) << "radius " << c.radius;
        const double peak = c.radius <= 1 ? 1000.0 : 500.0;
        EXPECT_NEAR(s.targets[0].peakDb, 20.0 * std::log10(peak / 1000.0), 1e-9);
        ASSERT_EQ(s.classes.size(), 1u);
        EXPECT_EQ(s.classes[0].count, 1);
        EXPECT_EQ(s.classes[0].ringDbMedian, s.targets[0].ringDb);
    }
}

// The halo: results left at their input around the target but filtered
// elsewhere give a ratio of infinity; left everywhere, 1.
TEST(Structures, HaloComparesKeptInputsNearAndAwayFromTargets) {
    StructureSet set = oneTarget();
    set.rows = set.cols = 101;
    set.targets[0].row = set.targets[0].col = 50;
    Matrix<double> input = filled(101, 101, 100.0);
    for (int r = 0; r < 101; ++r)
        for (int c = 0; c < 101; ++c) input.rowTable[r][c] = 80.0 + (r * 7 + c * 13) % 41;
    const Matrix<double> clean = filled(101, 101, 100.0);
    Matrix<double> image = filled(101, 101, 100.0);
    for (int r = 0; r < 101; ++r)
        for (int c = 0; c < 101; ++c) {
            const double d = std::hypot(r - 50, c - 50);
            if (d >= 2.5 && d < 15.5) image.rowTable[r][c] = input.rowTable[r][c];
        }
    const StructureScores halo = scoreStructures(image, clean, input, set);
    EXPECT_EQ(halo.haloNear, 1.0);
    EXPECT_LT(halo.haloAway, 0.1);  // only where the input happens to be within 1 % of 100
    EXPECT_GT(halo.haloRatio, 10.0);
    const StructureScores none = scoreStructures(input, clean, input, set);
    EXPECT_EQ(none.haloRatio, 1.0);
}

// A step edge moved by k columns is found k pixels off; a smeared one where
// the strongest rise stays.
TEST(Structures, EdgeErrorIsTheShiftOfTheStep) {
    StructureSet set;
    set.rows = 30;
    set.cols = 40;
    for (int r = 5; r < 25; ++r)
        for (const int c : {19, 20}) set.edges.push_back({r, c, 0.0, 1.0, 6.0});
    auto step = [](int at) {
        Matrix<double> m = filled(30, 40, 50.0);
        for (int r = 0; r < 30; ++r)
            for (int c = at; c < 40; ++c) m.rowTable[r][c] = 100.0;
        return m;
    };
    const Matrix<double> clean = step(20);
    for (const int shift : {0, 1, 2, 3, -2}) {
        const StructureScores s = scoreStructures(step(20 + shift), clean, clean, set);
        EXPECT_DOUBLE_EQ(s.edgeErrorPx, std::abs(shift)) << "shift " << shift;
    }
    // A rise that goes down instead (the edge inverted) is no rise at all: the
    // position falls on the first step and errs by more than a pixel.
    Matrix<double> inverted = filled(30, 40, 100.0);
    for (int r = 0; r < 30; ++r)
        for (int c = 20; c < 40; ++c) inverted.rowTable[r][c] = 50.0;
    EXPECT_GT(scoreStructures(inverted, clean, clean, set).edgeErrorPx, 1.0);
}

// Line contrast and continuity on a bright 1-px line of 200 over 100.
TEST(Structures, LineContrastAndContinuity) {
    StructureSet set;
    set.rows = set.cols = 30;
    StructureSet::Line line;
    line.bright = true;
    for (int c = 5; c < 25; ++c) {
        line.pixels.push_back({15, c});
        for (const int r : {12, 13, 17, 18}) line.surroundings.push_back({r, c});
    }
    set.lines.push_back(line);
    Matrix<double> clean = filled(30, 30, 100.0);
    for (int c = 5; c < 25; ++c) clean.rowTable[15][c] = 200.0;  // +6.02 dB
    // Half the line at 1.5x of its surroundings (3.5 dB, more than half of
    // 6 dB), half at 1.2x (1.6 dB, less).
    Matrix<double> image = filled(30, 30, 100.0);
    for (int c = 5; c < 25; ++c) image.rowTable[15][c] = c < 15 ? 150.0 : 120.0;
    const StructureScores s = scoreStructures(image, clean, clean, set);
    const double expected = 10.0 * std::log10((0.5 * 150.0 * 150.0 + 0.5 * 120.0 * 120.0) / 1e4) -
                            10.0 * std::log10(4.0);
    EXPECT_NEAR(s.lines[0].contrastDb, expected, 1e-9);
    EXPECT_NEAR(s.brightContrastDbMedian, expected, 1e-9);
    EXPECT_EQ(s.lines[0].counted, 20);
    EXPECT_DOUBLE_EQ(s.lines[0].continuity, 0.5);
    EXPECT_DOUBLE_EQ(s.brightContinuity, 0.5);
    EXPECT_TRUE(std::isnan(s.darkContinuity));
}

TEST(Structures, FlatEnlOfAKnownSquare) {
    StructureSet set;
    set.rows = set.cols = 10;
    set.flats.push_back({"field", 2, 2, 6, 6, 10.0});
    set.flats.push_back({"water", 0, 0, 2, 2, 10.0});
    Matrix<double> image = filled(10, 10, 10.0);
    // Intensities 50 and 150 alternating: mean 100, variance 2500, ENL 4.
    for (int r = 2; r < 6; ++r)
        for (int c = 2; c < 6; ++c) image.rowTable[r][c] = std::sqrt((r + c) % 2 ? 50.0 : 150.0);
    const StructureScores s = scoreStructures(image, image, image, set);
    ASSERT_EQ(s.flatEnl.size(), 2u);
    EXPECT_NEAR(s.flatEnl[0], 4.0, 1e-12);
    EXPECT_TRUE(std::isinf(s.flatEnl[1]));
    EXPECT_TRUE(std::isinf(s.flatEnlMedian));  // the mean of 4 and inf
}

// The background PSNR leaves out the target's neighbourhood and the town:
// errors there do not count, errors beyond 3 px do.
TEST(Structures, BackgroundPsnrLeavesOutTheScatterers) {
    StructureSet set = oneTarget();
    set.town.push_back({30, 5, 9});
    const Matrix<double> clean = oneTargetClean();
    Matrix<double> image = clean;
    image.rowTable[20][20] = 10.0;   // the target
    image.rowTable[23][17] = 0.0;    // 3 px from it
    image.rowTable[27][12] = 300.0;  // 3 px from the town
    EXPECT_TRUE(std::isinf(backgroundPsnr(image, clean, set, 255.0)));
    image.rowTable[20][24] = 110.0;  // 4 px from the target: counted
    const double outside = 41.0 * 41.0 - 49.0 - 7.0 * 11.0;
    EXPECT_NEAR(backgroundPsnr(image, clean, set, 255.0),
                10.0 * std::log10(255.0 * 255.0 / (100.0 / outside)), 1e-9);
}

using StructuresFile = ToolTest;

TEST_F(StructuresFile, BadRecordsNameTheFileAndLine) {
    struct Case {
        std::string text;
        std::string message;  // after "Error: <path> "
    };
    const Case cases[] = {
        {"target\t0\t1\t1\t10\t5\t6\tland\n", "line 1: the first record must be size!"},
        {"size\t10\t10\nsize\t10\t10\n", "line 2: size is given twice!"},
        {"# c\nsize\t10\n", "line 2: size needs 2 tab-separated fields, not 1!"},
        {"size\t10\t10\ntarget\t0\t10\t1\t10\t5\t6\tland\n",
         "line 2: pixel 10,1 lies outside the 10 x 10 scene!"},
        {"size\t10\t10\ntarget\t0\t1\t1\t10\t5\t6\tair\n",
         "line 2: target needs id, row, col, a positive peak, background, strength and land or "
         "sea!"},
        {"size\t10\t10\nline-pixel\t3\t1\t1\n", "line 2: line 3 is not declared before!"},
        {"size\t10\t10\nedge\t1\t1\t1\t1\t3\n", "line 2: edge normal is not a unit vector!"},
        {"size\t10\t10\nflat\tf\t0\t0\t11\t4\t5\n",
         "line 2: flat f is empty or reaches outside the scene!"},
        {"size\t10\t10\nships\t1\n", "line 2: unknown record \"ships\"!"},
        {"# nothing\n", "holds no size record (not a structures file)!"},
    };
    for (const Case& c : cases) {
        const std::string file = path("s.txt");
        std::ofstream(file) << c.text;
        StructureSet set;
        std::string error;
        EXPECT_FALSE(readStructures(file, &set, &error));
        EXPECT_EQ(error, "Error: " + file + " " + c.message);
    }
    StructureSet set;
    std::string error;
    EXPECT_FALSE(readStructures(path("missing.txt"), &set, &error));
    EXPECT_EQ(error,
              "Error: " + path("missing.txt") + " can not be opened (No such file or directory)!");
}

// despeckle-eval: the structure measures need the clean scene and a listing
// of the images' size; with both, the JSON carries them.
TEST_F(StructuresFile, DespeckleEvalReportsTheStructures) {
    ASSERT_EQ(run("make-scene",
                  {"--rows", "96", "--cols", "96", "--looks", "2", "--radar", "sea", "--out",
                   path("n.bmp"), "--clean", path("c.bmp"), "--structures", path("s.txt")})
                  .status,
              0);
    ASSERT_EQ(run("make-scene", {"--rows", "64", "--cols", "96", "--looks", "2", "--radar", "sea",
                                 "--structures", path("small.txt")})
                  .status,
              0);
    const std::vector<std::string> images = {"--input", path("n.bmp"), "--filtered", path("n.bmp")};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = images;
        args.insert(args.end(), extra.begin(), extra.end());
        return run("despeckle-eval", args);
    };
    ToolResult r = with({"--structures", path("s.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: --structures needs --reference (the clean scene)!\n");
    r = with({"--structures", path("small.txt"), "--reference", path("c.bmp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + path("small.txt") + " describes a 64 x 96 scene but " +
                         path("n.bmp") + " is 96 x 96 pixels!\n");
    r = with({"--structures", path("s.txt"), "--reference", path("c.bmp"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"structures\": {\"input\": {\"psnr_background_db\": "),
              std::string::npos);
    EXPECT_NE(r.out.find("\"targets\": [{\"id\": 0"), std::string::npos);
    EXPECT_NE(r.out.find("\"halo\": {\"near\": 1, \"away\": 1, \"ratio\": 1"), std::string::npos);
    r = with({"--structures", path("s.txt"), "--reference", path("c.bmp")});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("halo ratio                       1.0000         1.0000"),
              std::string::npos)
        << r.out;
}

}  // namespace
