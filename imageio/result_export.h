// Result export: Matrix<double>::toByteImage and SpeckleFilter::exportResult.
//
// toByteImage(out, mode): out = grey levels of this matrix, same shape.
//   mode -1: g = floor(s + 0.5), s = float((float(x) - min) * 255 / (max - min))
//   other:   f = float(x); g = 0 if f < 0, 255 if f > 255, else floor(f + 0.5)
// exportResult (declared in app/speckle_filter.h) prints
// "The min and max are %f,%f." and writes "<base>_T1.bmp" through a temporary
// file that is renamed over the result only when it is complete.
#pragma once

#include "matrix/matrix.h"

template <>
bool Matrix<double>::toByteImage(Matrix<int>& out, int mode) const;
