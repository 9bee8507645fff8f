#include "filter/kernel_rows.h"

#include <cmath>
#include <cstddef>

void formKernelRows(const StructInf* records, int count, int half, float hSquared, float* kernels) {
    const int size = 2 * half + 1;
    const std::ptrdiff_t items = static_cast<std::ptrdiff_t>(size) * size;
    const double h2 = static_cast<double>(hSquared);
    for (int i = 0; i < count; ++i) {
        const StructInf& rec = records[i];
        float* kernel = kernels + i * items;
        const double gamma = rec.scale;
        const double sigma = rec.elongation;
        const double theta = (rec.angle * 3.14159265359) / 180;
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        const double d = 1 / sigma - sigma;
        const double a = d * (s * s) + sigma;
        const double b = (d * c) * s;
        const double cc = (1 - s * s) * d + sigma;
        double sum = 0.0;
        float* w = kernel;
        for (int dy = -half; dy <= half; ++dy) {
            const double y = dy;
            const double yy = static_cast<double>(dy * dy) * a;
            const double by = (b * 2) * y;
            for (int dx = -half; dx <= half; ++dx) {
                const double x = dx;
                const double q = (x * cc) * x + (x * by + yy);
                *w = static_cast<float>(std::exp(-((q * gamma) / h2)));
                sum += static_cast<double>(*w);
                ++w;
            }
        }
        for (std::ptrdiff_t k = 0; k < items; ++k)
            kernel[k] = static_cast<float>(static_cast<double>(kernel[k]) / sum);
    }
}
