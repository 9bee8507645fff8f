// The memory GDAL needs to decode one block of a raster, as the reader
// reports it to its caller before anything is read, and a caller's refusal.
#include <gdal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"
#include "imageio/temp_files.h"

namespace {

using imageio_test::TempDir;

struct Layout {
    const char* name;
    int rows;
    int cols;
    int bands;
    GDALDataType type;
    std::vector<std::string> options;  // GDAL's GeoTIFF creation options
    int band;                          // the band read
    double blockBytes;
};

// The layout's raster, every pixel 1.
void createLaid(const std::string& path, const Layout& layout) {
    const std::size_t values = static_cast<std::size_t>(layout.rows) * layout.cols *
                               (GDALDataTypeIsComplex(layout.type) != 0 ? 2 : 1);
    gdal_test::RasterLayout raster(
        layout.rows, layout.cols, layout.type,
        std::vector<gdal_test::BandValues>(layout.bands, gdal_test::BandValues(values, 1.0)));
    raster.creationOptions = layout.options;
    gdal_test::createRaster(path, raster);
}

// What the check is told follows the file's layout: the block in the band's
// type, times the bands when they are interleaved by pixel, and a tile
// larger than the raster whole.
TEST(GdalBlock, TheCheckIsToldTheBytesOfOneBlockOfTheLayout) {
    const Layout layouts[] = {
        {"strips of 5 rows", 20, 40, 1, GDT_Float32, {"BLOCKYSIZE=5"}, 1, 40.0 * 5 * 4},
        {"complex strips", 20, 40, 1, GDT_CFloat32, {"BLOCKYSIZE=4"}, 1, 40.0 * 4 * 8},
        {"tiles, bands apart",
         64,
         64,
         3,
         GDT_UInt16,
         {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16", "INTERLEAVE=BAND"},
         2,
         32.0 * 16 * 2},
        {"tiles, bands by pixel",
         64,
         64,
         3,
         GDT_UInt16,
         {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16", "INTERLEAVE=PIXEL"},
         2,
         3 * 32.0 * 16 * 2},
        {"a tile larger than the raster",
         20,
         30,
         1,
         GDT_Float64,
         {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=256"},
         1,
         512.0 * 256 * 8},
    };
    TempDir dir;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string path = dir.file(std::string(layout.name) + ".tif");
        createLaid(path, layout);
        std::vector<double> told;
        GdalReadAccess access;
        access.blockCheck = [&](int, int, double bytes, std::string*) {
            told.push_back(bytes);
            return true;
        };
        Matrix<double> channel;
        std::vector<unsigned char> noData;
        RasterGeoreference geo;
        std::string error;
        ASSERT_TRUE(
            readGdalRaster(path, layout.band, channel, &noData, &geo, nullptr, &error, {}, access))
            << error;
        EXPECT_EQ(told, std::vector<double>{layout.blockBytes});
        EXPECT_EQ(channel.size(), layout.rows * layout.cols);

        GdalRowReader reader;
        ASSERT_TRUE(reader.open(path, layout.band, &geo, &error));
        EXPECT_EQ(reader.blockBytes(), layout.blockBytes);
    }
}

std::string simpleSourceVrt(const std::vector<std::string>& sources, int band) {
    std::string xml =
        "<VRTDataset rasterXSize=\"100\" rasterYSize=\"100\">\n"
        "  <VRTRasterBand dataType=\"Float32\" band=\"1\">\n";
    for (const std::string& source : sources)
        xml += "    <SimpleSource><SourceFilename relativeToVRT=\"1\">" + source +
               "</SourceFilename><SourceBand>" + std::to_string(band) +
               "</SourceBand></SimpleSource>\n";
    return xml + "  </VRTRasterBand>\n</VRTDataset>\n";
}

// A VRT's pixels are decoded in its sources' blocks: the largest of them
// counts, through nested VRTs too, and the VRT's own block when that is
// larger. Sources are found beside the VRT by their relative names; a
// vrt:// name and a VRT given as its XML count their sources the same way.
TEST(GdalBlock, AVrtCountsTheLargestBlockOfItsSources) {
    TempDir dir;
    createLaid(
        dir.file("small.tif"),
        {"small", 100, 100, 3, GDT_Byte, {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, 1, 0.0});
    gdal_test::writeOversizedTileTiff(dir.file("oversized.tif"), 64, 4096);
    const double oversized = 64.0 * 4096 * 4096 * 4;
    // GDAL gives a VRT band blocks of 128 x 128 pixels, cut to the raster.
    const double vrtOwn = 100.0 * 100 * 4;
    const struct {
        const char* name;
        std::string xml;
        double blockBytes;
    } vrts[] = {
        {"small.vrt", simpleSourceVrt({"small.tif"}, 2), vrtOwn},
        {"mixed.vrt", simpleSourceVrt({"small.tif", "oversized.tif"}, 3), oversized},
        {"nested.vrt", simpleSourceVrt({"small.vrt", "mixed.vrt"}, 1), oversized},
    };
    for (const auto& vrt : vrts) imageio_test::writeFile(dir.file(vrt.name), vrt.xml);
    std::string inlineVrt = simpleSourceVrt({dir.file("oversized.tif")}, 2);
    inlineVrt.erase(std::remove(inlineVrt.begin(), inlineVrt.end(), '\n'), inlineVrt.end());
    const struct {
        std::string name;
        double blockBytes;
    } reads[] = {
        {dir.file("small.vrt"), vrtOwn},
        {dir.file("mixed.vrt"), oversized},
        {dir.file("nested.vrt"), oversized},
        {"vrt://" + dir.file("oversized.tif") + "?bands=5", oversized},
        {inlineVrt, oversized},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        GdalRowReader reader;
        RasterGeoreference geo;
        std::string error;
        ASSERT_TRUE(reader.open(read.name, 1, &geo, &error)) << error;
        EXPECT_EQ(reader.blockBytes(), read.blockBytes);
    }
}

// A file of a few kilobytes whose header declares a 4096 x 4096 tile of 64
// float bands asks for 4 GiB to decode it. A refusal is the reader's error,
// nothing of the file is decoded and the memory stays where it was; the
// size check is asked first, and a size refused is not asked about again.
TEST(GdalBlock, ARefusedBlockIsNeverDecoded) {
    TempDir dir;
    const std::string path = dir.file("oversized_tile.tif");
    gdal_test::writeOversizedTileTiff(path, 64, 4096);
    const double declared = 64.0 * 4096 * 4096 * 4;
    for (const bool sizeAccepted : {true, false}) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(sizeAccepted ? "size accepted" : "size refused") +
                         (streamed ? ", row reader" : ", whole band"));
            std::vector<std::string> asked;
            const ImageSizeCheck sizeCheck = [&](int rows, int cols, int, std::string* error) {
                asked.push_back("size " + std::to_string(cols) + " x " + std::to_string(rows));
                if (!sizeAccepted) *error = "Error: refused by size!";
                return sizeAccepted;
            };
            GdalReadAccess access;
            access.blockCheck = [&](int rows, int cols, double bytes, std::string* error) {
                EXPECT_EQ(rows * cols, 100 * 100);
                asked.push_back(bytes == declared ? "block of 4 GiB" : "another block");
                *error = "Error: refused by block!";
                return false;
            };
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            std::string error;
            RasterGeoreference geo;
            bool ok = false;
            Matrix<double> channel;
            std::vector<unsigned char> noData;
            GdalRowReader reader;
            if (streamed) {
                ok = reader.open(path, 1, &geo, &error, sizeCheck, access);
            } else {
                ok = readGdalRaster(path, 1, channel, &noData, &geo, nullptr, &error, sizeCheck,
                                    access);
            }
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, sizeAccepted ? "Error: refused by block!" : "Error: refused by size!");
            const std::vector<std::string> expected =
                sizeAccepted ? std::vector<std::string>{"size 100 x 100", "block of 4 GiB"}
                             : std::vector<std::string>{"size 100 x 100"};
            EXPECT_EQ(asked, expected);
            EXPECT_EQ(channel.size(), 0);
            EXPECT_TRUE(noData.empty());
            // ru_maxrss is in KiB; a decoded tile would add 4 GiB.
            EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512 * 1024);
        }
    }
}

}  // namespace
