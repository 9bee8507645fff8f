// Values of a GDAL raster that are no numbers the filter can use: NaN and
// infinite pixels become nodata, values whose square overflows refuse the
// raster, and a run on such a raster neither prints nor writes NaN where
// pixels have data.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"
#include "imageio/temp_files.h"

namespace {

using gdal_test::BandValues;
using gdal_test::createRaster;
using gdal_test::RasterLayout;
using imageio_test::TempDir;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Read {
    bool ok = false;
    std::vector<double> values;
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
    std::string error;
};

Read readBand(const std::string& path) {
    Read r;
    Matrix<double> channel;
    r.ok = readGdalRaster(path, 1, channel, &r.noData, &r.geo, nullptr, &r.error);
    r.values.assign(channel.data, channel.data + channel.size());
    return r;
}

// NaN and infinities read as flagged zeros, with or without the band's own
// nodata value; a band without one is given NaN, so that the float result
// marks those pixels.
TEST(GdalNonFinite, NanAndInfinitePixelsAreNoData) {
    struct Case {
        const char* name;
        GDALDataType type;
        std::optional<double> noData;
        BandValues stored;
        std::vector<double> expected;
        std::vector<unsigned char> mask;
        bool nanNoData;  // the georeference's nodata value is NaN
    };
    const std::vector<Case> cases = {
        {"float32 without nodata",
         GDT_Float32,
         std::nullopt,
         {kNan, 1, kInf, -kInf},
         {0, 1, 0, 0},
         {1, 0, 1, 1},
         true},
        {"float64 without nodata, one NaN",
         GDT_Float64,
         std::nullopt,
         {2, 3, 4, kNan},
         {2, 3, 4, 0},
         {0, 0, 0, 1},
         true},
        {"float32 with nodata -9999",
         GDT_Float32,
         -9999.0,
         {-9999, kNan, 5, kInf},
         {0, 0, 5, 0},
         {1, 1, 0, 1},
         false},
        {"complex with a NaN or infinite part",
         GDT_CFloat64,
         std::nullopt,
         {3, 4, kNan, 0, 0, kInf, 6, 8},
         {5, 0, 0, 10},
         {0, 1, 1, 0},
         true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("values.tif");
        RasterLayout raster{1, 4, c.type, {c.stored}};
        raster.geo.noData = c.noData;
        createRaster(path, raster);
        const Read r = readBand(path);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.values, c.expected);
        EXPECT_EQ(r.noData, c.mask);
        ASSERT_TRUE(r.geo.noData.has_value());
        if (c.nanNoData) {
            EXPECT_TRUE(std::isnan(*r.geo.noData));
        } else {
            EXPECT_EQ(*r.geo.noData, *c.noData);
        }
    }
    // Finite values only: no mask, no nodata value.
    const std::string plain = dir.file("plain.tif");
    createRaster(plain, RasterLayout{1, 2, GDT_Float64, {{1.3e154, 0}}});
    const Read r = readBand(plain);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.noData.empty());
    EXPECT_FALSE(r.geo.noData.has_value());
}

// The filter squares intensities: a value whose square is no double any
// more refuses the raster, naming the value; one just below passes.
TEST(GdalNonFinite, ValuesWhoseSquareOverflowsAreRefused) {
    struct Case {
        const char* name;
        GDALDataType type;
        BandValues stored;
        const char* shown;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"float64 1.5e154", GDT_Float64, {1, 1.5e154, 2, 3}, "1.5e+154"},
        {"float64 -1e200", GDT_Float64, {1, 2, -1e200, 3}, "-1e+200"},
        {"float64 1.3e154 squares to a double", GDT_Float64, {1, 1.3e154, 2, 3}, ""},
        {"complex amplitude 1.41e154", GDT_CFloat64, {1e154, 1e154, 0, 0}, "1.41421e+154"},
        {"complex parts whose squares overflow", GDT_CFloat64, {1e200, 0, 0, 0}, "1e+200"},
        // float32 holds no value that large.
        {"float32 at its largest", GDT_Float32, {3.4e38, 1, 2, 3}, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("large.tif");
        const bool complex = GDALDataTypeIsComplex(c.type) != 0;
        createRaster(path, RasterLayout{1, complex ? 2 : 4, c.type, {c.stored}});
        const Read r = readBand(path);
        if (std::string(c.shown).empty()) {
            EXPECT_TRUE(r.ok) << r.error;
            continue;
        }
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.values.empty());
        EXPECT_TRUE(r.noData.empty());
        EXPECT_EQ(r.error, "Error: " + path + " holds a value (" + c.shown +
                               ") too large to filter: its square overflows!");
    }
}

// Through the tool: NaNs of the input do not reach the range line or the
// float result's data pixels; they are nodata (NaN) there; a value too
// large ends the run with its one line.
TEST(GdalNonFinite, RunsOnRastersWithNanAndHugeValues) {
    using despeckle_test::runTool;
    using despeckle_test::ScratchDir;
    using despeckle_test::splitLines;
    ScratchDir scratch;
    const int rows = 12;
    const int cols = 12;
    BandValues values;
    for (int k = 0; k < rows * cols; ++k) values.push_back(k % 7 == 3 ? kNan : 20.0 + k % 5);
    createRaster((scratch.path() / "nan.tif").string(),
                 RasterLayout{rows, cols, GDT_Float32, {values}});
    const despeckle_test::ToolRun run =
        runTool({"--gdal", "--float", "nan.tif", "2", "0.4", "0.75", "1.25", "3", "3", "1"},
                scratch.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("nan"), std::string::npos) << run.out;
    const auto result =
        gdal_test::readRaster((scratch.path() / "nan.tif_TANOVEX" / "nan.tif_T1.tif").string());
    if (result.opened) {
        ASSERT_TRUE(result.noData.has_value());
        EXPECT_TRUE(std::isnan(*result.noData));
        ASSERT_EQ(result.values.size(), values.size());
        for (std::size_t k = 0; k < values.size(); ++k)
            EXPECT_EQ(std::isnan(result.values[k]), std::isnan(values[k])) << k;
    } else {
        ADD_FAILURE() << "no float result; entries: " << run.out;
    }

    createRaster((scratch.path() / "huge.tif").string(),
                 RasterLayout{4, 4, GDT_Float64, {BandValues(16, 2e154)}});
    const despeckle_test::ToolRun huge =
        runTool({"--gdal", "huge.tif", "2", "0.4", "0.75", "1.25", "3", "3", "1"}, scratch.path());
    EXPECT_EQ(huge.status, 1);
    EXPECT_EQ(splitLines(huge.out + huge.err),
              (std::vector<std::string>{
                  "Error: huge.tif holds a value (2e+154) too large to filter: its square "
                  "overflows!"}));
}

}  // namespace
