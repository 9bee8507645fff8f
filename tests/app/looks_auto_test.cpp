// --looks auto and --speckle-correlation on BMP inputs (no GDAL needed):
//   - the estimate picks the preset row as --looks with the estimate would,
//     so on white speckle of known L whose estimate stays in L's row the
//     result is the bytes of --looks L;
//   - --json, --verbose report the estimate, a given correlation is kept;
//   - the correlation rule: below kWhiteBelow the white row to the byte, at
//     kCorrelatedRho and beyond the row with its whole shift, in between in
//     proportion;
//   - the failures: one line on standard error, status 1, nothing written;
//     among them images whose estimate no speckle gives (a checkerboard's
//     negative looks, a smooth texture's correlation above 1);
//   - with GDAL: values whose squares or sums overflow a double are
//     estimated as the same image at an ordinary scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "filter/presets.h"
#include "filter/speckle_fixtures.h"
#include "tools/scene/correlated_speckle.h"
#include "tools/scene/speckle.h"
#include "tools/scene/synthetic_scene.h"
#ifdef DESPECKLE_GDAL_LIBRARY
#include "imageio/gdal_test_files.h"
#endif

namespace {

namespace fs = std::filesystem;
using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;
using Pixels = std::vector<std::vector<std::uint8_t>>;

// make-scene's scene of rows x cols with white speckle of `looks`, or with
// correlated speckle (Hamming weight at oversampling 1.25) when `correlated`.
Pixels scenePixels(int rows, int cols, double looks, bool correlated = false) {
    const despeckle_tools::SyntheticScene scene(rows, cols);
    Pixels p(static_cast<std::size_t>(rows), std::vector<std::uint8_t>(cols));
    std::vector<double> factors(static_cast<std::size_t>(rows) * cols);
    if (correlated)
        despeckle_tools::CorrelatedSpeckle(cols, 5, looks, {1.25, 0.54})
            .rows(0, rows, factors.data(), 2);
    for (int r = 0; r < rows; ++r) {
        if (correlated)
            scene.noisyRowFrom(r, factors.data() + static_cast<std::size_t>(r) * cols, p[r].data());
        else
            scene.noisyRow(r, 5, looks, p[r].data());
    }
    return p;
}

ToolRun runIn(const ScratchDir& dir, const std::vector<std::string>& args) {
    return runTool(args, dir.path(), {});
}

// The number after "name": in a JSON line.
double jsonNumber(const std::string& json, const std::string& name) {
    const std::regex pattern("\"" + name + "\": (-?[0-9.eE+-]+)");
    std::smatch m;
    if (!std::regex_search(json, m, pattern)) {
        ADD_FAILURE() << name << " missing from " << json;
        return 0.0;
    }
    return std::strtod(m[1].str().c_str(), nullptr);
}

struct RowCase {
    double looks;  // of the simulated speckle, well inside its nearest row's range
};

class LooksAutoOnWhiteSpeckle : public testing::TestWithParam<RowCase> {};

// The estimate takes the row nearest to it on a log scale, so the result is
// the bytes of --looks with that row's L; between rows (5.2) that is not
// the row --looks 5.2 takes (the row below).
TEST_P(LooksAutoOnWhiteSpeckle, GivesTheBytesOfTheNearestRowsLooks) {
    const double looks = GetParam().looks;
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(384, 448, looks)));
    const ToolRun automatic =
        runIn(dir, {"--looks", "auto", "--json", "scene.bmp", "-o", "auto.bmp"});
    ASSERT_EQ(automatic.status, 0) << automatic.err;
    EXPECT_EQ(automatic.err, "");
    const double estimated = jsonNumber(automatic.out, "looks");
    EXPECT_NEAR(estimated / looks, 1.0, 0.10);
    EXPECT_NE(automatic.out.find("\"looks_estimated\": true"), std::string::npos);
    const double row = presetNearest(looks).looks;
    ASSERT_EQ(presetNearest(estimated).looks, row)
        << "the estimate " << estimated << " left the row nearest to " << looks;
    const std::string given = std::to_string(row);
    const ToolRun byHand = runIn(dir, {"--looks", given, "scene.bmp", "-o", "given.bmp"});
    ASSERT_EQ(byHand.status, 0) << byHand.err;
    const std::string a = readFile(dir.path() / "auto.bmp");
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == readFile(dir.path() / "given.bmp"));
    if (presetFor(looks).looks != row) {
        ASSERT_EQ(
            runIn(dir, {"--looks", std::to_string(looks), "scene.bmp", "-o", "below.bmp"}).status,
            0);
        EXPECT_FALSE(a == readFile(dir.path() / "below.bmp"));
    }
    // An override applies on top of the estimated row as on top of L's.
    ASSERT_EQ(runIn(dir, {"--looks", "auto", "--window", "7", "scene.bmp", "-o", "a7.bmp"}).status,
              0);
    ASSERT_EQ(runIn(dir, {"--looks", given, "--window", "7", "scene.bmp", "-o", "g7.bmp"}).status,
              0);
    EXPECT_TRUE(readFile(dir.path() / "a7.bmp") == readFile(dir.path() / "g7.bmp"));
}

