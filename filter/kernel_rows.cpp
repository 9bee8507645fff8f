#include "filter/kernel_rows.h"

#include <cmath>
#include <cstddef>
#include <cstring>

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

bool sameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// The record fields the kernel is made of (kernelShapeOf), bit for bit.
bool sameShape(const StructInf& p, const StructInf& q) {
    return sameBits(p.angle, q.angle) && sameBits(p.scale, q.scale) &&
           sameBits(p.elongation, q.elongation);
}

// exp(x) for x < -104 is below exp(-104) = 6.8e-46, less than half the
// smallest float subnormal (2^-150 = 7.0e-46): narrowed to float it is +0
// whichever way the last bit of exp falls, so exp is not evaluated for it.
// (A NaN exponent fails the test and goes through exp as before.)
constexpr double kFloatZeroBelow = -104.0;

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
        // A record with the fields of the one before it has its kernel: a
        // flat area (a nodata border, a calm sea) repeats one record.
        if (i > 0 && sameShape(records[i], records[i - 1])) {
            std::memcpy(kernel, kernel - items, sizeof(float) * static_cast<std::size_t>(items));
            continue;
        }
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
                const double exponent = -((q * gamma) / h2);
                kernel[k] =
                    exponent < kFloatZeroBelow ? 0.0f : static_cast<float>(std::exp(exponent));
            }
        }
        for (; k < items; ++k) kernel[k] = kernel[items - 1 - k];
        double sum = 0.0;
        for (k = 0; k < items; ++k) sum += static_cast<double>(kernel[k]);
        normaliseKernel(kernel, items, sum);
    }
}
