// make-scene --tif: the speckled amplitudes of the BMP before rounding, with
// a nodata border and a georeference; the shipped sample is such a file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "imageio/gdal_test_files.h"
#include "tests/tools/tool_runner.h"

namespace {

using MakeSceneTif = ToolTest;

// GDAL's order: x origin, pixel width, row rotation, y origin, column rotation, pixel height. Here
// the top left corner is (500000, 5000000) and pixels measure 10 by 10; the height is negative
// because y falls as the row number grows.
const std::array<double, 6> kTransform = {500000, 10, 0, 5000000, 0, -10};

TEST_F(MakeSceneTif, HoldsTheBmpsAmplitudesUnroundedWithANoDataBorder) {
    const int rows = 70;
    const int cols = 96;  // border: 70 / 32 = 2 pixels
    const int border = 2;
    ASSERT_EQ(run("make-scene", {"--rows", "70", "--cols", "96", "--looks", "1.5", "--seed", "4",
                                 "--out", path("s.bmp"), "--tif", path("s.tif")})
                  .status,
              0);
    const gdal_test::RasterContents tif = gdal_test::readRaster(path("s.tif"));
    ASSERT_TRUE(tif.opened);
    // The size checks stop the test on a mismatch, because the loop below indexes both files with
    // these rows and cols.
    ASSERT_EQ(tif.rows, rows);
    ASSERT_EQ(tif.cols, cols);
    EXPECT_EQ(tif.type, GDT_Float32);
    EXPECT_EQ(tif.geoTransform, kTransform);
    EXPECT_TRUE(gdal_test::sameSystem(tif.projection, gdal_test::epsgWkt(32632)));
    EXPECT_EQ(tif.noData, std::optional<double>(-9999));
    EXPECT_EQ(tif.metadataItem("SCENE_LOOKS"), "1.5");
    EXPECT_EQ(tif.metadataItem("SCENE_SEED"), "4");
    EXPECT_EQ(tif.metadataItem("SCENE_VALUES"), "amplitude");

    const std::string bmp = readFileBytes(path("s.bmp"));
    // 1078 bytes precede the pixels: 54 of headers and 256 palette entries of 4 bytes. BMP rows
    // are padded to multiples of 4 bytes; 96 columns need no padding, so another width could break
    // this size and the offsets below.
    ASSERT_EQ(bmp.size(), 1078u + static_cast<std::size_t>(rows) * cols);
    int unrounded = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            SCOPED_TRACE(::testing::Message() << "pixel " << r << "," << c);
            const float v = tif.values[static_cast<std::size_t>(r) * cols + c];
            if (r < border || c < border || r >= rows - border || c >= cols - border) {
                EXPECT_EQ(v, -9999.0f);
                continue;
            }
            // BMP stores the bottom row first: row 0 of the GeoTIFF starts at byte 1078 + 69 * 96
            // = 7702. The cast keeps greys above 127 from turning negative where char is signed.
            const int grey = static_cast<unsigned char>(bmp[1078 + (rows - 1 - r) * cols + c]);
            // The BMP saturates at 255 while the float keeps its value, so an amplitude of 300.2
            // has no rounding bound to meet.
            if (v >= 254.5f) {
                EXPECT_EQ(grey, 255);
            } else {
                EXPECT_LE(std::fabs(v - grey), 0.5 + 1e-4) << v;
            }
            if (v != std::floor(v)) ++unrounded;
        }
    }
    // Whole numbers would also pass the half-grey bound, so over half of the 66 * 92 = 6072
    // interior pixels, more than 3036, must have a fraction.
    EXPECT_GT(unrounded, (rows - 2 * border) * (cols - 2 * border) / 2);
}

// data/sample_geo.tif is make-scene's GeoTIFF of the scene of
// data/sample.bmp (256 x 256, 2 looks, seed 1). The pixels and the
// georeference are compared, not the bytes, which depend on GDAL's version.
TEST_F(MakeSceneTif, TheShippedSampleIsWhatMakeSceneMakes) {
    ASSERT_EQ(run("make-scene", {"--rows", "256", "--cols", "256", "--looks", "2", "--seed", "1",
                                 "--tif", path("sample_geo.tif")})
                  .status,
              0);
    const gdal_test::RasterContents made = gdal_test::readRaster(path("sample_geo.tif"));
    const gdal_test::RasterContents shipped =
        gdal_test::readRaster(std::string(DESPECKLE_SOURCE_DIR) + "/data/sample_geo.tif");
    ASSERT_TRUE(shipped.opened);
    EXPECT_EQ(shipped.values, made.values);
    EXPECT_EQ(shipped.geoTransform, made.geoTransform);
    EXPECT_TRUE(gdal_test::sameSystem(shipped.projection, made.projection));
    EXPECT_EQ(shipped.noData, made.noData);
}

TEST_F(MakeSceneTif, SameNameAsAnotherOutputIsRefused) {
    const ToolResult r = run("make-scene", {"--rows", "8", "--cols", "8", "--looks", "1", "--out",
                                            path("x"), "--tif", path("x")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: --out and --tif name the same file " + path("x") + "!\n");
    // The refusal must come before either output is created.
    EXPECT_TRUE(files().empty());
}

}  // namespace
