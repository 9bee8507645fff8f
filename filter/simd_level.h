// The instruction set of the vector loops of the band stages.
//
// The default build runs on any x86-64 processor; loops that profit from
// 256-bit vectors have a second copy compiled for AVX2 (never FMA: a fused
// multiply-add rounds once where the reference rounds twice) and the copy is
// chosen at run time. Both copies perform the same IEEE operations on every
// lane in the same order, so they give the same bits; the choice is only a
// matter of speed, and the tests run both.
#pragma once

#include <vector>

#include "despeckle/simd_level.h"

// The levels are public (include/despeckle/simd_level.h).
using despeckle::SimdLevel;

// The best level this processor supports.
inline SimdLevel bestSimdLevel() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
#endif
    return SimdLevel::kBaseline;
}

// Every level this processor can run, the baseline first: what a test of a
// vector path runs it at, so that each copy is compared with the scalar
// oracle on the machine at hand.
inline std::vector<SimdLevel> supportedSimdLevels() {
    std::vector<SimdLevel> levels = {SimdLevel::kBaseline};
    if (bestSimdLevel() == SimdLevel::kAvx2) levels.push_back(SimdLevel::kAvx2);
    return levels;
}

#if defined(__x86_64__) || defined(__i386__)
#define DESPECKLE_HAVE_AVX2_PATH 1
#define DESPECKLE_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define DESPECKLE_HAVE_AVX2_PATH 0
#define DESPECKLE_TARGET_AVX2
#endif

// Vectors of two and four doubles, operated on lane by lane; arithmetic with
// a scalar applies it to every lane. The baseline loops use Double2 (one SSE2
// register), the AVX2 loops Double4. Loads and stores go through memcpy so
// that no alignment is assumed (they take the vector by reference: vector
// values of 32 bytes are not passed in registers without AVX).
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

template <typename V>
inline __attribute__((always_inline)) void loadVector(V& v, const double* p) {
    __builtin_memcpy(&v, p, sizeof v);
}

template <typename V>
inline __attribute__((always_inline)) void storeVector(double* p, const V& v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// The patch similarity's terms of one vector of items, lane by lane with the
// scalar's operations in its order: d = the candidate's value over the
// seed's (`ratio`), inverted above 1, g = 2 / (1 / d + d), r = g^p by
// squaring (p = `magnitude`, inverted for a negative power), and the term
// (r * d) * `weight`. Every grower's vector path takes its terms from here.
template <typename V>
inline __attribute__((always_inline)) void similarityTerms(V& terms, const V& ratio,
                                                           const V& weight, unsigned magnitude,
                                                           bool negative) {
    const V inverse = 1.0 / ratio;
    const V d = ratio > 1.0 ? inverse : ratio;
    V g = 2.0 / (1.0 / d + d);
    V r = V{} + 1.0;
    for (unsigned e = magnitude;;) {
        if (e & 1u) r = r * g;
        e >>= 1;
        if (e == 0) break;
        g = g * g;
    }
    if (negative) r = 1.0 / r;
    terms = (r * d) * weight;
}

// Lanes of a vector type.
template <typename V>
inline constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(double));
