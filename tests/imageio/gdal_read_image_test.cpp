// readImage on rasters read through GDAL: the band, its nodata mask and its
// georeference come back with channel 0, and GDAL's failures are the
// reader's lines.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "imageio/gdal_test_files.h"
#include "imageio/read_image.h"
#include "imageio/temp_files.h"

namespace {

using imageio_test::TempDir;

// Writes small rasters with the gdal_test helper and reads them with readImage, whose request
// holds the path, the kind and the band. A successful read fills the InputImage with the channel,
// its mask and its georeference, and does not call the line callback. A failed one reports
// kRejected with an error line and leaves the image without pixels or mask. Both tests run over a
// table of cases, and SCOPED_TRACE names the case that failed.
TEST(ReadImageRaster, BringsTheBandWithItsMaskAndGeoreference) {
    TempDir dir;
    const std::string path = dir.file("scene.tif");
    // The value -9 sits at a different pixel in each band, index 2 in the first and 5 in the
    // second, so a mask taken from the wrong band shows.
    gdal_test::RasterLayout raster(2, 3, GDT_Float32,
                                   {{1, 2, -9, 4, 5, 6}, {10, 20, 30, 40, 50, -9}});
    raster.geo.geoTransform = std::array<double, 6>{100, 2, 0, 200, 0, -2};
    raster.geo.noData = -9;
    raster.geo.metadata = {"SENSOR=test"};
    gdal_test::createRaster(path, raster);

    const struct {
        int band;
        std::vector<double> values;
        std::vector<unsigned char> noData;
    } cases[] = {
        {1, {1, 2, 0, 4, 5, 6}, {0, 0, 1, 0, 0, 0}},
        {2, {10, 20, 30, 40, 50, 0}, {0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("band " + std::to_string(c.band));
        InputImage image;
        int lines = 0;
        const ImageReadResult result = readImage({path, ImageKind::kGdalRaster, c.band}, &image, {},
                                                 nullptr, [&](const std::string&) { ++lines; });
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(lines, 0);
        // Both sizes must hold before the copy below, which takes 2 x 3 = 6 values straight from
        // the pointer.
        ASSERT_EQ(image.channel.rows, 2);
        ASSERT_EQ(image.channel.cols, 3);
        EXPECT_EQ(std::vector<double>(image.channel.data, image.channel.data + 6), c.values);
        EXPECT_EQ(image.noData, c.noData);
        ASSERT_TRUE(image.geo.geoTransform.has_value());
        EXPECT_EQ(*image.geo.geoTransform, (std::array<double, 6>{100, 2, 0, 200, 0, -2}));
        // An absent value compares unequal to -9.0, so this also checks that there is one.
        EXPECT_EQ(image.geo.noData, -9.0);
        // The whole list is compared, so an additional entry would fail as well.
        EXPECT_EQ(image.geo.metadata, std::vector<std::string>{"SENSOR=test"});
    }
}

TEST(ReadImageRaster, ReaderFailuresAreItsLines) {
    TempDir dir;
    const std::string path = dir.file("one.tif");
    gdal_test::createRaster(path, gdal_test::RasterLayout(1, 2, GDT_Byte, {{3, 4}}));
    imageio_test::writeFile(dir.file("junk.tif"), std::string("not a raster"));
    const struct {
        const char* name;
        std::string path;
        int band;
        // The full line for the missing band, but just the opening for the file that is no raster,
        // where GDAL's reason follows the bracket.
        std::string errorStart;
    } cases[] = {
        {"band beyond the raster", path, 2, "Error: " + path + " has no band 2: it has 1 band(s)!"},
        {"not a raster", dir.file("junk.tif"), 1,
         "Error: " + dir.file("junk.tif") + " can not be opened as a raster ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputImage image;
        const ImageReadResult result = readImage({c.path, ImageKind::kGdalRaster, c.band}, &image);
        EXPECT_EQ(result.failure, ImageReadFailure::kRejected);
        // substr stops at the end of a shorter error, so such a line fails the comparison instead
        // of throwing.
        EXPECT_EQ(result.error.substr(0, c.errorStart.size()), c.errorStart) << result.error;
        EXPECT_EQ(image.channel.data, nullptr);
        EXPECT_TRUE(image.noData.empty());
    }
}

}  // namespace
