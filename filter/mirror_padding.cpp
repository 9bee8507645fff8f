/*
 * Pads by looking up a reflected source index for each output row and column.
 */
#include "filter/mirror_padding.h"

int mirrorIndex(int i, int n) {
    // A length of 1 would make the period 0 and the remainder undefined.
    if (n <= 1) return 0;
    const int period = 2 * n - 2;
    int k = i % period;
    // The remainder keeps the sign of i: for n = 4, i = -8 gives -2, then 4, and returns 6 - 4 =
    // 2.
    if (k < 0) k += period;
    return k < n ? k : period - k;
}

void padMirror(const Matrix<double>& image, Matrix<double>& out, int margin) {
    const int rows = image.rows;
    const int cols = image.cols;
    out.resize(rows + 2 * margin, cols + 2 * margin);
    for (int j = 0; j < out.rows; ++j) {
        const double* src = image.rowTable[mirrorIndex(j - margin, rows)];
        double* dst = out.rowTable[j];
        for (int k = 0; k < out.cols; ++k) dst[k] = src[mirrorIndex(k - margin, cols)];
    }
}