INSTANTIATE_TEST_SUITE_P(PresetRows, LooksAutoOnWhiteSpeckle,
                         testing::Values(RowCase{1.15}, RowCase{3.0}, RowCase{5.3}, RowCase{6.0},
                                         RowCase{12.0}),
                         [](const testing::TestParamInfo<RowCase>& info) {
                             return "L" + std::to_string(static_cast<int>(info.param.looks * 100));
                         });

// The boundaries of the nearest row: sqrt(L1 L2) goes to the larger row.
TEST(PresetNearest, SplitsNeighbouringRowsAtTheirGeometricMean) {
    const std::span<const LooksPreset> rows = looksPresets();
    EXPECT_EQ(presetNearest(0.3).looks, rows.front().looks);
    EXPECT_EQ(presetNearest(100.0).looks, rows.back().looks);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        const double boundary = std::sqrt(rows[k - 1].looks * rows[k].looks);
        EXPECT_EQ(presetNearest(rows[k].looks).looks, rows[k].looks);
        EXPECT_EQ(presetNearest(std::nextafter(boundary, 0.0)).looks, rows[k - 1].looks);
        EXPECT_EQ(presetNearest(std::nextafter(boundary, 100.0)).looks, rows[k].looks);
    }
}

TEST(LooksAuto, ReportsTheEstimatedCorrelationAndKeepsAGivenOne) {
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(384, 384, 4.0, true)));
    const ToolRun estimated = runIn(dir, {"--looks", "auto", "--json", "scene.bmp", "-o", "a.bmp"});
    ASSERT_EQ(estimated.status, 0) << estimated.err;
    EXPECT_NEAR(jsonNumber(estimated.out, "speckle_correlation"), 0.55, 0.05);
    EXPECT_NEAR(jsonNumber(estimated.out, "row_lag1"), 0.55, 0.05);
    EXPECT_NEAR(jsonNumber(estimated.out, "col_lag1"), 0.55, 0.05);
    EXPECT_EQ(jsonNumber(estimated.out, "block_side"), 32.0);

    const ToolRun given = runIn(dir, {"--looks", "auto", "--speckle-correlation", "0.3", "--json",
                                      "scene.bmp", "-o", "b.bmp"});
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(jsonNumber(given.out, "speckle_correlation"), 0.3);
    EXPECT_NEAR(jsonNumber(given.out, "row_lag1"), 0.55, 0.05);  // still measured

    // --looks L with a correlation records it and estimates nothing.
    const ToolRun byHand = runIn(
        dir, {"--looks", "4", "--speckle-correlation", "0", "--json", "scene.bmp", "-o", "c.bmp"});
    ASSERT_EQ(byHand.status, 0) << byHand.err;
    EXPECT_EQ(jsonNumber(byHand.out, "speckle_correlation"), 0.0);
    EXPECT_EQ(byHand.out.find("speckle_estimate"), std::string::npos);
    EXPECT_EQ(byHand.out.find("looks_estimated"), std::string::npos);
    // The correlation is recorded only: the result is that of --looks 4.
    ASSERT_EQ(runIn(dir, {"--looks", "4", "scene.bmp", "-o", "d.bmp"}).status, 0);
    EXPECT_TRUE(readFile(dir.path() / "c.bmp") == readFile(dir.path() / "d.bmp"));
}

