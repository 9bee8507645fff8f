// Local structure estimation for a band of rows, the first step of the
// parallel engine's unit of work.
//
// StructureRows::estimate(r0, r1, out) writes the records of image rows
// [r0, r1) exactly as estimateStructure (filter/structure_estimation.h)
// writes them, bit for bit, while holding only the data of the band:
//   - the squares x*x of the image rows r0 - g - half .. r1 - 1 + g + half
//     (g = FilterParameters::kGradientRadius), mirrored at the image border as padMirror does,
//   - the four contrast maps of rows r0 - g .. r1 - 1 + g clipped to the
//     image (the neighbourhood of the SVD is clipped, not mirrored),
// and computing each contrast as gradientPairAt does:
//   sumQ_S = sum over the taps (dy, dx) of side S, in window order, of w*q
//   sumW_S = sum of the same w in the same order (the same for every pixel)
//   L_S    = sqrt(sumQ_S / sumW_S)
// The per-pixel sums sumQ_S are formed for a run of neighbouring columns at
// once, one vector lane per column: every lane sees the same additions in the
// same order as the scalar loop, and so are the contrasts formed from them.
// The records then follow from the pairs of the clipped 3x3 neighbourhood
// through the SVD, setEstimate and combineSets, the routines of the
// whole-image stage; for a run of pixels whose neighbourhoods have the same
// shape the SVDs run in vector lanes (filter/svd_lanes.h), and so do the
// operations of setEstimate and combineSets, each lane with the scalar bits.
//
// One object per thread: the object holds its scratch. The image and the
// directional windows are read, not copied: they must stay unchanged while
// the object exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/directional_windows.h"
#include "filter/simd_level.h"
#include "filter/svd_lanes.h"
#include "matrix/matrix.h"
#include "matrix/struct_inf.h"

class StructureRows {
  public:
    // `image`: floor raised; `windows`: from buildDirectionalWindows.
    StructureRows(const Matrix<double>& image, const DirectionalWindows& windows, SimdLevel simd);

    // What one object holds for bands of `bandRows` rows of an image of
    // `cols` columns with directional windows of half size `half`, at the
    // capacity its containers may reach: the taps of the windows (up to four
    // per window cell, a container's capacity up to twice its size), the
    // squares with their padded stride, the sums, the contrast maps and the
    // pairs of a neighbourhood.
    static std::int64_t scratchBytes(int cols, int bandRows, int half);

    // REQUIRES: 0 <= r0 < r1 <= image.rows; out holds (r1 - r0) * cols records.
    void estimate(int r0, int r1, StructInf* out);

    // One weighted tap of a side: the padded-row offset of (dy, dx) and its
    // window weight.
    struct Tap {
        std::ptrdiff_t offset;
        double weight;
    };

  private:
    void fillSquares(int firstRow, int lastRow);
    // The record of one pixel, its SVDs one by one.
    StructInf estimatePixel(int r, int c, int firstRow, std::size_t mapSize);
    // The records of svdLanesOf(simd) / 2 neighbouring pixels of row r from
    // column c, whose neighbourhoods hold the rows firstDr..lastDr and all
    // three columns, their SVDs in vector lanes.
    void estimateLanes(int r, int c, int firstDr, int lastDr, int firstRow, std::size_t mapSize,
                       StructInf* out);
    void contrastRow(const double* squares, float* maps[4]);

    const Matrix<double>& image_;
    const int half_;
    const SimdLevel simd_;
    int paddedCols_ = 0;         // columns of a row of sums, a multiple of the widest vector run
    std::ptrdiff_t stride_ = 0;  // doubles per row of squares

    // Sides in the order A, B of map 0, C, D of map 1, A, B of map 2, C, D of
    // map 3 (maps: x- and y-contrast of the axial set, then of the diagonal).
    std::vector<Tap> taps_[8];
    double weightSums_[8] = {};

    std::vector<double> squares_;  // rows firstRow - half .. lastRow + half
    std::vector<double> sums_;     // 8 x paddedCols_
    std::vector<float> maps_;      // 4 maps x band rows x cols
    // The pairs of one neighbourhood: the axial set, then the diagonal set.
    std::vector<std::array<double, 2>> samples_;
    // The same pairs for a run of pixels in vector lanes, the x column, then
    // the y column, each row the axial sets of the run, then the diagonal.
    static constexpr int kLaneColumnSize = 9 * kMaxSvdLanes;  // neighbourhood rows x lanes
    std::vector<double> laneColumns_;
};
