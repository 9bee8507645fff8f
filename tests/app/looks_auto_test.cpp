// --looks auto and --speckle-correlation on BMP inputs (no GDAL needed):
//   - the estimate picks the preset row as --looks with the estimate would,
//     so on white speckle of known L whose estimate stays in L's row the
//     result is the bytes of --looks L;
//   - --json, --verbose report the estimate, a given correlation is kept;
//   - the failures: one line on standard error, status 1, nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "filter/presets.h"
#include "tools/scene/correlated_speckle.h"
#include "tools/scene/synthetic_scene.h"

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
    double looks;  // of the simulated speckle, well inside its preset row
};

class LooksAutoOnWhiteSpeckle : public testing::TestWithParam<RowCase> {};

TEST_P(LooksAutoOnWhiteSpeckle, GivesTheBytesOfLooksLWhenTheEstimateIsInLsRow) {
    const double looks = GetParam().looks;
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(384, 448, looks)));
    const std::string given = std::to_string(looks);
    const ToolRun automatic =
        runIn(dir, {"--looks", "auto", "--json", "scene.bmp", "-o", "auto.bmp"});
    ASSERT_EQ(automatic.status, 0) << automatic.err;
    EXPECT_EQ(automatic.err, "");
    const double estimated = jsonNumber(automatic.out, "looks");
    EXPECT_NEAR(estimated / looks, 1.0, 0.10);
    EXPECT_NE(automatic.out.find("\"looks_estimated\": true"), std::string::npos);
    ASSERT_EQ(presetFor(estimated).looks, presetFor(looks).looks)
        << "the estimate " << estimated << " left the row of " << looks;
    const ToolRun byHand = runIn(dir, {"--looks", given, "scene.bmp", "-o", "given.bmp"});
    ASSERT_EQ(byHand.status, 0) << byHand.err;
    const std::string a = readFile(dir.path() / "auto.bmp");
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == readFile(dir.path() / "given.bmp"));
    // An override applies on top of the estimated row as on top of L's.
    ASSERT_EQ(runIn(dir, {"--looks", "auto", "--window", "7", "scene.bmp", "-o", "a7.bmp"}).status,
              0);
    ASSERT_EQ(runIn(dir, {"--looks", given, "--window", "7", "scene.bmp", "-o", "g7.bmp"}).status,
              0);
    EXPECT_TRUE(readFile(dir.path() / "a7.bmp") == readFile(dir.path() / "g7.bmp"));
}

INSTANTIATE_TEST_SUITE_P(PresetRows, LooksAutoOnWhiteSpeckle,
                         testing::Values(RowCase{1.5}, RowCase{3.0}, RowCase{6.0}, RowCase{12.0}),
                         [](const testing::TestParamInfo<RowCase>& info) {
                             return "L" + std::to_string(static_cast<int>(info.param.looks * 10));
                         });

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

TEST(LooksAuto, VerbosePrintsTheEstimateBeforeTheStages) {
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(256, 256, 2.0)));
    const ToolRun run = runIn(dir, {"--looks", "auto", "--verbose", "scene.bmp", "-o", "a.bmp"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t speckle = run.out.find("Speckle: ");
    ASSERT_NE(speckle, std::string::npos) << run.out;
    EXPECT_LT(speckle, run.out.find("Stage: parameter estimation."));
    EXPECT_NE(run.out.find(" x "), std::string::npos);  // the blocks' size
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
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        writeFile(dir.path() / "flat.bmp",
                  makeGreyBmp(Pixels(64, std::vector<std::uint8_t>(64, 90))));
        writeFile(dir.path() / "small.bmp", makeGreyBmp(scenePixels(24, 40, 2.0)));
        const ToolRun run = runIn(dir, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string(c.line) + "\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"flat.bmp", "small.bmp"}));
    }
}

}  // namespace
