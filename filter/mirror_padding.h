// Mirror padding of an image.
//
//   out[j][k] = image[mirrorIndex(j - margin, rows)][mirrorIndex(k - margin, cols)]
//   out is (rows + 2*margin) x (cols + 2*margin)
//
// The border pixel is the mirror axis and is not repeated: the row above row 0
// copies row 1, the row below row n-1 copies row n-2. Indices that fall beyond
// the mirror image reflect again, so the mapping is periodic with period
// 2n - 2 and any margin works; an axis of length 1 maps every index to 0.
// Both the structure estimation (margin = half size of the directional
// windows) and the region growing (margin = patch half) pad this way, so the
// stages never test bounds when they read a window or a patch.
#pragma once

#include "matrix/matrix.h"

// Reflection of index i into [0, n), n >= 1:
//   i for 0 <= i < n, -i for i < 0, 2n - 2 - i for i >= n, repeated.
int mirrorIndex(int i, int n);

// Fills `out` with `image` padded by `margin` on every side as above.
void padMirror(const Matrix<double>& image, Matrix<double>& out, int margin);
