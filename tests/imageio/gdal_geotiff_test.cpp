// The float32 GeoTIFF writer: what it carries over from the input, how it
// writes values and nodata, and its temporary-file-and-rename rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"
#include "imageio/temp_files.h"

namespace {

using gdal_test::createRaster;
using gdal_test::RasterContents;
using gdal_test::RasterLayout;
using imageio_test::directoryEntries;
using imageio_test::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Matrix<double> matrixOf(int rows, int cols, const std::vector<double>& values) {
    Matrix<double> m(rows, cols);
    for (std::size_t k = 0; k < values.size(); ++k) m.data[k] = values[k];
    return m;
}

// Writes and commits; the contents as GDAL reads them back.
RasterContents writeAndRead(const std::string& path, const Matrix<double>& result,
                            const std::vector<unsigned char>& noData,
                            const RasterGeoreference& geo) {
    FloatGeoTiffFile file;
    std::string error;
    EXPECT_TRUE(writeFloatResult(file, path, result, noData, geo, nullptr, &error)) << error;
    EXPECT_TRUE(file.commit(&error)) << error;
    return gdal_test::readRaster(path);
}

class FloatGeoTiff : public ::testing::Test {
  protected:
    TempDir dir;
};

// What the reader gives from a georeferenced input comes out in the output:
// the geotransform, the projection, the dataset metadata, the nodata value.
TEST_F(FloatGeoTiff, CarriesTheInputsGeotransformProjectionMetadataAndNoData) {
    RasterLayout raster(3, 2, GDT_UInt16, {{1, 2, 3, 65535, 5, 6}});
    raster.geo.geoTransform = std::array<double, 6>{300000.5, 20, 0.25, 4600000, 0.5, -20};
    raster.geo.projection = gdal_test::epsgWkt(32633);
    raster.geo.metadata = {"MISSION=TEST-1", "ACQUISITION=2026-01-02T03:04:05"};
    raster.geo.noData = 65535;
    const std::string in = dir.file("in.tif");
    createRaster(in, raster);
    Matrix<double> channel;
    std::vector<unsigned char> mask;
    RasterGeoreference geo;
    std::string error;
    ASSERT_TRUE(readGdalRaster(in, 1, channel, &mask, &geo, nullptr, &error)) << error;

    const RasterContents out = writeAndRead(dir.file("out.tif"), channel, mask, geo);
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.geoTransform, raster.geo.geoTransform);
    EXPECT_TRUE(gdal_test::sameSystem(out.projection, raster.geo.projection)) << out.projection;
    EXPECT_TRUE(out.gcps.empty());
    EXPECT_EQ(out.metadataItem("MISSION"), "TEST-1");
    EXPECT_EQ(out.metadataItem("ACQUISITION"), "2026-01-02T03:04:05");
    EXPECT_EQ(out.noData, std::optional<double>(65535));
    EXPECT_EQ(out.values, (std::vector<float>{1, 2, 3, 65535, 5, 6}));
    EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"in.tif", "out.tif"}));
}

TEST_F(FloatGeoTiff, CarriesGroundControlPointsAndTheirProjection) {
    RasterGeoreference geo;
    geo.gcps = {{"1", "", 0.5, 0.5, 11.5, 48.25, 0},
                {"2", "", 99.5, 0.5, 11.75, 48.25, 12.5},
                {"3", "", 0.5, 49.5, 11.5, 48.0, -3}};
    geo.gcpProjection = gdal_test::epsgWkt(4326);
    const RasterContents out = writeAndRead(dir.file("gcps.tif"), matrixOf(1, 2, {1, 2}), {}, geo);
    EXPECT_FALSE(out.geoTransform.has_value());
    ASSERT_EQ(out.gcps.size(), geo.gcps.size());
    for (std::size_t i = 0; i < geo.gcps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out.gcps[i].pixel, geo.gcps[i].pixel);
        EXPECT_EQ(out.gcps[i].line, geo.gcps[i].line);
        EXPECT_EQ(out.gcps[i].x, geo.gcps[i].x);
        EXPECT_EQ(out.gcps[i].y, geo.gcps[i].y);
        EXPECT_EQ(out.gcps[i].z, geo.gcps[i].z);
    }
    EXPECT_TRUE(gdal_test::sameSystem(out.gcpProjection, geo.gcpProjection));
}

