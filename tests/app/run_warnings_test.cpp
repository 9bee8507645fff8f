// The named form's warnings before a quietly wrong setting, and the command
// line's small helps, as the built tool gives them:
//   - --looks L on correlated speckle, --looks auto on dB data: one
//     "Warning:" line on standard error, the result the bits of the same run
//     with --quiet-warnings, the --json object's "warnings" list (always
//     there, empty when nothing is wrong);
//   - a negative intensity's line names dB data in the named form only;
//   - --verbose prints the setting, band, estimate and strips on standard
//     error, not the classic banners;
//   - a lone input without --looks, -l, "did you mean": the named form's
//     lines, the classic form's lines as they were; bad values of the new
//     options: one line, status 1.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/tool_runner.h"
#include "tools/scene/correlated_speckle.h"
#include "tools/scene/synthetic_scene.h"

namespace {

using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;
using Pixels = std::vector<std::vector<std::uint8_t>>;

// make-scene's scene with white speckle of `looks`, or with correlated
// speckle (oversampling 1.6, Hamming weight: lag-1 correlation about 0.6).
Pixels scenePixels(int rows, int cols, double looks, bool correlated) {
    const despeckle_tools::SyntheticScene scene(rows, cols);
    Pixels p(static_cast<std::size_t>(rows), std::vector<std::uint8_t>(cols));
    std::vector<double> factors(static_cast<std::size_t>(rows) * cols);
    if (correlated)
        despeckle_tools::CorrelatedSpeckle(cols, 7, looks, {1.6, 0.54})
            .rows(0, rows, factors.data(), 2);
    for (int r = 0; r < rows; ++r) {
        if (correlated)
            scene.noisyRowFrom(r, factors.data() + static_cast<std::size_t>(r) * cols, p[r].data());
        else
            scene.noisyRow(r, 7, looks, p[r].data());
    }
    return p;
}

// The pixels as a text matrix, each through `transform`.
template <typename Transform>
std::string textMatrix(const Pixels& p, Transform transform) {
    std::string text = std::to_string(p.size()) + " " + std::to_string(p[0].size()) + "\n";
    for (const auto& row : p) {
        for (const std::uint8_t v : row) text += std::to_string(transform(v)) + " ";
        text += "\n";
    }
    return text;
}

ToolRun runIn(const ScratchDir& dir, const std::vector<std::string>& args) {
    return runTool(args, dir.path(), {});
}

std::vector<std::string> warningLines(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(err))
        if (line.rfind("Warning: ", 0) == 0) lines.push_back(line);
    return lines;
}

// --- the warnings ------------------------------------------------------------

struct WarningCase {
    const char* label;
    const char* input;                // the file the case writes
    std::vector<std::string> option;  // the setting
    const char* warned;               // a piece of the one warning line, "" for none
};

class Warnings : public testing::TestWithParam<WarningCase> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        const Pixels correlated = scenePixels(320, 320, 4.4, true);
        const Pixels white = scenePixels(320, 320, 4.0, false);
        writeFile(dir_->path() / "correlated.bmp", makeGreyBmp(correlated));
        writeFile(dir_->path() / "correlated.bin",
                  textMatrix(correlated, [](std::uint8_t v) { return v / 4.0; }));
        writeFile(dir_->path() / "white.bmp", makeGreyBmp(white));
        // 20 log10 of the amplitudes: positive dB values, which pass the
        // negative-amplitude check.
        writeFile(dir_->path() / "decibels.bin",
                  textMatrix(white, [](std::uint8_t v) { return 20.0 * std::log10(1.0 + v); }));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static ScratchDir* dir_;
};

ScratchDir* Warnings::dir_ = nullptr;

