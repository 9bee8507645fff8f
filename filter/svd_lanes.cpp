#include "filter/svd_lanes.h"

#include "filter/svd_core.h"

// The body (svd_lanes.inc) once for two lanes of SSE2, which every x86-64
// processor has, and once for four lanes of AVX2, compiled for AVX2 by the
// target attribute of each of its functions and only called where the
// processor has it.

namespace svd_lanes_baseline {

using V = Double2;
constexpr int kLanes = 2;
#define SVD_LANES_TARGET

inline V vsqrt(V x) {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_sqrtpd(x);
#else
    for (int j = 0; j < kLanes; ++j) x[j] = __builtin_sqrt(x[j]);
    return x;
#endif
}

#include "filter/svd_lanes.inc"

#undef SVD_LANES_TARGET

}  // namespace svd_lanes_baseline

#if DESPECKLE_HAVE_AVX2_PATH
namespace svd_lanes_avx2 {

using V = Double4;
constexpr int kLanes = 4;
#define SVD_LANES_TARGET DESPECKLE_TARGET_AVX2

SVD_LANES_TARGET inline V vsqrt(V x) { return __builtin_ia32_sqrtpd256(x); }

#include "filter/svd_lanes.inc"

#undef SVD_LANES_TARGET

}  // namespace svd_lanes_avx2
#endif

int svdLanesOf(SimdLevel simd) {
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd == SimdLevel::kAvx2) return svd_lanes_avx2::kLanes;
#else
    (void)simd;
#endif
    return svd_lanes_baseline::kLanes;
}

void thinSvdValuesLanes(SimdLevel simd, const SvdLaneGroup* groups, int count, int n, double tol) {
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd == SimdLevel::kAvx2) {
        svd_lanes_avx2::decompose(groups, count, n, tol);
        return;
    }
#endif
    svd_lanes_baseline::decompose(groups, count, n, tol);
}
