// The border-zero warning of a GDAL band: a raster without a nodata value
// (a Sentinel-1 measurement TIFF's) whose swath sits in a frame of exact
// zeros gets one warning line naming the count and --nodata 0, on the
// streamed and the in-memory run and with --looks L or auto; a band tagged
// 0, or --nodata 0, gets none; the result is the same bits with
// --quiet-warnings, and --json lists the line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_test_files.h"

namespace {

using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using gdal_test::createRaster;
using gdal_test::RasterLayout;

constexpr int kRows = 160;
constexpr int kCols = 144;

// Four-look amplitudes of two fields, whole numbers of at least 1, in a
// slanted swath; the zeros left and right of it touch the image's sides.
std::vector<double> slantedSwath(std::int64_t* zeros) {
    std::mt19937 random(11);
    std::vector<double> v;
    *zeros = 0;
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum -= std::log((random() + 0.5) / 4294967296.0);
            const double mean = c < kCols / 2 ? 40.0 : 110.0;
            const bool inside = c >= 12 + r / 8 && c < kCols - 30 + r / 8;
            v.push_back(inside ? std::floor(1.0 + mean * std::sqrt(sum / 4)) : 0.0);
            *zeros += inside ? 0 : 1;
        }
    }
    return v;
}

std::vector<std::string> warnings(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(err))
        if (line.rfind("Warning: ", 0) == 0) lines.push_back(line);
    return lines;
}

TEST(BorderZerosWarning, AnUntaggedZeroFrameWarnsATaggedOneOrNodataZeroDoesNot) {
    ScratchDir dir;
    std::int64_t zeros = 0;
    const std::vector<double> values = slantedSwath(&zeros);
    RasterLayout untagged(kRows, kCols, GDT_UInt16, {values});
    createRaster((dir.path() / "untagged.tif").string(), untagged);
    RasterLayout tagged(kRows, kCols, GDT_UInt16, {values});
    tagged.geo.noData = 0.0;
    createRaster((dir.path() / "tagged.tif").string(), tagged);
    const std::string line = "Warning: untagged.tif has no nodata value, but " +
                             std::to_string(zeros) +
                             " pixels of exact zeros fill its border: give --nodata 0 if they "
                             "hold no data.";
    struct Case {
        std::vector<std::string> args;  // the input and -o are added
        const char* input;
        bool warns;
    };
    const Case cases[] = {
        {{"--looks", "4"}, "untagged.tif", true},
        {{"--looks", "4", "--reference"}, "untagged.tif", true},
        {{"--looks", "auto"}, "untagged.tif", true},
        {{"--looks", "4", "--nodata", "0"}, "untagged.tif", false},
        {{"--looks", "auto", "--nodata", "0"}, "untagged.tif", false},
        {{"--looks", "4"}, "tagged.tif", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.input);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--json", c.input, "-o", "warned.tif"});
        const ToolRun run = runTool(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = warnings(run.err);
        bool found = false;
        for (const std::string& l : lines) found = found || l == line;
        EXPECT_EQ(found, c.warns) << run.err;
        if (!c.warns) {
            for (const std::string& l : lines) EXPECT_EQ(l.find("nodata"), std::string::npos) << l;
        }
        EXPECT_EQ(run.out.find("\"" + line + "\"") != std::string::npos, c.warns) << run.out;
        // The warning changes nothing: the bits of the quiet run.
        args = c.args;
        args.insert(args.end(), {"--quiet-warnings", c.input, "-o", "quiet.tif"});
        const ToolRun quiet = runTool(args, dir.path());
        ASSERT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "");
        const std::string result = readFile(dir.path() / "warned.tif");
        ASSERT_FALSE(result.empty());
        EXPECT_TRUE(result == readFile(dir.path() / "quiet.tif"));
    }
}

}  // namespace
