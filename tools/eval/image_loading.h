// Loads an image for the evaluation with the system's own readers: a name
// ending in ".bin" is a text matrix file (readTextMatrix), anything else a BMP
// (readBmp, channel 0: the grey level, or red for a 24-bit file). The readers'
// progress lines are kept off standard output, which carries only the report.
#pragma once

#include <string>

#include "matrix/matrix.h"

namespace despeckle_tools {

// Returns false with one line naming `path` in *error when the file cannot be
// read or holds no image.
bool loadImage(const std::string& path, Matrix<double>* image, std::string* error);

}  // namespace despeckle_tools
