// The library entry points' shared checks and copies (engine/filter_api.cpp,
// engine/stack_api.cpp): what a caller hands over is checked in one place,
// with one wording, whether it is an image, a tile or a channel of a stack.
#pragma once

#include <cstddef>

#include "despeckle/despeckle.h"
#include "filter/filter_parameters.h"
#include "matrix/matrix.h"

namespace despeckle::detail {

// A matrix of the given shape, or OutOfMemory: Matrix::resize would end the
// process.
Matrix<double> allocateImage(int rows, int cols);

// Error for an empty image or one too large to pad.
void checkShape(int rows, int cols, const FilterParameters& parameters);

// The view's stride, after checking that it describes readable rows.
std::ptrdiff_t checkedStride(const ImageView& image);

// The view's values in double precision, in a matrix of their own.
Matrix<double> copyOf(const ImageView& image);

// Where a tile and its data stand in the whole image.
struct TilePlace {
    int dataRow = 0;
    int dataCol = 0;
    int dataRows = 0;
    int dataCols = 0;
    int imageRows = 0;
    int imageCols = 0;
    int row = 0;
    int col = 0;
    int rows = 0;
    int cols = 0;
};

// Error unless the tile lies in the image and its data covers it and a halo
// of `halo` pixels on every side (up to the image's border).
void checkTilePlace(const TilePlace& place, int halo);

}  // namespace despeckle::detail
