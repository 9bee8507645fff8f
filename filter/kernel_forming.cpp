#include "filter/kernel_forming.h"

#include <algorithm>
#include <cmath>

#include "filter/kernel_shape.h"

void SpeckleFilter::formKernels(int half, int size) {
    // Resizing through 1 x 1 empties every kernel even when the shape is
    // unchanged from an earlier run of the stage.
    kernels.resize(1, 1);
    kernels.rowTable[0][0].clear();
    kernels.resize(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) formPixelKernel(c, r, half, size, kernels.rowTable[r][c]);
}

void SpeckleFilter::formPixelKernel(int col, int row, int half, int size,
                                    oval_Array<float>& kernel) const {
    kernel.clear();
    const auto [gamma, a, b, cc] = kernelShapeOf(structure.rowTable[row][col]);
    const double h2 = static_cast<double>(hSquared);
    double sum = 0.0;
    for (int dy = -half; dy <= half; ++dy) {
        for (int dx = -half; dx <= half; ++dx) {
            const double x = dx;
            const double y = dy;
            const double q = (x * cc) * x + (x * ((b * 2) * y) + static_cast<double>(dy * dy) * a);
            const float w = static_cast<float>(std::exp(-((q * gamma) / h2)));
            kernel.append(w);
            sum += static_cast<double>(w);
        }
    }
    // size = 2*half + 1 for the odd sizes that reach the stage; the bound only
    // keeps an inconsistent pair of arguments inside the kernel.
    const int weights = std::min(size * size, kernel.count);
    for (int i = 0; i < weights; ++i)
        kernel.items[i] = static_cast<float>(static_cast<double>(kernel.items[i]) / sum);
}
