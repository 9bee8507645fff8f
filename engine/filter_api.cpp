// The library's entry point (include/despeckle/despeckle.h): checks what it
// is handed, makes the working copy, and runs either the banded engine or the
// whole-image stages.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "despeckle/despeckle.h"
#include "engine/api_support.h"
#include "engine/run_settings.h"
#include "filter/floor.h"
#include "filter/kernel_forming.h"
#include "filter/parameter_table.h"
#include "filter/region_growing.h"
#include "filter/scatterers.h"
#include "filter/simd_level.h"
#include "filter/speckle_estimate.h"
#include "filter/structure_estimation.h"

namespace despeckle {

namespace detail {

// A matrix of the given shape, or Error: Matrix::resize would end the process.
Matrix<double> allocateImage(int rows, int cols) {
    Matrix<double> m;
    m.rows = rows;
    m.cols = cols;
    // A non-zero return means the allocation failed; it becomes an exception here so that the
    // message can name the shape.
    if (m.allocate(rows, cols) != 0)
        throw OutOfMemory("not enough memory for an image of " + std::to_string(rows) + " x " +
                          std::to_string(cols) + " pixels");
    return m;
}

// Callers run this before they allocate anything of the image's size. The test for empty comes
// first, so the padding test sees only positive dimensions.
void checkShape(int rows, int cols, const FilterParameters& parameters) {
    if (rows < 1 || cols < 1)
        throw Error("the image must have at least one row and one column (it has " +
                    std::to_string(rows) + " x " + std::to_string(cols) + ")");
    // The margin only feeds the message; the decision is made by paddedImageFits.
    const std::int64_t margin = parameters.largestPadding();
    if (!paddedImageFits(parameters, rows, cols))
        throw Error("the image of " + std::to_string(rows) + " x " + std::to_string(cols) +
                    " pixels is too large to filter: padded by " + std::to_string(margin) +
                    " pixels on every side it would exceed " + std::to_string(INT32_MAX) +
                    " pixels");
}

// The view's stride, after checking that it describes readable rows.
std::ptrdiff_t checkedStride(const ImageView& image) {
    // The stride counts elements, not bytes, and 0 stands for rows packed without gaps. With 100
    // columns, a rowStride of 0 gives 100, while 128 puts row 2 at element 256. A negative stride
    // is refused below, being shorter than the width.
    const std::ptrdiff_t stride = image.rowStride == 0 ? image.cols : image.rowStride;
    if (image.data == nullptr) throw Error("the image view has no data");
    if (stride < image.cols)
        throw Error("the row stride of the image view (" + std::to_string(stride) +
                    ") is shorter than its width (" + std::to_string(image.cols) + ")");
    return stride;
}

// The view's values in double precision, in a matrix of their own.
Matrix<double> copyOf(const ImageView& image) {
    const std::ptrdiff_t stride = checkedStride(image);
    Matrix<double> copy = allocateImage(image.rows, image.cols);
    for (int r = 0; r < image.rows; ++r) {
        double* out = copy.rowTable[r];
        // The cast has to come before the offset, because the stride is in elements of the view's
        // own type. Every type other than kFloat64 is read as float.
        if (image.type == ElementType::kFloat64) {
            const double* in = static_cast<const double*>(image.data) + r * stride;
            for (int c = 0; c < image.cols; ++c) out[c] = in[c];
        } else {
            const float* in = static_cast<const float*>(image.data) + r * stride;
            for (int c = 0; c < image.cols; ++c) out[c] = static_cast<double>(in[c]);
        }
    }
    return copy;
}

// All positions are in coordinates of the whole image, for the tile as well as for its data. The
// data may reach further than the halo asks; only too little of it is an error.
void checkTilePlace(const TilePlace& t, int halo) {
    // Formats a half-open range for the messages: first 10 and count 5 give [10, 15).
    auto span = [](int first, int count) {
        return "[" + std::to_string(first) + ", " + std::to_string(first + count) + ")";
    };
    if (t.imageRows < 1 || t.imageCols < 1) throw Error("the whole image must not be empty");
    if (t.rows < 1 || t.cols < 1) throw Error("the tile must not be empty");
    if (t.row < 0 || t.col < 0 || t.row + t.rows > t.imageRows || t.col + t.cols > t.imageCols)
        throw Error("the tile rows " + span(t.row, t.rows) + ", columns " + span(t.col, t.cols) +
                    " lie outside the image of " + std::to_string(t.imageRows) + " x " +
                    std::to_string(t.imageCols));
    if (t.dataRow < 0 || t.dataCol < 0 || t.dataRow + t.dataRows > t.imageRows ||
        t.dataCol + t.dataCols > t.imageCols)
        throw Error("the tile's data lies outside the image");
    // The halo is cut off at the image's border, where no pixels exist to supply it. A tile of
    // rows 0 to 99 with a halo of 8 in an image of 500 rows needs data for rows 0 up to but not
    // including 108.
    const int needTop = std::max(0, t.row - halo);
    const int needLeft = std::max(0, t.col - halo);
    const int needBottom = std::min(t.imageRows, t.row + t.rows + halo);
    const int needRight = std::min(t.imageCols, t.col + t.cols + halo);
    if (t.dataRow > needTop || t.dataCol > needLeft || t.dataRow + t.dataRows < needBottom ||
        t.dataCol + t.dataCols < needRight)
        throw Error("the tile's data must cover rows " + span(needTop, needBottom - needTop) +
                    " and columns " + span(needLeft, needRight - needLeft) +
                    " (the tile and a halo of " + std::to_string(halo) + " pixels)");
}

}  // namespace detail

using detail::allocateImage;
using detail::checkedStride;
using detail::checkShape;
using detail::copyOf;

namespace {

// Runs the stages over the whole image, one after the other. The image is raised to its floor in
// place and must stay alive and unchanged through both passes, since each averages its values.
Matrix<double> runReference(Matrix<double>& image, const FilterParameters& parameters,
                            const RunOptions& options) {
    // Stands in when the caller gave no sink, so that the stages can report without testing for
    // null.
    Progress disabled;
    ProgressSink& bar = options.progress != nullptr ? *options.progress : disabled;
    // Polled only ahead of a stage, so a stage that has begun runs to its end before a
    // cancellation takes effect. The sink is told before the exception leaves.
    auto checkCancel = [&] {
        if (options.cancel != nullptr && options.cancel->load()) {
            bar.interrupt();
            throw Cancelled();
        }
    };
    // A floor from the caller replaces the one found in this image. A tile needs that, because its
    // data alone need not lead to the whole image's floor.
    if (options.floor)
        raiseRowsToFloor(image, *options.floor, 0, image.rows);
    else
        raiseFloor(image);
    // One pass of the three stages: similarities of `guide`, means of
    // `values`. Its structure and kernels go when it returns, before the
    // next pass makes its own.
    auto onePass = [&](const Matrix<double>& guide, const FilterParameters& pass,
                       const Matrix<unsigned char>* scatterers = nullptr) {
        checkCancel();
        bar.beginStage("Structure estimation", 1);
        const Matrix<StructInf> structure = estimateStructure(guide, pass);
        bar.advance(1);
        bar.finish();
        checkCancel();
        bar.beginStage("Kernel forming", 1);
        const Matrix<oval_Array<float>> kernels = formKernels(structure, pass);
        bar.advance(1);
        bar.finish();
        checkCancel();
        bar.beginStage("Region growing", 1);
        Matrix<double> result = growRegions(guide, image, kernels, pass, scatterers);
        bar.advance(1);
        bar.finish();
        return result;
    };
    FilterParameters firstPass = parameters;
    firstPass.passes = 1;
    // This branch ends in a return after one pass, so the second pass below is reached only
    // without scatterers.
    if (parameters.scatterers()) {
        // The scatterers, and the guide that sees them at their background's
        // level, from the floor-raised image.
        Matrix<unsigned char> mask;
        mask.rows = image.rows;
        mask.cols = image.cols;
        // The handler in filter() turns this into OutOfMemory with the image's shape.
        if (mask.allocate(image.rows, image.cols) != 0) throw std::bad_alloc();
        Matrix<double> guide = allocateImage(image.rows, image.cols);
        // Mask and guide are both outputs and must have the image's shape beforehand. The
        // similarities then come from the guide, while the means are still taken from the image
        // itself.
        findScatterers(image,
                       scattererTestFor(parameters.scattererLooks, parameters.scattererFalseAlarm),
                       0, image.rows, mask, guide);
        return onePass(guide, firstPass, &mask);
    }
    Matrix<double> result = onePass(image, firstPass);
    if (parameters.passes != 2) return result;
    // The second pass: the stages again on the first pass's result, the mean
    // still of the floor-raised image.
    return onePass(result, parameters.secondPass());
}

// Raises the floor in the caller's matrix, then lets the engine filter it into a new one. The
// floor has to come first, as run() is handed the raised image.
Matrix<double> runBanded(Matrix<double>& image, const FilterParameters& parameters,
                         const RunOptions& options) {
    ParallelEngine engine(parameters, engineSettingsOf(options));
    if (options.floor)
        engine.raiseFloorTo(image, *options.floor);
    else
        engine.raiseFloor(image);
    Matrix<double> result;
    // A false return is taken as a cancelled run. The exception leaves before the statistics are
    // copied, so the caller's stats keep their old content then.
    if (!engine.run(image, result, options.progress)) throw Cancelled();
    if (options.stats != nullptr) *options.stats = engine.stats();
    return result;
}

}  // namespace

const char* version() { return DESPECKLE_LIBRARY_VERSION; }

SimdLevel simdLevel() { return ::bestSimdLevel(); }

// The rules are the parameter table's, the one place that states them.
std::string checkParameters(const FilterParameters& p) { return checkFilterParameters(p); }

// The order of the steps matters: masked pixels are zeroed, intensities become amplitudes, the
// filter runs, amplitudes become intensities again, and the masked pixels get their fill value
// last.
Image filter(Image&& image, const FilterParameters& parameters, const RunOptions& options) {
    // All argument checks stand before the move, so a call refused by them leaves the caller's
    // image intact.
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    checkShape(image.rows(), image.cols(), parameters);
    if (options.threads < 0 || options.bandRows < 0)
        throw Error("threads and bandRows must not be negative");
    // The image's buffer becomes the working copy (a Matrix takes it over).
    Matrix<double> work = std::move(image);
    const std::size_t pixels = static_cast<std::size_t>(work.rows) * work.cols;
    // The mask is packed, one flag per pixel in row order. Zeroing comes before the domain step so
    // that a negative placeholder under the mask is not reported as a negative intensity.
    if (options.noData != nullptr)
        for (std::size_t k = 0; k < pixels; ++k)
            if (options.noData[k] != 0) work.data[k] = 0.0;
    // The stages work on amplitudes. An intensity of 9 goes in as 3, and if the filter makes it 4,
    // the caller gets 16.
    if (options.domain == Domain::kIntensity) {
        for (std::size_t k = 0; k < pixels; ++k) {
            // On a negative value the flat index is turned back into a position for the error:
            // with 100 columns, k = 250 is row 2, column 50.
            const double x = work.data[k];
            // NaNs pass, as they do through the filter.
            if (x < 0.0)
                throw NegativeIntensity(static_cast<int>(k / static_cast<std::size_t>(work.cols)),
                                        static_cast<int>(k % static_cast<std::size_t>(work.cols)),
                                        x);
            work.data[k] = std::sqrt(x);
        }
    }
    // The working copy is declared outside the block so that the handler can still name its shape.
    try {
        // Every mode other than kReference takes the banded engine.
        Matrix<double> result = options.mode == Mode::kReference
                                    ? runReference(work, parameters, options)
                                    : runBanded(work, parameters, options);
        if (options.domain == Domain::kIntensity)
            for (std::size_t k = 0; k < pixels; ++k)
                result.data[k] = result.data[k] * result.data[k];
        // Written after the squaring, so the fill value arrives as given; a noDataValue of -9999
        // would otherwise come out as 99980001.
        if (options.noData != nullptr)
            for (std::size_t k = 0; k < pixels; ++k)
                if (options.noData[k] != 0) result.data[k] = options.noDataValue;
        return static_cast<Image>(std::move(result));
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("not enough memory to filter an image of " + std::to_string(work.rows) +
                          " x " + std::to_string(work.cols) + " pixels");
    }
}

Image filter(const ImageView& image, const FilterParameters& parameters,
             const RunOptions& options) {
    // The same checks run again in the overload called below. They are made here too because the
    // copy allocates rows x cols values, which a bad call should not cost. The caller's buffer is
    // only read.
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    checkShape(image.rows, image.cols, parameters);
    return filter(copyOf(image), parameters, options);
}

// Scans the pixels as filter() would see them, without masked ones and with intensities as roots.
// The result is therefore an amplitude in both domains, the unit in which filter() applies
// options.floor. An empty image gives 0 instead of an error.
double floorOf(const ImageView& image, const RunOptions& options) {
    if (image.rows < 1 || image.cols < 1) return 0.0;
    const std::ptrdiff_t stride = checkedStride(image);
    const bool intensity = options.domain == Domain::kIntensity;
    FloorScan scan;
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            // The mask has no stride of its own, so flag and pixel need separate indices. With 100
            // columns and a stride of 128, row 2, column 5 has flag 205 and pixel 261.
            const std::size_t k = static_cast<std::size_t>(r) * image.cols + c;
            if (options.noData != nullptr && options.noData[k] != 0) continue;
            double x =
                image.type == ElementType::kFloat64
                    ? static_cast<const double*>(image.data)[r * stride + c]
                    : static_cast<double>(static_cast<const float*>(image.data)[r * stride + c]);
            // The root of a negative intensity is no number and so no floor;
            // filter() refuses such an image anyway.
            if (intensity) x = x >= 0.0 ? std::sqrt(x) : 0.0;
            scan.add(x);
        }
    }
    return scan.floor();
}

