// Result export: Matrix<double>::toByteImage and SpeckleFilter::exportResult.
//
// toByteImage(out, mode): out = grey levels of this matrix, same shape.
//   mode -1: g = floor(s + 0.5), s = float((float(x) - min) * 255 / (max - min))
//   other:   f = float(x); g = 0 if f < 0, 255 if f > 255, else floor(f + 0.5)
//   NaN maps to 0 in both modes; stretch values outside 0..255 (possible only
//   when max > min does not hold or a value overflows single precision) are
//   pinned to 0 and 255.
// exportResult (declared in app/speckle_filter.h) prints
// "The min and max are %f,%f." (not for an empty result; over every pixel, nodata ones
// included) and writes "<base>_T1.bmp", pixels flagged in `noData` as 0, through a
// temporary file "despeckle-<pid>-<k>.tmp" beside it, created exclusively and renamed over the
// result only when it is complete and closed. Failures, each after which the temporary is gone and
// an earlier result is untouched:
//   "Error: this file can not be open!"     the temporary cannot be created
//   "Error: this file can not be written!"  a write, the close or the rename failed
//   "Error: this Image is wrong!"           (from the writer) the result is empty
//
// The steps of exportResult, for an export that computes the range and the
// grey levels on several threads (ParallelEngine::exportResult): it gives
// the same line and the same file when it prints the same range and fills
// every grey level with greyLevel and the mask.
#pragma once

#include <string>
#include <vector>

#include "matrix/matrix.h"

template <>
bool Matrix<double>::toByteImage(Matrix<int>& out, int mode) const;

// The grey level of a result value: toByteImage's mode 1.
int greyLevel(double x);

// "The min and max are %f,%f." on standard output.
void printResultRange(double min, double max);

// Sets the grey levels of rows [r0, r1) whose `noData` flag is set to 0; does
// nothing unless `noData` holds one flag per pixel.
void maskNoData(Matrix<int>& grey, const std::vector<unsigned char>& noData, int r0, int r1);

// Writes `grey` as "<baseName>_T1.bmp" through the temporary, with the
// failures listed above; 0 on success, 1 after a failure.
int writeGreyResult(Matrix<int>& grey, const std::string& baseName);

// The whole export of `result` on one thread, as described above.
int exportResult(const Matrix<double>& result, const std::vector<unsigned char>& noData,
                 const std::string& baseName);
