// The layout of a GeoTIFF result as its creation options describe it, worked
// out without GDAL: which options are in force once the given ones are merged
// over the defaults, which of them would make GDAL write a file beside the
// result, and what GDAL's GeoTIFF writer holds in memory for them.
//
// mergeCreationOptions(defaults, given): the defaults, each replaced by a
// given option of the same NAME (compared as GDAL compares them, without
// regard to case), then the given options in their order; of a name given
// more than once only the last item is kept (GDAL would take the first, and
// a later --co is meant to win). Two defaults go
// when what they describe is gone:
//   - BLOCKXSIZE and BLOCKYSIZE describe tiles: with a given TILED that is
//     false (NO, FALSE, OFF, 0) they go, and the strips are as tall as a
//     given BLOCKYSIZE or ROWS_PER_STRIP says, else as GDAL makes them;
//   - PREDICTOR works only with LZW, DEFLATE and ZSTD: with another given
//     COMPRESS (NONE, LERC, ...) it goes.
//
// sideFileOption(items): the first item that makes GDAL write a file of its
// own beside the GeoTIFF (TFW, WORLDFILE, RPB, RPCTXT with a true value), or
// empty. The GeoTIFF is written under a temporary name in a private folder
// and only the GeoTIFF is renamed into place, so such a file would be left in
// that folder and never reach the result's; the tool refuses those options.
// The georeference (and any RPCs) are inside the GeoTIFF itself.
//
// geoTiffBlocks(items, rows, cols): the size of the blocks of a rows x cols
// float32 GeoTIFF laid out by `items`, for the memory check.
#pragma once

#include <string>
#include <vector>

#include "imageio/gdal_raster.h"

// The creation options a GeoTIFF of `options` is written with: the classic
// layout's BIGTIFF=IF_SAFER, or a product's given options merged over
// defaultProductCreationOptions().
std::vector<std::string> geoTiffCreationOptions(const GeoTiffOptions& options);

std::vector<std::string> mergeCreationOptions(const std::vector<std::string>& defaults,
                                              const std::vector<std::string>& given);

std::string sideFileOption(const std::vector<std::string>& items);

// The blocks of a GeoTIFF layout, in bytes of float32 pixels.
struct GeoTiffBlocks {
    double block = 0.0;  // one block: a tile, or one strip
    double row = 0.0;    // the blocks of one row of tiles (one strip for strips)
};
GeoTiffBlocks geoTiffBlocks(const std::vector<std::string>& items, int rows, int cols);

// The side files GDAL takes for part of a raster "<name>": "<name>" followed
// by each of these (its statistics and georeference, its overviews, its
// mask, and an old-style .aux of overviews; upper-case forms where GDAL
// looks for them on case-sensitive file systems). The named form removes
// those of an earlier result at its -o path as the new one takes its place
// (SafeOutputFile::setCompanionSuffixes). World files (<base>.tfw, .wld)
// are named after the base name, which other files may share, and stay.
std::vector<std::string> rasterCompanionSuffixes();