// Feeds the image to the statistics from top to bottom. Unlike floorOf, it takes no roots: the
// values go in as stored, and the constructor's flag says whether they are amplitudes. An empty
// image gives a default estimate.
SpeckleEstimate estimateSpeckle(const ImageView& image, const RunOptions& options) {
    if (image.rows < 1 || image.cols < 1) return SpeckleEstimate{};
    const std::ptrdiff_t stride = checkedStride(image);
    SpeckleStatistics statistics(image.cols, options.domain == Domain::kAmplitude);
    // In strips of the blocks' height, so that the copy stays small.
    const int strip = SpeckleStatistics::kStripRows;
    std::vector<double> rows(static_cast<std::size_t>(strip) * image.cols);
    for (int r0 = 0; r0 < image.rows; r0 += strip) {
        // The last strip may be shorter: strips of 16 rows would split 40 rows into 16, 16 and 8.
        // The buffer is reused, so only its first count rows belong to the current strip.
        const int count = std::min(strip, image.rows - r0);
        for (int r = 0; r < count; ++r) {
            double* out = rows.data() + static_cast<std::size_t>(r) * image.cols;
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r0 + r) * stride;
            if (image.type == ElementType::kFloat64) {
                const double* in = static_cast<const double*>(image.data) + at;
                for (int c = 0; c < image.cols; ++c) out[c] = in[c];
            } else {
                const float* in = static_cast<const float*>(image.data) + at;
                for (int c = 0; c < image.cols; ++c) out[c] = static_cast<double>(in[c]);
            }
        }
        // Moves the packed mask to the strip's first row, to match the rows in the buffer, which
        // are packed as well.
        const unsigned char* flags =
            options.noData != nullptr ? options.noData + static_cast<std::size_t>(r0) * image.cols
                                      : nullptr;
        statistics.addRows(rows.data(), count, flags);
    }
    return statistics.estimate();
}