// A GeoTIFF holds one of the two: the geotransform is kept, and no side file
// is left to hold the GCPs.
TEST_F(FloatGeoTiff, GeotransformWinsOverGcpsWithoutASideFile) {
    RasterGeoreference geo;
    geo.geoTransform = std::array<double, 6>{10, 1, 0, 20, 0, -1};
    geo.projection = gdal_test::epsgWkt(32632);
    geo.gcps = {{"1", "", 0, 0, 1, 2, 0}};
    geo.gcpProjection = gdal_test::epsgWkt(4326);
    const RasterContents out = writeAndRead(dir.file("both.tif"), matrixOf(1, 1, {5}), {}, geo);
    EXPECT_EQ(out.geoTransform, geo.geoTransform);
    EXPECT_TRUE(out.gcps.empty());
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"both.tif"});
}

TEST_F(FloatGeoTiff, WithoutAGeoreferenceTheFileHasNone) {
    const RasterContents out =
        writeAndRead(dir.file("plain.tif"), matrixOf(2, 2, {1, 2, 3, 4}), {}, {});
    ASSERT_TRUE(out.opened);
    EXPECT_FALSE(out.geoTransform.has_value());
    EXPECT_EQ(out.projection, "");
    EXPECT_TRUE(out.gcps.empty());
    EXPECT_FALSE(out.noData.has_value());
    EXPECT_EQ(out.values, (std::vector<float>{1, 2, 3, 4}));
}

// Values are narrowed to float32 as IEEE rounding does, infinities beyond its
// range; flagged pixels hold the nodata value, which is stored as the float
// that those pixels hold.
TEST_F(FloatGeoTiff, WritesValuesInSinglePrecisionAndNoDataAsTheNoDataValue) {
    struct Case {
        const char* name;
        std::optional<double> noData;
        std::vector<double> values;
        std::vector<unsigned char> mask;
        std::vector<float> expected;
        double storedNoData;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"no nodata",
         std::nullopt,
         {0.1, 1e300, -1e300, static_cast<double>(FLT_MAX) + 0x1p102, 1.0 / 3.0, 7},
         {},
         {0.1f, inf, -inf, std::numeric_limits<float>::max(), 1.0f / 3.0f, 7},
         0},
        {"nodata -9999",
         -9999.0,
         {1, 2, 3, 4, 5, 6},
         {1, 0, 0, 0, 0, 1},
         {-9999, 2, 3, 4, 5, -9999},
         -9999},
        {"nodata 0.1", 0.1, {1, 2, 3, 4, 5, 6}, {0, 1, 0, 0, 0, 0}, {1, 0.1f, 3, 4, 5, 6}, 0.1f},
        // A finite value that float32 can not hold has no single-precision
        // value of its own; an infinity would also be the value of pixels
        // that overflowed, so NaN stands for it.
        {"nodata beyond float, negative",
         -1e300,
         {1, 2, 3, 4, 5, 6},
         {0, 0, 1, 0, 0, 0},
         {1, 2, nan, 4, 5, 6},
         kNan},
        {"nodata beyond float, positive",
         1e300,
         {1, 2, 3, 4, 5, 6},
         {1, 0, 0, 0, 0, 0},
         {nan, 2, 3, 4, 5, 6},
         kNan},
        // The largest float and the infinities are values float32 holds.
        {"nodata FLT_MAX",
         static_cast<double>(FLT_MAX),
         {1, 2, 3, 4, 5, 6},
         {0, 1, 0, 0, 0, 0},
         {1, std::numeric_limits<float>::max(), 3, 4, 5, 6},
         static_cast<double>(FLT_MAX)},
        {"nodata -inf",
         -kInf,
         {1, 2, 3, 4, 5, 6},
         {0, 0, 1, 0, 0, 0},
         {1, 2, -inf, 4, 5, 6},
         -kInf},
    };
    // Equal values, NaN matching NaN.
    const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterGeoreference geo;
        geo.noData = c.noData;
        const RasterContents out =
            writeAndRead(dir.file("values.tif"), matrixOf(2, 3, c.values), c.mask, geo);
        ASSERT_EQ(out.values.size(), c.expected.size());
        for (std::size_t k = 0; k < c.expected.size(); ++k)
            EXPECT_TRUE(same(out.values[k], c.expected[k]))
                << k << ": " << out.values[k] << " instead of " << c.expected[k];
        EXPECT_EQ(out.noData.has_value(), c.noData.has_value());
        if (c.noData && out.noData) {
            EXPECT_TRUE(same(*out.noData, c.storedNoData))
                << *out.noData << " instead of " << c.storedNoData;
        }
    }

    RasterGeoreference nanGeo;
    nanGeo.noData = kNan;
    const RasterContents out =
        writeAndRead(dir.file("nan.tif"), matrixOf(1, 3, {1, kNan, 3}), {1, 0, 0}, nanGeo);
    ASSERT_TRUE(out.noData.has_value());
    EXPECT_TRUE(std::isnan(*out.noData));
    EXPECT_TRUE(std::isnan(out.values[0]));
    EXPECT_TRUE(std::isnan(out.values[1]));
    EXPECT_EQ(out.values[2], 3.0f);
}

