// Loads an image for the evaluation through the system's reader entry point
// (imageio/read_image.h): a name ending in ".bin" is a text matrix file, one
// ending in ".tif" or ".tiff" a raster GDAL reads (band 1, full precision:
// the natural scenes' float32 GeoTIFFs), anything else a BMP (channel 0: the
// grey level, or red for a 24-bit file).
// The readers' progress lines are discarded, so standard output carries only
// the report.
#pragma once

#include <string>

#include "matrix/matrix.h"

namespace despeckle_tools {

// Returns false with one line naming `path` in *error when the file cannot be
// read or holds no image:
//   "Error: <path> can not be opened (<reason>)!"
//   "Error: <path> holds no image (not a BMP file, or of no pixels)!"
//   or the reader's own line.
bool loadImage(const std::string& path, Matrix<double>* image, std::string* error);

}  // namespace despeckle_tools
