/*
 * Compiles one kernel source twice, by including it in two namespaces that each supply the same
 * small vocabulary: a vector type V, a lane count and the v* helpers. The sse2 set works on two
 * doubles at a time, the avx2 set on four. Each result is published through a Kernels table, and
 * bestKernels chooses between the tables at run time from what the processor supports. A helper
 * added to one namespace for the shared source is needed in the other as well.
 */
#include "filter/ratio_maps.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <limits>

namespace ratio_maps {

namespace sse2 {

#define KERNEL_TARGET

using V = __m128d;
constexpr int kLanes = 2;
// The value vmovemask gives when each lane of a mask is true: 3 for two lanes, 15 for four.
constexpr int kAllLanes = (1 << kLanes) - 1;

inline V vzero() { return _mm_setzero_pd(); }
inline V vset1(double x) { return _mm_set1_pd(x); }
inline V vload(const double* p) { return _mm_loadu_pd(p); }
inline void vstore(double* p, V x) { _mm_storeu_pd(p, x); }
inline V vadd(V a, V b) { return _mm_add_pd(a, b); }
inline V vmul(V a, V b) { return _mm_mul_pd(a, b); }
inline V vdiv(V a, V b) { return _mm_div_pd(a, b); }
inline V vgt(V a, V b) { return _mm_cmpgt_pd(a, b); }
inline V vle(V a, V b) { return _mm_cmple_pd(a, b); }
inline V vand(V a, V b) { return _mm_and_pd(a, b); }
inline V vor(V a, V b) { return _mm_or_pd(a, b); }
// SSE2 has no blend, so the mask's lanes must be all ones or all zeros, as the comparisons make
// them.
inline V vselect(V mask, V ifTrue, V ifFalse) {
    return _mm_or_pd(_mm_and_pd(mask, ifTrue), _mm_andnot_pd(mask, ifFalse));
}
// A bitwise AND, not a product with 0: a zero word turns even a NaN or infinite lane into +0.
inline V vandKeep(V x, const std::uint64_t* keep) {
    return _mm_and_pd(x, _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keep))));
}
inline int vmovemask(V x) { return _mm_movemask_pd(x); }

#include "filter/ratio_maps_kernels.inc"

#undef KERNEL_TARGET

}  // namespace sse2

namespace avx2 {

// Lets these functions use AVX2 in a build whose baseline lacks it, so they may run only after the
// processor check in avx2Kernels.
#define KERNEL_TARGET __attribute__((target("avx2")))

using V = __m256d;
constexpr int kLanes = 4;
constexpr int kAllLanes = (1 << kLanes) - 1;

KERNEL_TARGET inline V vzero() { return _mm256_setzero_pd(); }
KERNEL_TARGET inline V vset1(double x) { return _mm256_set1_pd(x); }
KERNEL_TARGET inline V vload(const double* p) { return _mm256_loadu_pd(p); }
KERNEL_TARGET inline void vstore(double* p, V x) { _mm256_storeu_pd(p, x); }
KERNEL_TARGET inline V vadd(V a, V b) { return _mm256_add_pd(a, b); }
KERNEL_TARGET inline V vmul(V a, V b) { return _mm256_mul_pd(a, b); }
KERNEL_TARGET inline V vdiv(V a, V b) { return _mm256_div_pd(a, b); }
// Ordered comparison: a NaN in either operand gives false, as in the SSE2 helper.
KERNEL_TARGET inline V vgt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
KERNEL_TARGET inline V vle(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
KERNEL_TARGET inline V vand(V a, V b) { return _mm256_and_pd(a, b); }
KERNEL_TARGET inline V vor(V a, V b) { return _mm256_or_pd(a, b); }
KERNEL_TARGET inline V vselect(V mask, V ifTrue, V ifFalse) {
    return _mm256_blendv_pd(ifFalse, ifTrue, mask);
}
KERNEL_TARGET inline V vandKeep(V x, const std::uint64_t* keep) {
    return _mm256_and_pd(
        x, _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep))));
}
KERNEL_TARGET inline int vmovemask(V x) { return _mm256_movemask_pd(x); }

#include "filter/ratio_maps_kernels.inc"

#undef KERNEL_TARGET

}  // namespace avx2

const Kernels& sse2Kernels() {
    static constexpr Kernels kernels{"sse2", 2, sse2::offsetPassBits};
    return kernels;
}

const Kernels* avx2Kernels() {
    // The limit decides how the caller splits its offsets: 61 column offsets take 13 calls here
    // and 31 with the SSE2 limit of 2.
    static constexpr Kernels kernels{"avx2", 5, avx2::offsetPassBits};
    // The static table keeps one address, which callers compare to tell which kernels they were
    // handed.
    return __builtin_cpu_supports("avx2") ? &kernels : nullptr;
}

const Kernels& bestKernels() {
    const Kernels* wide = avx2Kernels();
    return wide != nullptr ? *wide : sse2Kernels();
}

}  // namespace ratio_maps
