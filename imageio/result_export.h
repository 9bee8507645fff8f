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
#pragma once

#include "matrix/matrix.h"

template <>
bool Matrix<double>::toByteImage(Matrix<int>& out, int mode) const;