// The named form's --verbose lines go to standard error (standard output
// keeps only a --json object): the estimate before the setting it chose.
TEST(LooksAuto, VerbosePrintsTheEstimateBeforeTheSetting) {
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(256, 256, 2.0)));
    const ToolRun run = runIn(dir, {"--looks", "auto", "--verbose", "scene.bmp", "-o", "a.bmp"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t speckle = run.err.find("Speckle: ");
    ASSERT_NE(speckle, std::string::npos) << run.err;
    EXPECT_LT(speckle, run.err.find("Setting: "));
    EXPECT_NE(run.err.find(" x "), std::string::npos);  // the blocks' size
}

// The parameters a --json run reports.
struct Reported {
    float enl, threshold, h, kernelRadius;
    int window, patch;
};

Reported reported(const std::string& json) {
    return {static_cast<float>(jsonNumber(json, "enl")),
            static_cast<float>(jsonNumber(json, "threshold")),
            static_cast<float>(jsonNumber(json, "bandwidth")),
            static_cast<float>(jsonNumber(json, "kernel_radius")),
            static_cast<int>(jsonNumber(json, "window")),
            static_cast<int>(jsonNumber(json, "patch"))};
}

// The white row `white` under `shift`, as the rule's header states it.
Reported shifted(const FilterParameters& white, const CorrelatedShift& shift, bool fast) {
    auto grown = [fast](int side, double growth) {
        return fast ? side : side + 2 * static_cast<int>(std::floor(growth / 2 + 0.5));
    };
    return {static_cast<float>(white.enl * shift.enlFactor),
            static_cast<float>(white.threshold + shift.thresholdShift),
            static_cast<float>(white.h * shift.hFactor),
            // The directional windows keep a half size of at least 1.
            static_cast<float>(std::max(white.kernelRadius * shift.kernelFactor, 1.0 / 12.0)),
            grown(white.windowSize, shift.windowGrowth), grown(white.patchSize, shift.patchGrowth)};
}

// Exactly at the white row and the measured shifts; between them within a
// few units in the last place (the correlation is read in single precision,
// so 0.4 is not quite halfway).
void expectSame(const Reported& got, const Reported& want, bool exact = true) {
    if (exact) {
        EXPECT_EQ(got.enl, want.enl);
        EXPECT_EQ(got.threshold, want.threshold);
        EXPECT_EQ(got.h, want.h);
        EXPECT_EQ(got.kernelRadius, want.kernelRadius);
    } else {
        EXPECT_NEAR(got.enl, want.enl, 1e-5 * want.enl);
        EXPECT_NEAR(got.threshold, want.threshold, 1e-5);
        EXPECT_NEAR(got.h, want.h, 1e-5 * want.h);
        EXPECT_NEAR(got.kernelRadius, want.kernelRadius, 1e-5 * want.kernelRadius);
    }
    EXPECT_EQ(got.window, want.window);
    EXPECT_EQ(got.patch, want.patch);
}

struct CorrelationCase {
    const char* what;
    const char* looks;
    const char* rho;
    bool fast;
    // Which shift the rule must apply: none (the white row), a measured one
    // (by index), or halfway between the white row and the first one or
    // between the two measured ones.
    enum { kWhite, kMeasured, kHalfToFirst, kHalfBetween } kind;
    int index = 0;
};

TEST(CorrelationRule, InterpolatesTheMeasuredShiftsAndLeavesWhiteSpeckleAlone) {
    using C = CorrelationCase;
    const std::vector<CorrelationCase> cases = {
        {"white, one look", "1", "0", false, C::kWhite},
        {"an estimate's noise, one look", "1", "0.09", false, C::kWhite},
        {"white, four looks, faster row", "4", "0", true, C::kWhite},
        {"0.25, one look", "1", "0.25", false, C::kMeasured, 0},
        {"0.55, one look", "1", "0.55", false, C::kMeasured, 1},
        {"0.55, 2.5 looks", "2.5", "0.55", false, C::kMeasured, 1},
        {"0.25, four looks", "4", "0.25", false, C::kMeasured, 0},
        {"0.55, four looks", "4", "0.55", false, C::kMeasured, 1},
        {"0.55, four looks, faster row", "4", "0.55", true, C::kMeasured, 1},
        {"beyond 0.55", "8", "0.9", false, C::kMeasured, 1},
        {"0.25, twelve looks", "12", "0.25", false, C::kMeasured, 0},
        {"0.55, sixteen looks", "16", "0.55", false, C::kMeasured, 1},
        {"0.125, one look", "1", "0.125", false, C::kHalfToFirst},
        {"0.4, one look", "1", "0.4", false, C::kHalfBetween},
        {"0.4, four looks", "4", "0.4", false, C::kHalfBetween},
    };
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(96, 96, 4.0, true)));
    for (const CorrelationCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--looks", c.looks,  "--speckle-correlation",
                                         c.rho,     "--json", "scene.bmp",
                                         "-o",      "r.bmp"};
        if (c.fast) args.insert(args.begin(), "--fast");
        const ToolRun run = runIn(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        const Reported got = reported(run.out);
        const double looks = std::strtod(c.looks, nullptr);
        const FilterParameters white = presetParameters(presetFor(looks), c.fast);
        const std::span<const CorrelatedShift> shifts = correlatedShiftsFor(looks);
        ASSERT_EQ(shifts.size(), 2u);
        const CorrelatedShift none{0.0};
        // Halfway between two measured correlations every shift is the mean
        // of theirs but the ENL factor, which steps there to the larger
        // correlation's.
        auto half = [](const CorrelatedShift& a, const CorrelatedShift& b) {
            return CorrelatedShift{(a.rho + b.rho) / 2,
                                   b.enlFactor,
                                   (a.thresholdShift + b.thresholdShift) / 2,
                                   (a.hFactor + b.hFactor) / 2,
                                   (a.kernelFactor + b.kernelFactor) / 2,
                                   (a.windowGrowth + b.windowGrowth) / 2,
                                   (a.patchGrowth + b.patchGrowth) / 2};
        };
        switch (c.kind) {
            case C::kWhite: {
                expectSame(got, shifted(white, none, c.fast));
                std::vector<std::string> plain = {"--looks", c.looks, "scene.bmp", "-o", "w.bmp"};
                if (c.fast) plain.insert(plain.begin(), "--fast");
                ASSERT_EQ(runIn(dir, plain).status, 0);
                EXPECT_TRUE(readFile(dir.path() / "r.bmp") == readFile(dir.path() / "w.bmp"));
                break;
            }
            case C::kMeasured:
                expectSame(got, shifted(white, shifts[c.index], c.fast));
                break;
            case C::kHalfToFirst:
                expectSame(got, shifted(white, half(none, shifts[0]), c.fast), false);
                break;
            case C::kHalfBetween:
                expectSame(got, shifted(white, half(shifts[0], shifts[1]), c.fast), false);
                break;
        }
        if (c.kind != C::kWhite) {
            // Every measured shift smooths more than the white row: a wider
            // window or bandwidth.
            EXPECT_TRUE(got.window > white.windowSize || got.h > white.h);
            EXPECT_EQ(got.window % 2, 1);
            EXPECT_EQ(got.patch % 2, 1);
        }
    }
}

