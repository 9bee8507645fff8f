/*
 * Checks synthetic radar scenes both as objects and through the make-scene program. The object
 * tests build a RadarScene from a size, layout, seed and spectrum, then hold the targets, flats
 * and lines it lists against the amplitudes it returns pixel by pixel. Two of them repeat for each
 * layout; the others fix one layout and vary the spectrum, seed or size. The program tests run
 * make-scene in a fresh directory per test and compare exit status, error text and the bytes of
 * the files written.
 */
#include "tools/scene/radar_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace {

using despeckle_tools::RadarFlat;
using despeckle_tools::RadarKind;
using despeckle_tools::RadarLine;
using despeckle_tools::RadarScene;
using despeckle_tools::RadarTarget;
using despeckle_tools::SpeckleSpectrum;

// The first value is the oversampling: at 1.0 a target fills a single pixel, at 1.25 it spreads
// into its neighbours, so the tests pick the spectrum by which case they need.
const SpeckleSpectrum kWhite{1.0, 0.54};
const SpeckleSpectrum kOversampled{1.25, 0.54};

struct KindCase {
    RadarKind kind;
    bool land;  // has point targets on land
    bool sea;   // and at sea
};

class RadarKinds : public ::testing::TestWithParam<KindCase> {};

// Every target sits on its listed peak, the peak stands its strength above
// the listed background, and the strengths 6 to 30 dB all occur where the
// layout has targets.
TEST_P(RadarKinds, TargetsSitOnTheirPeaksAtTheirStrength) {
    const KindCase k = GetParam();
    const RadarScene scene(256, 256, k.kind, 3, kWhite);
    // Sets drop repeated strengths, so a layout may hold many targets of one strength and still
    // compare equal below.
    std::set<double> land, sea;
    for (const RadarTarget& t : scene.targets()) {
        EXPECT_DOUBLE_EQ(scene.amplitudeAt(t.row, t.col), t.peak);
        // Peaks and backgrounds are amplitudes, hence the factor 20: a 20 dB target stands at 10
        // times its background.
        EXPECT_NEAR(20.0 * std::log10(t.peak / t.background), t.strengthDb, 1e-9);
        // One pixel at an oversampling of 1: the neighbours are background.
        EXPECT_DOUBLE_EQ(scene.amplitudeAt(t.row, t.col + 1), t.background);
        EXPECT_DOUBLE_EQ(scene.amplitudeAt(t.row + 1, t.col - 1), t.background);
        (t.sea ? sea : land).insert(t.strengthDb);
    }
    const std::set<double> all = {6.0, 10.0, 15.0, 20.0, 30.0};
    // Equality works both ways: a missing strength fails, an unlisted one fails, and a layout
    // marked false must have no target there at all.
    EXPECT_EQ(land, k.land ? all : std::set<double>{});
    EXPECT_EQ(sea, k.sea ? all : std::set<double>{});
}

