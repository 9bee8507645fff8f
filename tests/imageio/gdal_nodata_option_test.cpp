// --nodata V (named form): the input's pixels equal to V hold no data, in
// place of the band's own nodata value, whatever reads the input.
//   - a raster without a nodata tag (Sentinel-1's measurement TIFFs) and a
//     zero border, float32 and uint16: with --nodata 0 the result is, bit
//     for bit, that of the same raster tagged 0 (border 0, nodata value 0);
//     a band's own tag is overridden; --nodata nan; streamed and --reference
//     give the same bits;
//   - --looks auto leaves the given nodata out of its estimate;
//   - BMP and text inputs are masked as GDAL's reader masks a band;
//   - bad values and the classic form: one line naming --nodata, status 1,
//     nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_test_files.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::makeGreyBmp;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;
using gdal_test::createRaster;
using gdal_test::RasterContents;
using gdal_test::RasterLayout;
using gdal_test::readRaster;

// Uniform in (0, 1) from the generator's 32 bits.
double uniform(std::mt19937& random) { return (random() + 0.5) / 4294967296.0; }

// A rows x cols amplitude scene of `looks`-look speckle over two fields,
// every value at least 1 (whole numbers when `integer`), inside a border of
// `border` pixels that hold `borderValue`: a swath in its frame of no data.
std::vector<double> swathScene(int rows, int cols, int border, double borderValue, bool integer,
                               int looks, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<double> v;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            double sum = 0.0;
            for (int k = 0; k < looks; ++k) sum -= std::log(uniform(random));
            const double mean = c < cols / 2 ? 40.0 : 110.0;
            double a = 1.0 + mean * std::sqrt(sum / looks);
            a = integer ? std::floor(a) : static_cast<double>(static_cast<float>(a));
            const bool inside =
                r >= border && r < rows - border && c >= border && c < cols - border;
            v.push_back(inside ? a : borderValue);
        }
    }
    return v;
}

