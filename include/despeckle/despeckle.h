// The despeckle library: filter one image, silently, in memory.
//
// This is the entry point that the command line, the helper programs, the
// benchmarks and bindings to other languages call. A call reads the image it
// is handed, never prints, never touches a file and never ends the process:
// bad parameters, an image it cannot filter and exhausted memory are thrown
// as despeckle::Error, whose what() is one line naming the problem.
//
// Example:
//   FilterParameters p;
//   p.enl = 2; p.threshold = 0.4f; p.h = 0.75f; p.kernelRadius = 1.25f;
//   p.windowSize = 15; p.patchSize = 5;
//   despeckle::RunOptions options;
//   options.threads = 4;
//   Matrix<double> out = despeckle::filter(
//       despeckle::ImageView::of(pixels.data(), rows, cols), p, options);
//
// The result is the same to the bit for every thread count, band height and
// mode, and equals what the command line writes into its float result.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/progress.h"
#include "engine/parallel_engine.h"
#include "filter/filter_parameters.h"
#include "matrix/matrix.h"

namespace despeckle {

// A failure of a call: what() is one line, for example
// "windowSize must be an odd integer from 1 to 46339 (it is 4)".
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Memory ran out for the image, the result or the stages' working data.
class OutOfMemory : public Error {
  public:
    using Error::Error;
};

// The run was stopped through RunOptions::cancel.
class Cancelled : public Error {
  public:
    Cancelled() : Error("the run was cancelled") {}
};

// An intensity (power) value below zero, which has no amplitude.
class NegativeIntensity : public Error {
  public:
    NegativeIntensity(int row, int col, double value)
        : Error("a negative intensity (" + std::to_string(value) + ") at row " +
                std::to_string(row) + ", column " + std::to_string(col)),
          row(row),
          col(col),
          value(value) {}
    int row;
    int col;
    double value;
};

enum class ElementType { kFloat64, kFloat32 };

// What the values are. The filter's estimate is the root mean square of a
// region, the maximum-likelihood amplitude: amplitudes are filtered as they
// are; intensities (power, amplitude squared) are filtered as their square
// roots and the result squared back, so that it is intensity too.
enum class Domain { kAmplitude, kIntensity };

// A read-only view of rows x cols values; element (r, c) is at
// data + r * rowStride + c, in elements of `type`.
struct ImageView {
    const void* data = nullptr;
    int rows = 0;
    int cols = 0;
    std::ptrdiff_t rowStride = 0;  // 0: cols (rows stored back to back)
    ElementType type = ElementType::kFloat64;

    static ImageView of(const double* data, int rows, int cols, std::ptrdiff_t rowStride = 0) {
        return ImageView{data, rows, cols, rowStride, ElementType::kFloat64};
    }
    static ImageView of(const float* data, int rows, int cols, std::ptrdiff_t rowStride = 0) {
        return ImageView{data, rows, cols, rowStride, ElementType::kFloat32};
    }
};

enum class Mode {
    // The banded parallel engine: bounded scratch, all cores.
    kBanded,
    // The straightforward whole-image stages on one thread (the oracle that
    // the engine is tested against): several times slower, some 300 bytes
    // per pixel; the same result.
    kReference,
};

struct RunOptions {
    Mode mode = Mode::kBanded;
    Domain domain = Domain::kAmplitude;  // kIntensity: negative values throw NegativeIntensity
    int threads = 0;   // worker threads of kBanded; 0: one per hardware thread
    int bandRows = 0;  // seed rows per band of kBanded; 0: chosen by the engine
    // rows * cols flags, row-major, non-zero where the image has no data:
    // those pixels enter the filter as 0 (and so at the floor, as the
    // command line's readers pass them) and leave it as noDataValue.
    // Null: every pixel has data.
    const unsigned char* noData = nullptr;
    double noDataValue = std::numeric_limits<double>::quiet_NaN();
    // Told the stages' progress (kBanded: one stage, "Filtering", counted in
    // rows; kReference: the three stages, one unit each). May be null.
    ProgressSink* progress = nullptr;
    // Checked between bands: once set, the call throws Cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Count the patch comparisons and terms into stats (a few per cent slower).
    bool countWork = false;
    // Filled with what the engine did (kBanded); may be null.
    EngineStats* stats = nullptr;
    // The floor to raise the image to instead of its own smallest positive
    // value: a tile of a larger image is raised to the whole image's floor
    // (floorOf), as a whole-image run would raise it.
    std::optional<double> floor;
};

// The floor of an image as the filter finds it: its smallest positive value
// after the conversion of `options.domain` (square roots for intensities),
// pixels flagged in `options.noData` left out; 0 when there is none. The
// floors of parts of an image merge by their minimum (0 counting as none).
double floorOf(const ImageView& image, const RunOptions& options = {});

// The halo a tile needs on every side for its result to be that of the whole
// image: max(directionalHalf + 1, windowHalf + patchHalf). A structure
// record reads the contrasts of its 3 x 3 neighbourhood, each from the
// directional windows around it; a seed's growth reads the pixels of its
// search window and their patches.
int tileHalo(const FilterParameters& parameters);

// One tile of a larger image, with the data around it that the tile's
// result depends on.
struct Tile {
    // Rows [dataRow, dataRow + data.rows) and columns [dataCol, dataCol +
    // data.cols) of the whole image: the tile and at least tileHalo() pixels
    // around it on every side, or up to the image's border where it is
    // nearer.
    ImageView data;
    int dataRow = 0;
    int dataCol = 0;
    int imageRows = 0;  // the whole image
    int imageCols = 0;
    // The tile, rows [row, row + rows) and columns [col, col + cols) of the
    // whole image, inside the data.
    int row = 0;
    int col = 0;
    int rows = 0;
    int cols = 0;
    // The whole image's floorOf (with the same domain and nodata).
    double floor = 0.0;
};

// The tile's part of the whole image's result, tile.rows x tile.cols, to the
// bit as filter() of the whole image gives it. options.noData, when given,
// holds one flag per pixel of tile.data; options.floor is ignored (the
// tile's floor is used). Throws Error when the data does not cover the tile
// and its halo.
Matrix<double> filterTile(const Tile& tile, const FilterParameters& parameters,
                          const RunOptions& options = {});

// "" when the parameters satisfy what FilterParameters REQUIRES, otherwise
// the one line that names the first one that does not.
std::string checkParameters(const FilterParameters& parameters);

// The filtered image, rows x cols, in double precision.
// Throws Error for bad parameters, an empty or oversized image, a view
// without data or with a row stride shorter than its width, and exhausted
// memory; Cancelled when cancelled.
Matrix<double> filter(const ImageView& image, const FilterParameters& parameters,
                      const RunOptions& options = {});

// The same for an image the caller hands over: its buffer becomes the
// filter's working copy (the floor is raised in it), so no copy is made.
Matrix<double> filter(Matrix<double>&& image, const FilterParameters& parameters,
                      const RunOptions& options = {});

}  // namespace despeckle