// The GeoTIFF exists only under a temporary name until commit(); an object
// that is not committed removes it and leaves an earlier file alone.
TEST_F(FloatGeoTiff, TakesItsNameOnlyOnCommit) {
    const std::string path = dir.file("scene_T1.tif");
    const std::string earlierText = "earlier result";
    const imageio_test::Bytes earlier(earlierText.begin(), earlierText.end());
    imageio_test::writeFile(path, earlier);
    const Matrix<double> result = matrixOf(1, 2, {1, 2});
    std::string error;
    {
        FloatGeoTiffFile file;
        ASSERT_TRUE(writeFloatResult(file, path, result, {}, {}, nullptr, &error)) << error;
        // The temporary sits in a private directory of its own beside the result.
        const std::vector<std::string> entries = directoryEntries(dir.path());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].rfind(".despeckle-", 0), 0u) << entries[0];
        EXPECT_EQ(entries[1], "scene_T1.tif");
        EXPECT_EQ(imageio_test::readFile(path), earlier);
    }
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"scene_T1.tif"});
    {
        FloatGeoTiffFile file;
        ASSERT_TRUE(writeFloatResult(file, path, result, {}, {}, nullptr, &error)) << error;
        ASSERT_TRUE(file.commit(&error)) << error;
    }
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"scene_T1.tif"});
    EXPECT_EQ(gdal_test::readRaster(path).values, (std::vector<float>{1, 2}));
}

TEST_F(FloatGeoTiff, EachFailureIsOneLineAndLeavesNoFile) {
    const Matrix<double> result = matrixOf(1, 2, {1, 2});
    std::string error;

    const std::string nowhere = dir.file("missing/scene_T1.tif");
    FloatGeoTiffFile first;
    EXPECT_FALSE(writeFloatResult(first, nowhere, result, {}, {}, nullptr, &error));
    EXPECT_EQ(error, "Error: " + nowhere + " can not be created (No such file or directory)!");

    // The result's name taken by a directory: nothing is written at all.
    const std::string taken = dir.file("taken_T1.tif");
    std::filesystem::create_directory(taken);
    FloatGeoTiffFile second;
    EXPECT_FALSE(writeFloatResult(second, taken, result, {}, {}, nullptr, &error));
    EXPECT_EQ(error, "Error: " + taken + " can not be created (Is a directory)!");
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"taken_T1.tif"});
    EXPECT_TRUE(std::filesystem::is_empty(taken));
}

}  // namespace
