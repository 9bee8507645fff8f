// The library entry points' shared checks and copies (engine/filter_api.cpp,
// engine/stack_api.cpp): what a caller hands over is checked in one place,
// with one wording, whether it is an image, a tile or a channel of a stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Passes the engine's row counts on to the caller's sink and nothing else:
// each strip's run begins and ends a stage of its own, and the caller is to
// see one stage over all rows.
class StripProgress final : public ProgressSink {
  public:
    explicit StripProgress(ProgressSink& outer) : outer_(outer) {}
    void beginStage(std::string_view, std::int64_t) override {}
    void advance(std::int64_t n) override { outer_.advance(n); }
    void finish() override {}
    void interrupt() override {}

  private:
    ProgressSink& outer_;
};

}  // namespace despeckle::detail