// Flat squares hold one clean amplitude; lines are brighter or darker than
// their surroundings as listed, and their pixels carry the line's amplitude.
TEST_P(RadarKinds, FlatSquaresAreFlatAndLinesStandOut) {
    const RadarScene scene(256, 256, GetParam().kind, 3, kOversampled);
    EXPECT_GE(scene.flats().size(), 3u);
    // r1 and c1 are exclusive. The comparison is exact even with the oversampled spectrum, so no
    // target's response may reach into a flat square.
    for (const RadarFlat& f : scene.flats())
        for (int r = f.r0; r < f.r1; ++r)
            for (int c = f.c0; c < f.c1; ++c) ASSERT_EQ(scene.amplitudeAt(r, c), f.amplitude);
    EXPECT_GE(scene.lines().size(), 1u);
    for (const RadarLine& l : scene.lines()) {
        EXPECT_EQ(l.bright, l.amplitude > l.surround);
        // Exactly the line's amplitude but for the faint far response of a scatterer.
        for (const auto& p : l.pixels)
            ASSERT_NEAR(scene.amplitudeAt(p.row, p.col), l.amplitude, 0.02 * l.amplitude);
    }
    EXPECT_GE(scene.edges().size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RadarKinds,
                         ::testing::Values(KindCase{RadarKind::kRural, true, false},
                                           KindCase{RadarKind::kTown, true, false},
                                           KindCase{RadarKind::kSea, true, true},
                                           KindCase{RadarKind::kMixed, true, true}));

// An oversampled product spreads a target over its neighbours with the
// speckle filter's response: the first neighbour of a 30 dB target on a row
// is far above the background, symmetric on both sides.
TEST(RadarScene, OversamplingSpreadsTheTargetsResponse) {
    const RadarScene scene(256, 256, RadarKind::kSea, 5, kOversampled);
    // Without this flag the test would pass unnoticed if the scene held no 30 dB target.
    bool checked = false;
    for (const RadarTarget& t : scene.targets()) {
        if (t.strengthDb != 30.0) continue;
        const double left = scene.amplitudeAt(t.row, t.col - 1);
        const double right = scene.amplitudeAt(t.row, t.col + 1);
        EXPECT_NEAR(left, right, 1e-9 * left);
        EXPECT_GT(left, 3.0 * t.background);
        EXPECT_LT(left, t.peak);
        // 30 dB in amplitude is 10^(30/20) = 10^1.5, about 31.6 times the background.
        EXPECT_NEAR(t.peak, t.background * std::pow(10.0, 1.5), 1e-9 * t.peak);
        checked = true;
    }
    EXPECT_TRUE(checked);
}

TEST(RadarScene, SeedChangesTheLayoutAndSizesAreFree) {
    const RadarScene a(64, 300, RadarKind::kRural, 1, kWhite);
    // Same arguments as the first scene: building it twice must give identical amplitudes.
    const RadarScene b(64, 300, RadarKind::kRural, 1, kWhite);
    const RadarScene c(64, 300, RadarKind::kRural, 2, kWhite);
    int same = 0, differ = 0;
    for (int r = 0; r < 64; ++r)
        for (int col = 0; col < 300; ++col) {
            ASSERT_EQ(a.amplitudeAt(r, col), b.amplitudeAt(r, col));
            (a.amplitudeAt(r, col) == c.amplitudeAt(r, col) ? same : differ) += 1;
        }
    // Of the 64 x 300 = 19200 pixels, at least 9601 must change with the seed.
    EXPECT_GT(differ, same);
    // A scene of six pixels must still build, and its last pixel must have a positive amplitude.
    const RadarScene tiny(3, 2, RadarKind::kMixed, 1, kOversampled);
    EXPECT_GT(tiny.amplitudeAt(2, 1), 0.0);
}

using MakeRadarScene = ToolTest;

// base is a path prefix, not a directory: path("a") gives files an.bmp, ac.bmp and as.txt. Two
// runs with different bases can therefore share the test directory.
std::vector<std::string> radarArgs(const std::string& base, const std::string& threads) {
    return {"--rows",         "80",
            "--cols",         "96",
            "--looks",        "2",
            "--radar",        "mixed",
            "--seed",         "7",
            "--oversampling", "1.25",
            "--threads",      threads,
            "--out",          base + "n.bmp",
            "--clean",        base + "c.bmp",
            "--structures",   base + "s.txt"};
}

TEST_F(MakeRadarScene, SameBytesForAnyThreadsAndAListingOfTheStructures) {
    ASSERT_EQ(run("make-scene", radarArgs(path("a"), "1")).status, 0);
    ASSERT_EQ(run("make-scene", radarArgs(path("b"), "4")).status, 0);
    for (const char* name : {"n.bmp", "c.bmp", "s.txt"}) {
        const std::string a = readFileBytes(path(std::string("a") + name));
        // readFileBytes gives an empty string for a file it can't open, so two missing files would
        // otherwise compare equal.
        ASSERT_FALSE(a.empty()) << name;
        // For s.txt this also means the listing can't mention the thread count or the output
        // names, as both differ between the runs.
        EXPECT_EQ(a, readFileBytes(path(std::string("b") + name))) << name;
    }
    const std::string listing = readFileBytes(path("as.txt"));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(listing.rfind("# radar structures: make-scene --radar mixed --rows 80 --cols 96", 0),
              0u);
    EXPECT_NE(listing.find("\nsize\t80\t96\n"), std::string::npos);
}

struct BadRadarCase {
    std::vector<std::string> args;
    std::string message;
};

TEST_F(MakeRadarScene, BadOptionsGiveOneLineAndNoFiles) {
    const BadRadarCase cases[] = {
        {{"--radar", "city"}, "Error: --radar must be rural, town, sea or mixed, not \"city\"!\n"},
        {{"--structures", "s.txt"},
         "Error: --structures needs --radar (only radar scenes list their structures)!\n"},
        {{"--radar", "sea", "--structures", "x.bmp"},
         "Error: --out and --structures name the same file x.bmp!\n"},
    };
    for (const BadRadarCase& c : cases) {
        // These options come first in every case, and the case's own are appended to them.
        std::vector<std::string> args = {"--rows",  "40", "--cols", "40",
                                         "--looks", "1",  "--out",  "x.bmp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Picks out the file names and moves them into the test directory: "x.bmp" and "s.txt"
        // have five characters and a dot, while "40", "city" and "--out" fail one of the two
        // conditions.
        for (std::string& a : args)
            if (a.size() > 4 && a.find('.') != std::string::npos) a = path(a);
        const ToolResult r = run("make-scene", args);
        EXPECT_EQ(r.status, 1);
        std::string expected = c.message;
        // Only the message about the shared name contains "x.bmp!". Replacing five characters puts
        // in the full path and keeps the exclamation mark.
        const std::size_t at = expected.find("x.bmp!");
        if (at != std::string::npos) expected.replace(at, 5, path("x.bmp"));
        EXPECT_EQ(r.err, expected);
        // The directory is shared by all cases, so a file left by one would also fail those after
        // it.
        EXPECT_FALSE(std::filesystem::exists(path("x.bmp")));
        EXPECT_FALSE(std::filesystem::exists(path("s.txt")));
    }
}

}  // namespace