// filterTile checks the data against this same number, so data cut with this halo, clipped at the
// image's border, passes.
int tileHalo(const FilterParameters& parameters) { return parameters.filterMargin(); }

// Filters all the data handed over, halo included, and keeps only the tile. The halo gives the
// pixels at the tile's edge their real neighbours in place of padding.
Image filterTile(const Tile& tile, const FilterParameters& parameters, const RunOptions& options) {
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    const ImageView& data = tile.data;
    // The fields are filled by position and are all integers, so this order must follow the
    // declaration of TilePlace; a swapped pair would still compile.
    detail::checkTilePlace({tile.dataRow, tile.dataCol, data.rows, data.cols, tile.imageRows,
                            tile.imageCols, tile.row, tile.col, tile.rows, tile.cols},
                           tileHalo(parameters));
    // The tile's floor overrides any in the options, and the copy keeps the caller's options
    // unchanged. A noData mask passes through as it is, so it must be laid out for the tile's
    // data, not for the tile or the whole image.
    RunOptions own = options;
    own.floor = tile.floor;
    Matrix<double> whole = filter(copyOf(data), parameters, own);
    Matrix<double> out = allocateImage(tile.rows, tile.cols);
    for (int r = 0; r < tile.rows; ++r) {
        // Shifts from image coordinates to those of the data: a tile at row 200 whose data begins
        // at row 192 starts at row 8 of the filtered matrix.
        const double* in = whole.rowTable[tile.row - tile.dataRow + r] + (tile.col - tile.dataCol);
        std::copy(in, in + tile.cols, out.rowTable[r]);
    }
    return static_cast<Image>(std::move(out));
}

}  // namespace despeckle
