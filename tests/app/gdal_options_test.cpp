// The options of the GDAL paths and of the progress bar on the command line,
// in builds with and without GDAL.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"

namespace {

using despeckle_test::makeGreyBmp;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::ToolSetting;
using despeckle_test::writeFile;

// Runs the tool, or just its parser, with the GDAL and progress options and checks the exact error
// line, the exit status and what is left in a fresh scratch directory. The helper puts the options
// under test in front of one complete set of eight positional arguments, so a refusal comes from
// the options and not from a missing argument. Tests that depend on the build ask gdalSupported()
// first and skip themselves in the other kind.
std::vector<std::string> withOptions(std::vector<std::string> options) {
    for (const char* p : {"scene.tif", "1", "0.5", "1.5", "1", "11", "5", "0"})
        options.push_back(p);
    return options;
}

// Each bad use of an option is one line and status 1 before anything is read
// or created; these hold whether or not the build has GDAL.
TEST(GdalOptions, BadBandValuesAndBandWithoutGdal) {
    // The upper limit is the largest 32-bit signed int, so 2147483648 below is the first value too
    // large.
    const std::string badBand = "Error: --band must be an integer from 1 to 2147483647!";
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    // The value " 2" must be refused although strtol-like parsing would skip the blank, and
    // "--band=" passes an empty value. The lone "--band 2" is in range, so it gets past the number
    // check and fails for want of --gdal.
    const std::vector<Case> cases = {
        {{"--band", "0"}, badBand},
        {{"--band", "-1"}, badBand},
        {{"--band", "2147483648"}, badBand},
        {{"--band", "two"}, badBand},
        {{"--band", " 2"}, badBand},
        {{"--band="}, badBand},
        {{"--band", "2"}, "Error: --band needs --gdal!"},
        {{"--float=yes"}, "Error: option --float takes no value!"},
        {{"--progress=1"}, "Error: option --progress takes no value!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        ScratchDir dir;
        const ToolRun run = runTool(withOptions(c.options), dir.path());
        EXPECT_EQ(run.out, c.line + "\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        // scene.tif was never written here, so getting the option's line shows that the option is
        // checked before the input is opened.
        EXPECT_TRUE(dir.entries().empty());
    }
    ScratchDir dir;
    // Called without withOptions, since --band has to be the last argument; otherwise scene.tif
    // would be taken as its value.
    const ToolRun run = runTool({"scene.tif", "--band"}, dir.path());
    EXPECT_EQ(run.out, "Error: option --band needs a value N!\n");
    EXPECT_EQ(run.status, 1);
}

TEST(GdalOptions, ReachTheRunParameters) {
    if (!gdalSupported()) GTEST_SKIP() << "this build has no GDAL";
    const CommandLine all =
        parseCommandLine(withOptions({"--gdal", "--band=3", "--float", "--progress"}));
    // Stops here on a refusal, showing the parser's message, because the options mean nothing
    // unless the action is kRun.
    ASSERT_EQ(all.action, CommandLine::Action::kRun) << all.error;
    EXPECT_TRUE(all.options.gdal);
    EXPECT_EQ(all.options.band, 3);
    EXPECT_TRUE(all.options.floatOutput);
    EXPECT_TRUE(all.options.progress);
    const CommandLine none = parseCommandLine(withOptions({}));
    ASSERT_EQ(none.action, CommandLine::Action::kRun) << none.error;
    EXPECT_FALSE(none.options.gdal);
    EXPECT_EQ(none.options.band, 1);
    EXPECT_FALSE(none.options.floatOutput);
    EXPECT_FALSE(none.options.progress);
}

TEST(GdalOptions, WithoutGdalTheGdalOptionsSaySo) {
    if (gdalSupported()) GTEST_SKIP() << "this build has GDAL";
    // Each option stands alone, so --float must be refused without --gdal beside it.
    for (const char* option : {"--gdal", "--float"}) {
        SCOPED_TRACE(option);
        ScratchDir dir;
        const ToolRun run = runTool(withOptions({option}), dir.path());
        EXPECT_EQ(run.out, "Error: this build has no GDAL support!\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(dir.entries().empty());
    }
}

#ifdef DESPECKLE_GDAL_LIBRARY
// GDAL is loaded only by the runs that ask for it, and before anything is
// read: a file of GDAL's name that is no library, or a library without GDAL's
// functions, is one line and status 1 with nothing created, while a run that
// needs no GDAL does not notice either.
TEST(GdalOptions, GdalThatCannotBeLoadedIsOneLineBeforeAnyWork) {
    const std::string soname = DESPECKLE_GDAL_LIBRARY;
    // The loader searches its library directories for a bare name but opens a name with a slash
    // directly, so the planted files would never be found.
    if (soname.find('/') != std::string::npos) GTEST_SKIP() << "GDAL is loaded by its path";
    ScratchDir libraries;
    const std::filesystem::path notLibrary = libraries.path() / "not-a-library";
    const std::filesystem::path notGdal = libraries.path() / "not-gdal";
    // Both fakes must carry the same file name, hence a directory for each.
    std::filesystem::create_directory(notLibrary);
    std::filesystem::create_directory(notGdal);
    writeFile(notLibrary / soname, "no ELF file\n");
    std::filesystem::copy_file(DESPECKLE_NOT_GDAL, notGdal / soname);

    const std::string prefix = "Error: GDAL can not be loaded (";
    struct Case {
        std::filesystem::path libraries;
        std::string line;  // empty: any line with the prefix
    };
    // The loader's own reason for rejecting a text file is left open, while the missing function
    // gives a fixed line.
    const Case cases[] = {
        {notLibrary, ""},
        {notGdal, prefix + soname + " has no GDALAllRegister)!"},
    };
    for (const Case& c : cases) {
        ToolSetting setting;
        setting.libraryPath = c.libraries.string();
        for (const char* option : {"--gdal", "--float"}) {
            SCOPED_TRACE(c.libraries.filename().string() + ", " + option);
            ScratchDir dir;
            // BMP bytes under a .tif name are enough, as the run must end before the content
            // matters.
            writeFile(dir.path() / "scene.tif", makeGreyBmp({{10, 20}, {30, 40}}));
            const ToolRun run = runTool(withOptions({option}), dir.path(), setting);
            const std::vector<std::string> lines = splitLines(run.out);
            // Must be an ASSERT, as lines[0] is read next.
            ASSERT_EQ(lines.size(), 1u) << run.out;
            if (c.line.empty()) {
                // rfind with position 0 can match at the start alone, so this tests for a prefix.
                EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
                EXPECT_EQ(lines[0].substr(lines[0].size() - 2), ")!");
            } else {
                EXPECT_EQ(lines[0], c.line);
            }
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"scene.tif"});
        }
        SCOPED_TRACE(c.libraries.filename().string() + ", BMP in and out");
        ScratchDir dir;
        writeFile(dir.path() / "scene.bmp", makeGreyBmp({{10, 20}, {30, 40}}));
        // The unusable library is still in place through the same setting.
        const ToolRun run =
            runTool({"scene.bmp", "1", "0.5", "1.5", "1", "3", "3", "1"}, dir.path(), setting);
        EXPECT_EQ(run.status, 0) << run.out;
    }
}
#endif

}  // namespace
