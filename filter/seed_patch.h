// SeedPatch: the patch similarity of region growing, evaluated against one
// seed for many candidates.
//
// gather() keeps, of the seed's kernel, the items not below 1e-6 (compared in
// double, so a weight that is not a number stays in) in patch order, with
// their offsets and the seed's values at them. similarity() then computes
// for a candidate, exactly as patchSimilarity (filter/region_growing.h) does:
//   for each kept item k, in order:
//     d = cand[k] / seed[k];  d = 1/d when d > 1;  g = 2 / (1/d + d)
//     r = g^p by repeated squaring (1/g^|p| for p < 0)
//     sum = sum + (r*d)*w[k]
// The terms are computed four at a time in vector lanes, each lane doing the
// scalar operations on its own pair (both branches of d are computed and one
// is selected), and then added one by one in item order: the same bits as
// the scalar loop.
//
// Patches are addressed by their top-left element in a mirror-padded image of
// row length `stride`: item (a, b) of the patch at p is p[a*stride + b].
// One object per thread.
#pragma once

#include <cstddef>
#include <vector>

#include "filter/simd_level.h"

class SeedPatch {
  public:
    // p = (int)similarityPower.
    SeedPatch(int patchSize, std::ptrdiff_t stride, float similarityPower, SimdLevel simd);

    // `kernel`: patchSize^2 weights, item a*patchSize + b for patch row a,
    // column b. `seed`: the seed's patch.
    void gather(const float* kernel, const double* seed);

    double similarity(const double* candidate);

    // similarity() of n candidates at once, out[i] for candidates[i]; the
    // candidates' terms are interleaved so that their dependency chains (the
    // divisions, the ordered sums) overlap. REQUIRES: n <= kMaxBatch.
    static constexpr int kMaxBatch = 8;
    void similarities(const double* const* candidates, int n, double* out);

    // The number of kept items: the terms of every similarity() until the
    // next gather().
    int terms() const { return count_; }

    // Signature of the vector loops, one per instruction set.
    using Evaluate = void (*)(const SeedPatch&, const double* const*, int, double*, double*);

  private:
    friend struct SeedPatchLoops;

    int patchSize_;
    std::ptrdiff_t stride_;
    int power_;
    unsigned magnitude_;
    Evaluate evaluate_;
    int count_ = 0;
    int paddedCount_ = 0;  // count_ rounded up to whole vectors; the tail is inert
    std::vector<std::ptrdiff_t> offsets_;
    std::vector<double> weights_;
    std::vector<double> seedValues_;
    std::vector<double> scratch_;
};
