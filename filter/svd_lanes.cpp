#include "filter/svd_lanes.h"

#include "filter/svd_core.h"

// The body (svd_lanes.inc) once over SSE2 registers (two lanes each),
// which every x86-64 processor has, and once over AVX2 registers (four lanes
// each), compiled for AVX2 by the target attribute of each of its functions
// and only called where the processor has it. A group is four registers:
// with two, the sweeps' chains of square roots and divisions left the
// dividers idle part of the time (BM_StructureSvd: 6.8 against 8.2 million
// decompositions per second with AVX2). A part whose lanes make no sweep in a
// pass skips it (8.8 against 10.0 million).

namespace svd_lanes_baseline {

using V = Double2;
constexpr int kWidth = 2;
constexpr int kParts = 4;
constexpr int kGroupLanes = kParts * kWidth;
#define SVD_LANES_TARGET

inline V vsqrt(V x) {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_sqrtpd(x);
#else
    for (int j = 0; j < kWidth; ++j) x[j] = __builtin_sqrt(x[j]);
    return x;
#endif
}

#include "filter/svd_lanes.inc"

#undef SVD_LANES_TARGET

}  // namespace svd_lanes_baseline

#if DESPECKLE_HAVE_AVX2_PATH
namespace svd_lanes_avx2 {

using V = Double4;
constexpr int kWidth = 4;
constexpr int kParts = 4;
constexpr int kGroupLanes = kParts * kWidth;
#define SVD_LANES_TARGET DESPECKLE_TARGET_AVX2

SVD_LANES_TARGET inline V vsqrt(V x) { return __builtin_ia32_sqrtpd256(x); }

#include "filter/svd_lanes.inc"

#undef SVD_LANES_TARGET

}  // namespace svd_lanes_avx2
#endif

int svdLanesOf(SimdLevel simd) {
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd == SimdLevel::kAvx2) return svd_lanes_avx2::kGroupLanes;
#else
    (void)simd;
#endif
    return svd_lanes_baseline::kGroupLanes;
}

void thinSvdValuesLanes(SimdLevel simd, const SvdLaneGroup& group, int n, double tol) {
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd == SimdLevel::kAvx2) {
        svd_lanes_avx2::decompose(group, n, tol);
        return;
    }
#endif
    svd_lanes_baseline::decompose(group, n, tol);
}