// Each case: the warning (or none) on standard error and in the JSON list,
// nothing on standard error with --quiet-warnings, and the same bits.
TEST_P(Warnings, WarnOnStandardErrorAndInTheJsonWithoutChangingTheResult) {
    const WarningCase& c = GetParam();
    const std::string input = c.input;
    const bool text = input.size() > 4 && input.substr(input.size() - 4) == ".bin";
    auto args = [&](std::vector<std::string> more, const std::string& out) {
        std::vector<std::string> a = c.option;
        a.insert(a.end(), more.begin(), more.end());
        if (text) a.push_back("--text");
        a.insert(a.end(), {input, "-o", out});
        return a;
    };
    const ToolRun warned = runIn(*dir_, args({"--json"}, "warned.bmp"));
    ASSERT_EQ(warned.status, 0) << warned.err;
    const ToolRun quiet = runIn(*dir_, args({"--quiet-warnings"}, "quiet.bmp"));
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    const std::string result = readFile(dir_->path() / "warned.bmp");
    ASSERT_FALSE(result.empty());
    EXPECT_TRUE(result == readFile(dir_->path() / "quiet.bmp"));

    const std::vector<std::string> lines = warningLines(warned.err);
    if (std::string(c.warned).empty()) {
        EXPECT_TRUE(lines.empty()) << warned.err;
        EXPECT_NE(warned.out.find("\"warnings\": []"), std::string::npos) << warned.out;
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << warned.err;
    EXPECT_EQ(lines[0].rfind("Warning: " + input + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.warned), std::string::npos) << lines[0];
    // The object lists the same line, as a JSON string.
    EXPECT_NE(warned.out.find("\"warnings\": [\"" + lines[0] + "\"]"), std::string::npos)
        << warned.out;
    // --json and --quiet-warnings: the list stays, standard error is quiet.
    const ToolRun both = runIn(*dir_, args({"--json", "--quiet-warnings"}, "both.bmp"));
    ASSERT_EQ(both.status, 0);
    EXPECT_EQ(both.err, "");
    EXPECT_NE(both.out.find("\"warnings\": [\"" + lines[0] + "\"]"), std::string::npos) << both.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Warnings,
    testing::Values(
        WarningCase{"streamed correlated speckle, --looks 4",
                    "correlated.bmp",
                    {"--looks", "4"},
                    "looks correlated (lag-1 correlation 0."},
        WarningCase{"in-memory correlated speckle, --looks 4",
                    "correlated.bin",
                    {"--looks", "4"},
                    "give --speckle-correlation 0."},
        WarningCase{"a given correlation answers it",
                    "correlated.bmp",
                    {"--looks", "4", "--speckle-correlation", "0.6"},
                    ""},
        WarningCase{
            "--looks auto on correlated speckle", "correlated.bmp", {"--looks", "auto"}, ""},
        WarningCase{"white speckle of the given looks", "white.bmp", {"--looks", "4"}, ""},
        WarningCase{
            "looks far from the estimate", "white.bmp", {"--looks", "16"}, "far from --looks 16"},
        WarningCase{"--looks auto on dB data",
                    "decibels.bin",
                    {"--looks", "auto"},
                    "data in dB must be turned into linear amplitude or intensity first"}),
    [](const testing::TestParamInfo<WarningCase>& info) {
        std::string name;
        for (const char ch : std::string(info.param.label))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// --- the negative intensity's line ------------------------------------------

TEST(NegativeIntensity, TheNamedFormNamesDbDataTheClassicFormKeepsItsLine) {
    ScratchDir dir;
    // Every pixel of one grey level is a negative intensity.
    const Pixels p = scenePixels(24, 20, 3.0, false);
    const std::uint8_t negative = p[3][4];
    writeFile(dir.path() / "neg.bin",
              textMatrix(p, [negative](std::uint8_t v) { return v == negative ? -0.5 : v + 0.0; }));
    const ToolRun named =
        runIn(dir, {"--looks", "4", "--input", "intensity", "--text", "neg.bin", "-o", "o.bmp"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "");
    ASSERT_EQ(splitLines(named.err).size(), 1u) << named.err;
    EXPECT_EQ(named.err.rfind("Error: neg.bin holds a negative intensity (-0.500000) at row ", 0),
              0u)
        << named.err;
    EXPECT_NE(named.err.find(", which is no intensity: data in dB must be turned into linear "
                             "amplitude or intensity first!\n"),
              std::string::npos)
        << named.err;
    const ToolRun classic =
        runIn(dir, {"--input", "intensity", "neg", "1", "0.5", "0.5", "0.5", "5", "3", "0"});
    EXPECT_EQ(classic.status, 1);
    const std::vector<std::string> lines = splitLines(classic.out);
    ASSERT_FALSE(lines.empty()) << classic.out;
    EXPECT_EQ(lines.back().find("dB"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(", which is no intensity!"), std::string::npos) << lines.back();
}

// --- --verbose ----------------------------------------------------------------

TEST(Verbose, PrintsTheSettingTheBandTheEstimateAndTheStripsOnStandardError) {
    ScratchDir dir;
    const Pixels p = scenePixels(128, 128, 4.0, false);
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(p));
    writeFile(dir.path() / "scene.bin", textMatrix(p, [](std::uint8_t v) { return v + 0.0; }));
    struct Case {
        std::vector<std::string> args;
        bool strips;  // a streamed run
    };
    const Case cases[] = {
        {{"--looks", "4", "--verbose", "scene.bmp", "-o", "a.bmp"}, true},
        {{"--looks", "auto", "--verbose", "scene.bmp", "-o", "b.bmp"}, true},
        {{"--looks", "4", "--verbose", "--text", "scene.bin", "-o", "c.bmp"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolRun run = runIn(dir, c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");  // standard output keeps only a --json object
        EXPECT_EQ(run.err.find("Stage: "), std::string::npos) << run.err;
        const std::size_t speckle = run.err.find("Speckle: ");
        const std::size_t setting = run.err.find("Setting: ENL ");
        ASSERT_NE(speckle, std::string::npos) << run.err;
        ASSERT_NE(setting, std::string::npos) << run.err;
        EXPECT_LT(speckle, setting);
        for (const char* part : {", K ", ", passes ", ", false alarm ", ", aggregate "})
            EXPECT_NE(run.err.find(part, setting), std::string::npos) << part;
        EXPECT_EQ(run.err.find("Strips: ") != std::string::npos, c.strips) << run.err;
    }
}

// --- the command line -----------------------------------------------------------

TEST(CommandLineHelps, NamedUsageShortLooksAndSuggestions) {
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scenePixels(160, 160, 4.0, false)));
    writeFile(dir.path() / "notes", "x");
    const std::string named = std::string(kNamedUsageLine) + "\n";
    const std::string classic = std::string(kUsageLine) + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<std::string> seven = {"scene.bmp", "1", "0.5", "0.5", "0.5", "5", "3"};
    std::vector<std::string> classicTypo = seven;
    classicTypo.insert(classicTypo.end(), {"1", "--theads", "2"});
    const Case cases[] = {
        // A lone input without --looks: the named form's line.
        {{"scene.bmp"}, 1, "", named},
        {{"notes"}, 1, "", named},        // an existing file
        {{"missing.tif"}, 1, "", named},  // a raster's ending
        {{"--threads", "2", "missing.TIFF"}, 1, "", named},
        // The classic form's counts keep its line on standard output.
        {{"missing"}, 1, classic, ""},
        {{"--quiet", "scene.bmp"}, 1, "", classic},
        {{}, 1, classic, ""},
        {seven, 1, classic, ""},
        // -l is --looks.
        {{"-l", "4", "scene.bmp", "-o", "a.bmp"}, 0, "", ""},
        {{"-l", "auto", "scene.bmp", "-o", "b.bmp"}, 0, "", ""},
        {{"-l"}, 1, "", "Error: option --looks needs a value L!\n"},
        {{"-l", "0", "scene.bmp"},
         1,
         "",
         "Error: --looks must be a positive decimal number or auto!\n"},
        {{"--", "-l", "4"}, 1, classic, ""},  // after "--" a positional
        // Did you mean: named-form options, or any in the named form.
        {{"--loks", "4", "scene.bmp"},
         1,
         "",
         "Error: unknown option --loks (did you mean --looks?)!\n"},
        {{"--looks=4", "--theads", "2", "scene.bmp"},
         1,
         "",
         "Error: unknown option --theads (did you mean --threads?)!\n"},
        {{"-l", "4", "--verbos", "scene.bmp"},
         1,
         "",
         "Error: unknown option --verbos (did you mean --verbose?)!\n"},
        {{"--quiet-warning", "scene.bmp"},
         1,
         "",
         "Error: unknown option --quiet-warning (did you mean --quiet-warnings?)!\n"},
        // The classic form's own options mistyped: its line as it was.
        {classicTypo, 1, "Error: unknown option --theads!\n", ""},
        {{"--looks", "4", "--x", "scene.bmp"}, 1, "", "Error: unknown option --x!\n"},
        {{"--looks", "4", "--colour", "scene.bmp"}, 1, "", "Error: unknown option --colour!\n"},
        // --quiet-warnings: a flag of the named form.
        {{"--looks", "4", "--quiet-warnings=yes", "scene.bmp"},
         1,
         "",
         "Error: option --quiet-warnings takes no value!\n"},
        {{"--quiet-warnings", "scene.bmp", "1", "0.5", "0.5", "0.5", "5", "3", "1"},
         1,
         "",
         "Error: --quiet-warnings needs --looks (the named form)!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolRun run = runIn(dir, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // -l 4 gives the bits of --looks 4.
    ASSERT_EQ(runIn(dir, {"--looks", "4", "scene.bmp", "-o", "c.bmp"}).status, 0);
    EXPECT_TRUE(readFile(dir.path() / "a.bmp") == readFile(dir.path() / "c.bmp"));
}

TEST(CommandLineHelps, HelpBeginsWithTheNamedUsageAndKeepsTheClassicLine) {
    const std::string help = helpText();
    EXPECT_EQ(help.rfind("Usage:\n  despeckle --looks L|auto [options] INPUT -o OUTPUT\n", 0), 0u)
        << help.substr(0, 200);
    EXPECT_NE(help.find(kUsageLine), std::string::npos);
    // The GRD example estimates its looks and masks its border.
    EXPECT_EQ(help.find("--looks 1 --input intensity --band 2"), std::string::npos);
    EXPECT_NE(help.find("--looks auto --nodata 0 --input intensity --band 2"), std::string::npos);
}

}  // namespace