TEST(CorrelationRule, LooksAutoOnCorrelatedSpeckleTakesTheEstimatedCorrelation) {
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(384, 384, 4.0, true)));
    const ToolRun automatic = runIn(dir, {"--looks", "auto", "--json", "scene.bmp", "-o", "a.bmp"});
    ASSERT_EQ(automatic.status, 0) << automatic.err;
    const double looks = jsonNumber(automatic.out, "looks");
    const double rho = jsonNumber(automatic.out, "speckle_correlation");
    ASSERT_GE(rho, kWhiteBelow);
    const FilterParameters white = presetParameters(presetNearest(looks), false);
    EXPECT_GT(reported(automatic.out).h, white.h);
    // Given the correlation 0, the estimated row is taken as it is.
    const ToolRun asWhite = runIn(dir, {"--looks", "auto", "--speckle-correlation", "0", "--json",
                                        "scene.bmp", "-o", "w.bmp"});
    ASSERT_EQ(asWhite.status, 0) << asWhite.err;
    EXPECT_EQ(reported(asWhite.out).h, white.h);
    EXPECT_EQ(reported(asWhite.out).window, white.windowSize);
    EXPECT_FALSE(readFile(dir.path() / "a.bmp") == readFile(dir.path() / "w.bmp"));
}

struct FailureCase {
    const char* what;
    std::vector<std::string> args;
    const char* line;  // the whole error line
};

