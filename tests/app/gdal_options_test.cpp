// The options of the GDAL paths and of the progress bar on the command line,
// in builds with and without GDAL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"

namespace {

using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;

std::vector<std::string> withOptions(std::vector<std::string> options) {
    for (const char* p : {"scene.tif", "1", "0.5", "1.5", "1", "11", "5", "0"})
        options.push_back(p);
    return options;
}

// Each bad use of an option is one line and status 1 before anything is read
// or created; these hold whether or not the build has GDAL.
TEST(GdalOptions, BadBandValuesAndBandWithoutGdal) {
    const std::string badBand = "Error: --band must be an integer from 1 to 2147483647!";
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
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
        EXPECT_TRUE(dir.entries().empty());
    }
    ScratchDir dir;
    const ToolRun run = runTool({"scene.tif", "--band"}, dir.path());
    EXPECT_EQ(run.out, "Error: option --band needs a value N!\n");
    EXPECT_EQ(run.status, 1);
}

TEST(GdalOptions, ReachTheRunParameters) {
    if (!gdalSupported()) GTEST_SKIP() << "this build has no GDAL";
    const CommandLine all =
        parseCommandLine(withOptions({"--gdal", "--band=3", "--float", "--progress"}));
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
    for (const char* option : {"--gdal", "--float"}) {
        SCOPED_TRACE(option);
        ScratchDir dir;
        const ToolRun run = runTool(withOptions({option}), dir.path());
        EXPECT_EQ(run.out, "Error: this build has no GDAL support!\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(dir.entries().empty());
    }
}

}  // namespace
