#include "filter/kernel_rows.h"

#include <cmath>
#include <cstddef>

#include "filter/kernel_shape.h"

namespace {

typedef float Float2 __attribute__((vector_size(8)));
typedef float Float4 __attribute__((vector_size(16)));

// kernel[k] = (float)((double)kernel[k] / sum), lanes of V at a time, then the
// tail one by one; each lane does the scalar operations.
template <typename V, typename F>
inline __attribute__((always_inline)) void normalise(float* kernel, std::ptrdiff_t items,
                                                     double sum) {
    constexpr int kLanes = kLanesOf<V>;
    std::ptrdiff_t k = 0;
    for (; k + kLanes <= items; k += kLanes) {
        F w;
        __builtin_memcpy(&w, kernel + k, sizeof w);
        const F normalised = __builtin_convertvector(__builtin_convertvector(w, V) / sum, F);
        __builtin_memcpy(kernel + k, &normalised, sizeof normalised);
    }
    for (; k < items; ++k) kernel[k] = static_cast<float>(static_cast<double>(kernel[k]) / sum);
}

void normaliseBaseline(float* kernel, std::ptrdiff_t items, double sum) {
    normalise<Double2, Float2>(kernel, items, sum);
}

#if DESPECKLE_HAVE_AVX2_PATH
DESPECKLE_TARGET_AVX2 void normaliseAvx2(float* kernel, std::ptrdiff_t items, double sum) {
    normalise<Double4, Float4>(kernel, items, sum);
}
#endif

}  // namespace

void formKernelRows(const StructInf* records, int count, int half, float hSquared, float* kernels,
                    SimdLevel simd) {
    void (*normaliseKernel)(float*, std::ptrdiff_t, double) = normaliseBaseline;
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd == SimdLevel::kAvx2) normaliseKernel = normaliseAvx2;
#else
    (void)simd;
#endif
    const int size = 2 * half + 1;
    const std::ptrdiff_t items = static_cast<std::ptrdiff_t>(size) * size;
    const double h2 = static_cast<double>(hSquared);
    for (int i = 0; i < count; ++i) {
        float* kernel = kernels + i * items;
        const auto [gamma, a, b, cc] = kernelShapeOf(records[i]);
        // The exponent is the same at (dy, dx) and (-dy, -dx), to the bit:
        // negating both offsets negates (B*2)*dy and dx exactly and leaves
        // every product and sum of the formula as it was. So the second half
        // of the kernel is the first half mirrored, and exp is evaluated for
        // the first half and the centre only.
        const std::ptrdiff_t firstHalf = items / 2 + 1;
        std::ptrdiff_t k = 0;
        for (int dy = -half; dy <= half && k < firstHalf; ++dy) {
            const double y = dy;
            const double yy = static_cast<double>(dy * dy) * a;
            const double by = (b * 2) * y;
            for (int dx = -half; dx <= half && k < firstHalf; ++dx, ++k) {
                const double x = dx;
                const double q = (x * cc) * x + (x * by + yy);
                kernel[k] = static_cast<float>(std::exp(-((q * gamma) / h2)));
            }
        }
        for (; k < items; ++k) kernel[k] = kernel[items - 1 - k];
        double sum = 0.0;
        for (k = 0; k < items; ++k) sum += static_cast<double>(kernel[k]);
        normaliseKernel(kernel, items, sum);
    }
}