TEST(LooksAuto, FailuresPrintOneLineAndWriteNothing) {
    const std::vector<FailureCase> cases = {
        {"a constant image",
         {"--looks", "auto", "flat.bmp", "-o", "out.bmp"},
         "Error: flat.bmp has too few homogeneous areas to estimate its number of looks (0 "
         "blocks of 32 x 32 pixels, at least 16 needed): give --looks L!"},
        {"an image smaller than 16 blocks of 8",
         {"--looks", "auto", "small.bmp"},
         "Error: small.bmp has too few homogeneous areas to estimate its number of looks (9 "
         "blocks of 8 x 8 pixels, at least 16 needed): give --looks L!"},
        {"a correlation of 1",
         {"--looks", "auto", "--speckle-correlation", "1", "flat.bmp"},
         "Error: --speckle-correlation must be a decimal number from 0 (white speckle) up to, "
         "not including, 1!"},
        {"a negative correlation",
         {"--looks", "2", "--speckle-correlation=-0.1", "flat.bmp"},
         "Error: --speckle-correlation must be a decimal number from 0 (white speckle) up to, "
         "not including, 1!"},
        {"a correlation in the classic form",
         {"--speckle-correlation", "0.2", "flat.bmp", "1", "0.4", "1", "1", "9", "5", "1"},
         "Error: --speckle-correlation needs --looks (the named form)!"},
        {"another word for auto",
         {"--looks", "Auto", "flat.bmp"},
         "Error: --looks must be a positive decimal number or auto!"},
        {"a bad override with auto",
         {"--looks", "auto", "--window", "4", "flat.bmp"},
         "Error: --window must be an odd integer of at least 1!"},
        {"a checkerboard's negative looks",
         {"--looks", "auto", "checker.bmp", "-o", "out.bmp"},
         "Error: checker.bmp shows no speckle to estimate its number of looks from (its 256 "
         "most homogeneous blocks of 16 x 16 pixels give -0.725 looks, not a positive number): "
         "give --looks L!"},
        {"a smooth texture's correlation above 1, into the run directory",
         {"--looks", "auto", "smooth.bmp"},
         "Error: smooth.bmp shows no speckle to estimate its number of looks from (its 63 most "
         "homogeneous blocks of 32 x 32 pixels give a lag-1 correlation of 1.51, not one from 0 "
         "up to, not including, 1): give --looks L!"},
        {"the same with a correlation given: the estimate's looks rest on its own",
         {"--looks", "auto", "--speckle-correlation", "0.3", "--json", "smooth.bmp", "-o",
          "out.tif"},
         "Error: smooth.bmp shows no speckle to estimate its number of looks from (its 63 most "
         "homogeneous blocks of 32 x 32 pixels give a lag-1 correlation of 1.51, not one from 0 "
         "up to, not including, 1): give --looks L!"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        writeFile(dir.path() / "flat.bmp",
                  makeGreyBmp(Pixels(64, std::vector<std::uint8_t>(64, 90))));
        writeFile(dir.path() / "small.bmp", makeGreyBmp(scenePixels(24, 40, 2.0)));
        writeFile(dir.path() / "checker.bmp",
                  makeGreyBmp(speckle_fixtures::checkerboard(256, 256, 50, 200)));
        writeFile(dir.path() / "smooth.bmp",
                  makeGreyBmp(speckle_fixtures::smoothTexture(256, 256, 4)));
        const ToolRun run = runIn(dir, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string(c.line) + "\n");
        EXPECT_EQ(dir.entries(),
                  (std::vector<std::string>{"checker.bmp", "flat.bmp", "small.bmp", "smooth.bmp"}));
    }
}

#ifdef DESPECKLE_GDAL_LIBRARY
// Amplitudes whose squares, or intensities whose block sums, overflow a
// double (both ended the run with std::length_error before) give the
// estimate of the same image at an ordinary scale: scaled by a power of
// two, to the bit, so the same preset row and the result written.
TEST(LooksAuto, HugeValuesAreEstimatedAsTheSameImageAtAnOrdinaryScale) {
    struct Case {
        const char* what;
        bool intensity;
        int exponent;  // the scale 2^exponent
        double looks;
    };
    const std::vector<Case> cases = {
        {"amplitudes up to 1.8e77", false, 252, 2.0},
        {"intensities up to 1.07e154", true, 503, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        gdal_test::BandValues plain(256 * 256);
        despeckle_tools::SpeckleSampler sampler(5, c.looks);
        for (double& v : plain)
            v = c.intensity ? 90.0 * sampler.next() : std::sqrt(90.0 * sampler.next());
        gdal_test::BandValues huge = plain;
        for (double& v : huge) v = std::ldexp(v, c.exponent);
        gdal_test::createRaster((dir.path() / "plain.tif").string(),
                                gdal_test::RasterLayout{256, 256, GDT_Float64, {plain}});
        gdal_test::createRaster((dir.path() / "huge.tif").string(),
                                gdal_test::RasterLayout{256, 256, GDT_Float64, {huge}});
        auto run = [&](const std::string& input, const std::string& output) {
            std::vector<std::string> args = {"--looks", "auto", "--json", input, "-o", output};
            if (c.intensity) args.insert(args.begin(), {"--input", "intensity"});
            return runIn(dir, args);
        };
        const ToolRun want = run("plain.tif", "plain_out.tif");
        const ToolRun got = run("huge.tif", "huge_out.tif");
        ASSERT_EQ(want.status, 0) << want.err;
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_NEAR(jsonNumber(want.out, "looks"), c.looks, 0.1 * c.looks);
        for (const char* figure : {"looks", "row_lag1", "col_lag1", "texture", "window", "enl"})
            EXPECT_EQ(jsonNumber(got.out, figure), jsonNumber(want.out, figure)) << figure;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "huge_out.tif"));
    }
}
#endif

}  // namespace