bool sameBits(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

int differing(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (std::size_t k = 0; k < a.size(); ++k) n += sameBits(a[k], b[k]) ? 0 : 1;
    return n;
}

bool sameNoData(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// Writes `layout` as scene.tif into a fresh folder and filters it with
// `args` (the input and -o out.tif are added).
struct Filtered {
    ToolRun run;
    RasterContents result;
};
Filtered filterRaster(const RasterLayout& layout, std::vector<std::string> args) {
    ScratchDir dir;
    createRaster((dir.path() / "scene.tif").string(), layout);
    args.insert(args.end(), {"scene.tif", "-o", "out.tif"});
    Filtered f;
    f.run = runTool(args, dir.path());
    if (f.run.status == 0) f.result = readRaster((dir.path() / "out.tif").string());
    return f;
}

const std::vector<std::string> kSetting = {"--looks", "2"};

std::vector<std::string> withSetting(std::vector<std::string> more) {
    std::vector<std::string> args = kSetting;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// --- the border of a swath ---------------------------------------------------

TEST(NodataOption, TheGivenValueMarksTheBorderAsTheBandsOwnTagWould) {
    const int rows = 30;
    const int cols = 26;
    const int border = 4;
    const double nan = std::nan("");
    const std::vector<double> zeroFloat = swathScene(rows, cols, border, 0.0, false, 1, 7);
    const std::vector<double> zeroInt = swathScene(rows, cols, border, 0.0, true, 1, 8);
    // A band tagged 7 whose border is 0: the 7s inside are data once
    // --nodata 0 replaces the tag.
    std::vector<double> sevens = zeroInt;
    for (std::size_t k = static_cast<std::size_t>(border * cols + border); k < sevens.size();
         k += 37)
        if (sevens[k] != 0.0) sevens[k] = 7.0;
    // A border of -0.1 in single precision, as a float32 band holds it: the
    // band compares --nodata -0.1 in its own precision.
    const std::vector<double> minusTenth =
        swathScene(rows, cols, border, static_cast<float>(-0.1), false, 1, 10);
    // A NaN border with zeros inside, tagged 0: --nodata nan keeps the
    // zeros as data.
    std::vector<double> nanBorder = swathScene(rows, cols, border, nan, false, 1, 9);
    for (std::size_t k = static_cast<std::size_t>(border * cols + border); k < nanBorder.size();
         k += 41)
        if (!std::isnan(nanBorder[k])) nanBorder[k] = 0.0;

    struct Case {
        const char* label;
        GDALDataType type;
        const std::vector<double>& values;
        std::optional<double> ownTag;  // the band's own nodata value
        const char* option;            // --nodata
        double tag;                    // the tag that means the same as the option
        const char* json;              // the JSON's "nodata" field
    };
    const Case cases[] = {
        {"float32, no tag, --nodata 0", GDT_Float32, zeroFloat, std::nullopt, "0", 0.0, "0"},
        {"uint16, no tag, --nodata 0", GDT_UInt16, zeroInt, std::nullopt, "0", 0.0, "0"},
        {"uint16 tagged 7, --nodata 0", GDT_UInt16, sevens, 7.0, "0", 0.0, "0"},
        {"float32, no tag, --nodata -0.1", GDT_Float32, minusTenth, std::nullopt, "-0.1", -0.1,
         "-0.1"},
        {"float32 tagged 0, NaN border, --nodata nan", GDT_Float32, nanBorder, 0.0, "nan", nan,
         "\"nan\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RasterLayout given(rows, cols, c.type, {c.values});
        given.geo.noData = c.ownTag;
        RasterLayout tagged(rows, cols, c.type, {c.values});
        tagged.geo.noData = c.tag;

        const Filtered withOption =
            filterRaster(given, withSetting({"--nodata", c.option, "--json"}));
        ASSERT_EQ(withOption.run.status, 0) << withOption.run.err;
        const Filtered byTag = filterRaster(tagged, withSetting({"--json"}));
        ASSERT_EQ(byTag.run.status, 0) << byTag.run.err;
        const Filtered inMemory =
            filterRaster(given, withSetting({"--nodata", c.option, "--reference"}));
        ASSERT_EQ(inMemory.run.status, 0) << inMemory.run.err;
        const Filtered without = filterRaster(given, kSetting);

        const RasterContents& got = withOption.result;
        ASSERT_TRUE(got.opened && byTag.result.opened && inMemory.result.opened);
        EXPECT_EQ(differing(got.values, byTag.result.values), 0);
        EXPECT_EQ(differing(got.values, inMemory.result.values), 0);
        ASSERT_TRUE(got.noData.has_value());
        // A float32 result records the value in single precision, as it
        // records a band's own tag.
        EXPECT_TRUE(sameNoData(got.noData, byTag.result.noData));
        EXPECT_TRUE(sameNoData(inMemory.result.noData, byTag.result.noData));
        EXPECT_TRUE(sameBits(static_cast<float>(*got.noData), static_cast<float>(c.tag)));
        // The border leaves as the given value.
        int borderWrong = 0;
        for (int r = 0; r < rows; ++r)
            for (int col = 0; col < border; ++col)
                borderWrong += sameBits(got.values[static_cast<std::size_t>(r * cols + col)],
                                        static_cast<float>(c.tag))
                                   ? 0
                                   : 1;
        EXPECT_EQ(borderWrong, 0);
        // Without the option the border is filtered as data (or the tag's
        // pixels are): the result differs; a negative border is refused as
        // a negative amplitude.
        if (without.run.status == 0) {
            EXPECT_GT(differing(got.values, without.result.values), 0);
        } else {
            EXPECT_NE(without.run.err.find("negative amplitude"), std::string::npos)
                << without.run.err;
        }
        EXPECT_NE(withOption.run.out.find(std::string("\"nodata\": ") + c.json), std::string::npos)
            << withOption.run.out;
        EXPECT_NE(byTag.run.out.find("\"nodata\": null"), std::string::npos) << byTag.run.out;
    }
}

// --looks auto estimates from the data pixels only: the given nodata gives
// the estimate, and so the setting and the result, of the tagged raster. The
// no-data pixels are 1s, not 0s, and some lie inside: the estimate passes
// over flat blocks (a border of zeros) anyway.
TEST(NodataOption, LooksAutoLeavesTheGivenNodataOut) {
    const int rows = 224;
    const int cols = 224;
    std::vector<double> scene = swathScene(rows, cols, 40, 1.0, true, 4, 11);
    // Lost pixels inside the upper half too: counted as data they would
    // widen its blocks' spread.
    for (std::size_t k = 0; k < scene.size() / 2; k += 11) scene[k] = 1.0;
    RasterLayout untagged(rows, cols, GDT_UInt16, {scene});
    RasterLayout tagged = untagged;
    tagged.geo.noData = 1.0;
    const std::vector<std::string> automatic = {"--looks", "auto", "--json"};
    std::vector<std::string> given = automatic;
    given.insert(given.end(), {"--nodata", "1"});
    std::vector<std::string> givenInMemory = given;
    givenInMemory.push_back("--reference");

    const Filtered a = filterRaster(untagged, given);
    ASSERT_EQ(a.run.status, 0) << a.run.err;
    const Filtered b = filterRaster(tagged, automatic);
    ASSERT_EQ(b.run.status, 0) << b.run.err;
    const Filtered c = filterRaster(untagged, givenInMemory);
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    ASSERT_TRUE(a.result.opened && b.result.opened && c.result.opened);
    for (const char* key : {"DESPECKLE_SPECKLE_ESTIMATE", "DESPECKLE_PARAMETERS"}) {
        EXPECT_EQ(a.result.metadataItem(key), b.result.metadataItem(key)) << key;
        EXPECT_EQ(a.result.metadataItem(key), c.result.metadataItem(key)) << key;
    }
    EXPECT_EQ(differing(a.result.values, b.result.values), 0);
    EXPECT_EQ(differing(a.result.values, c.result.values), 0);
    // Counted as data, the lost pixels change the estimate.
    const Filtered counted = filterRaster(untagged, automatic);
    ASSERT_EQ(counted.run.status, 0) << counted.run.err;
    EXPECT_NE(counted.result.metadataItem("DESPECKLE_SPECKLE_ESTIMATE"),
              a.result.metadataItem("DESPECKLE_SPECKLE_ESTIMATE"));
}

// --- inputs GDAL does not read ---------------------------------------------------

// A BMP (streamed, and in memory with --reference) and a text matrix (in
// memory) are masked by the given value as a GDAL band is by its tag: the
// same result as the float32 raster of the same values tagged V.
TEST(NodataOption, BmpAndTextInputsAreMaskedAsARasterIs) {
    const int rows = 24;
    const int cols = 22;
    const std::vector<double> grey = swathScene(rows, cols, 3, 0.0, true, 1, 13);
    std::vector<std::vector<std::uint8_t>> pixels(rows, std::vector<std::uint8_t>(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            pixels[r][c] = static_cast<std::uint8_t>(
                std::min(255.0, grey[static_cast<std::size_t>(r * cols + c)]));
    std::vector<double> asBmp;
    for (const auto& row : pixels) asBmp.insert(asBmp.end(), row.begin(), row.end());
    // A text matrix whose border is -1, which as data would be refused as
    // a negative amplitude.
    const std::vector<double> text = swathScene(rows, cols, 3, -1.0, false, 1, 14);

    struct Case {
        const char* label;
        std::vector<double> values;
        std::string option;
        std::vector<std::string> args;  // the input's, before -o out.tif
        std::function<void(const fs::path&)> write;
    };
    const std::vector<Case> cases = {
        {"BMP streamed",
         asBmp,
         "0",
         {"scene.bmp"},
         [&](const fs::path& d) { writeFile(d / "scene.bmp", makeGreyBmp(pixels)); }},
        {"BMP in memory",
         asBmp,
         "0",
         {"--reference", "scene.bmp"},
         [&](const fs::path& d) { writeFile(d / "scene.bmp", makeGreyBmp(pixels)); }},
        {"text matrix",
         text,
         "-1",
         {"--text", "scene.bin"},
         [&](const fs::path& d) {
             std::ostringstream s;
             s.precision(9);
             s << rows << " " << cols << "\n";
             for (double v : text) s << v << " ";
             writeFile(d / "scene.bin", s.str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RasterLayout tagged(rows, cols, GDT_Float32, {c.values});
        tagged.geo.noData = std::stod(c.option);
        const Filtered want = filterRaster(tagged, kSetting);
        ASSERT_EQ(want.run.status, 0) << want.run.err;

        ScratchDir dir;
        c.write(dir.path());
        std::vector<std::string> args = withSetting({"--nodata", c.option});
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> toTif = args;
        toTif.insert(toTif.end(), {"-o", "out.tif"});
        const ToolRun run = runTool(toTif, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const RasterContents got = readRaster((dir.path() / "out.tif").string());
        ASSERT_TRUE(got.opened);
        EXPECT_EQ(differing(got.values, want.result.values), 0);
        EXPECT_TRUE(sameNoData(got.noData, std::stod(c.option)));
        EXPECT_EQ(got.values[0], static_cast<float>(std::stod(c.option)));
        // A BMP result has no nodata value: its no-data pixels are 0.
        std::vector<std::string> toBmp = args;
        toBmp.insert(toBmp.end(), {"-o", "out.bmp"});
        const ToolRun bmp = runTool(toBmp, dir.path());
        ASSERT_EQ(bmp.status, 0) << bmp.err;
        const RasterContents grey8 = readRaster((dir.path() / "out.bmp").string());
        ASSERT_TRUE(grey8.opened);
        EXPECT_EQ(grey8.values[0], 0.0f);
        EXPECT_GT(grey8.values[static_cast<std::size_t>(rows / 2 * cols + cols / 2)], 0.0f);
    }
}

// --- refusals -----------------------------------------------------------------

TEST(NodataOption, BadValuesAndTheClassicFormWriteNothing) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* line;
    };
    const std::string bad =
        "Error: --nodata must be a finite decimal number or nan (the value of the input's "
        "pixels that hold no data)!";
    const Case cases[] = {
        {"a word", {"--looks", "2", "--nodata", "zero", "scene.tif", "-o", "out.tif"}, ""},
        {"empty", {"--looks", "2", "--nodata", "", "scene.tif", "-o", "out.tif"}, ""},
        {"infinity", {"--looks", "2", "--nodata", "inf", "scene.tif", "-o", "out.tif"}, ""},
        {"beyond double", {"--looks", "2", "--nodata", "1e400", "scene.tif", "-o", "out.tif"}, ""},
        {"hexadecimal", {"--looks", "2", "--nodata", "0x10", "scene.tif", "-o", "out.tif"}, ""},
        {"a blank", {"--looks", "2", "--nodata", " 0", "scene.tif", "-o", "out.tif"}, ""},
        {"trailing text", {"--looks", "2", "--nodata", "0,5", "scene.tif", "-o", "out.tif"}, ""},
        {"classic form",
         {"--nodata", "0", "--gdal", "scene.tif", "1", "0.5", "0.7875", "0.5", "11", "9", "1"},
         "Error: --nodata needs --looks (the named form)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        createRaster((dir.path() / "scene.tif").string(),
                     RasterLayout(8, 8, GDT_Float32, {std::vector<double>(64, 3.0)}));
        const ToolRun run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(splitLines(run.err), std::vector<std::string>{*c.line ? c.line : bad});
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path()))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"scene.tif"});
    }
}

}  // namespace
