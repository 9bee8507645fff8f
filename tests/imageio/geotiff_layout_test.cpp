// The creation options a GeoTIFF result is written with (given ones merged
// over the defaults), the options refused for the side files they make, and
// the block sizes the memory check weighs.
#include "imageio/geotiff_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The base list for the merge cases, fixed here so that they do not depend on what
// defaultProductCreationOptions() returns. Its order matters, because the merged lists are
// compared item by item. The later tests reuse it as a list that asks for no side file and as a
// 256 x 256 tile layout.
const std::vector<std::string> kDefaults = {"TILED=YES",      "BLOCKXSIZE=256",
                                            "BLOCKYSIZE=256", "COMPRESS=DEFLATE",
                                            "PREDICTOR=3",    "BIGTIFF=IF_SAFER"};

// The expected order is part of the check: defaults that survive come first in their own order,
// then the given items in theirs, spelled as given. So COMPRESS=LZW, ZLEVEL=3, compress=ZSTD ends
// in ZLEVEL=3, compress=ZSTD. A given item can also remove defaults of other names that make no
// sense beside it: TILED=NO takes both block sizes away, COMPRESS=NONE the predictor. Only
// defaults go this way; a given BLOCKYSIZE or PREDICTOR stays.
TEST(MergeCreationOptions, AGivenOptionReplacesOnlyTheDefaultOfItsName) {
    const struct {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> merged;
    } cases[] = {
        {"none given", {}, kDefaults},
        {"another compression keeps tiles, predictor and BigTIFF rule",
         {"COMPRESS=ZSTD"},
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "PREDICTOR=3", "BIGTIFF=IF_SAFER",
          "COMPRESS=ZSTD"}},
        {"names compared without regard to case",
         {"compress=lzw", "BigTiff=NO"},
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "PREDICTOR=3", "compress=lzw",
          "BigTiff=NO"}},
        {"of a name given twice the later item is kept",
         {"COMPRESS=LZW", "ZLEVEL=3", "compress=ZSTD"},
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "PREDICTOR=3", "BIGTIFF=IF_SAFER",
          "ZLEVEL=3", "compress=ZSTD"}},
        {"an option without a default is added",
         {"ZLEVEL=9"},
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", "PREDICTOR=3",
          "BIGTIFF=IF_SAFER", "ZLEVEL=9"}},
        {"strips drop the tile sizes",
         {"TILED=NO"},
         {"COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=IF_SAFER", "TILED=NO"}},
        {"strips of a given height",
         {"TILED=FALSE", "BLOCKYSIZE=64"},
         {"COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=IF_SAFER", "TILED=FALSE", "BLOCKYSIZE=64"}},
        {"no compression drops the predictor",
         {"COMPRESS=NONE"},
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "BIGTIFF=IF_SAFER", "COMPRESS=NONE"}},
        {"a given predictor stays whatever the compression",
         {"COMPRESS=PACKBITS", "PREDICTOR=2"},
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "BIGTIFF=IF_SAFER", "COMPRESS=PACKBITS",
          "PREDICTOR=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeCreationOptions(kDefaults, c.given), c.merged);
    }
}

TEST(MergeCreationOptions, TheProductsOptionsAreMergedTheClassicOnesStay) {
    GeoTiffOptions product;
    product.product = true;
    product.creationOptions = {"COMPRESS=LZW"};
    // The expected list is built with the same merge, so this checks which defaults are chosen and
    // that the given options reach them, not what the product defaults contain.
    EXPECT_EQ(geoTiffCreationOptions(product),
              mergeCreationOptions(defaultProductCreationOptions(), {"COMPRESS=LZW"}));
    // Left as constructed, the options select the classic output, which gets no tiling,
    // compression or predictor.
    const GeoTiffOptions classic;
    EXPECT_EQ(geoTiffCreationOptions(classic), std::vector<std::string>{"BIGTIFF=IF_SAFER"});
}

// The item comes back exactly as it was given, as with tfw=on, and an empty string means none was
// found. Names and values match in either case, and a side file option that is switched off does
// not count.
TEST(SideFileOption, OptionsThatWriteASideFileAreFoundWhenTrue) {
    const struct {
        std::vector<std::string> items;
        std::string found;
    } cases[] = {
        {{"TFW=YES"}, "TFW=YES"},
        {{"COMPRESS=LZW", "tfw=on"}, "tfw=on"},
        {{"WORLDFILE=TRUE"}, "WORLDFILE=TRUE"},
        {{"RPB=1"}, "RPB=1"},
        {{"RPCTXT=YES"}, "RPCTXT=YES"},
        {{"TFW=NO", "RPB=FALSE", "RPCTXT=OFF", "WORLDFILE=0"}, ""},
        {kDefaults, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.items));
        EXPECT_EQ(sideFileOption(c.items), c.found);
    }
}

// Sizes are in bytes at 4 per sample: block is one tile or strip, row all the blocks across the
// width. With 512 x 16 tiles, 1100 columns need 3 tiles, so row is 3 * 32768 = 98304. A strip
// spans the width, so both are equal, and its height is cut to the image's. With no layout given,
// a 1000-column line takes 4000 bytes and 2 lines fit in 8 KiB.
TEST(GeoTiffBlocks, TilesAreWholeStripsSpanTheWidth) {
    const struct {
        const char* name;
        std::vector<std::string> items;
        int rows;
        int cols;
        double block;
        double row;
    } cases[] = {
        {"default tiles", kDefaults, 2048, 2048, 256.0 * 256 * 4, 8 * 256.0 * 256 * 4},
        {"tiles beyond the image are allocated whole",
         {"TILED=YES", "BLOCKXSIZE=65536", "BLOCKYSIZE=65536"},
         2048,
         2048,
         65536.0 * 65536 * 4,
         65536.0 * 65536 * 4},
        {"a partial tile counts whole",
         {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=16"},
         100,
         1100,
         512.0 * 16 * 4,
         3 * 512.0 * 16 * 4},
        {"strips of a given height",
         {"TILED=NO", "BLOCKYSIZE=64"},
         1000,
         300,
         300.0 * 64 * 4,
         300.0 * 64 * 4},
        {"ROWS_PER_STRIP", {"ROWS_PER_STRIP=10"}, 1000, 300, 300.0 * 10 * 4, 300.0 * 10 * 4},
        {"a strip no taller than the image",
         {"TILED=NO", "BLOCKYSIZE=65536"},
         100,
         300,
         300.0 * 100 * 4,
         300.0 * 100 * 4},
        {"GDAL's strips of about 8 KiB",
         {"BIGTIFF=IF_SAFER"},
         1000,
         1000,
         1000.0 * 2 * 4,
         1000.0 * 2 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GeoTiffBlocks blocks = geoTiffBlocks(c.items, c.rows, c.cols);
        // Exact comparison of doubles works here because the sizes are whole numbers far below
        // 2^53; the largest, 65536 * 65536 * 4, is 2^34 and would overflow a 32-bit int.
        EXPECT_EQ(blocks.block, c.block);
        EXPECT_EQ(blocks.row, c.row);
    }
}

}  // namespace
