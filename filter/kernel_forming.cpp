/*
 * Turns structure records into normalised patch weights: formKernels hands each record to
 * formPixelKernel, which appends the raw weights while summing them and then divides them by that
 * sum.
 */
#include "filter/kernel_forming.h"

#include <algorithm>
#include <cmath>

#include "filter/kernel_shape.h"

Matrix<oval_Array<float>> formKernels(const Matrix<StructInf>& structure,
                                      const FilterParameters& parameters) {
    const int half = parameters.patchHalf();
    const int size = parameters.patchSize;
    const float hSquared = parameters.hSquared();
    Matrix<oval_Array<float>> kernels;
    kernels.resize(structure.rows, structure.cols);
    for (int r = 0; r < structure.rows; ++r)
        for (int c = 0; c < structure.cols; ++c)
            formPixelKernel(structure.rowTable[r][c], half, size, hSquared, kernels.rowTable[r][c]);
    return kernels;
}

void formPixelKernel(const StructInf& record, int half, int size, float hSquared,
                     oval_Array<float>& kernel) {
    kernel.clear();
    const auto [gamma, a, b, cc] = kernelShapeOf(record);
    const double h2 = static_cast<double>(hSquared);
    double sum = 0.0;
    for (int dy = -half; dy <= half; ++dy) {
        for (int dx = -half; dx <= half; ++dx) {
            const double x = dx;
            const double y = dy;
            // The grouping of the terms is that of formKernelRows, which has to give the same
            // bits; regrouping them here could change the rounding.
            const double q = (x * cc) * x + (x * ((b * 2) * y) + static_cast<double>(dy * dy) * a);
            const float w = static_cast<float>(std::exp(-((q * gamma) / h2)));
            kernel.append(w);
            // Sums the narrowed float, not the double from exp, so the divisor is the total of the
            // weights as stored.
            sum += static_cast<double>(w);
        }
    }
    // size = 2*half + 1 for the odd sizes that reach the stage; the bound only
    // keeps an inconsistent pair of arguments inside the kernel.
    const int weights = std::min(size * size, kernel.count);
    // With finite coefficients the centre has q = 0 and weight 1, so sum is not 0. Nine equal
    // weights of 1 each become 1/9.
    for (int i = 0; i < weights; ++i)
        kernel.items[i] = static_cast<float>(static_cast<double>(kernel.items[i]) / sum);
}
