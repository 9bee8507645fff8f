/*
 * Scores candidate patches against one seed patch by a weighted sum of per-pixel similarity terms.
 * The seed is first condensed into parallel arrays of offsets, weights and seed values; these stay
 * fixed until the next gather, so a gather must precede any evaluation. The constructor picks a
 * loop for the instruction set, and single and batched calls both go through that pointer. Each
 * call writes its intermediate terms into one scratch buffer owned by the object.
 */
#include "filter/seed_patch.h"

namespace {

// Item counts are padded to a multiple of this, which both Double2 and Double4 divide, so neither
// loop needs a scalar remainder.
constexpr int kLanes = 4;

}  // namespace

// Stands outside the unnamed namespace because SeedPatch names it as a friend, which opens the
// private arrays to it.
struct SeedPatchLoops {
    // The terms of kCount candidates: their values of the kept items are
    // gathered, the terms computed in lanes, candidate after candidate for
    // each group of kLanes items, and each candidate's terms added up in item
    // order. Candidates are independent: only their interleaving changes.
    template <typename V, int kCount>
    static inline __attribute__((always_inline)) void group(const SeedPatch& s,
                                                            const double* const* candidates,
                                                            double* out, double* scratch) {
        const std::ptrdiff_t* offsets = s.offsets_.data();
        const double* seed = s.seedValues_.data();
        const double* weight = s.weights_.data();
        const int padded = s.paddedCount_;
        const unsigned magnitude = s.magnitude_;
        const bool negativePower = s.power_ < 0;
        double* terms[kCount];
#pragma GCC unroll 4
        for (int c = 0; c < kCount; ++c) {
            terms[c] = scratch + c * padded;
            const double* candidate = candidates[c];
            // The padded tail is gathered too, at offset 0, so the candidate's top-left element
            // must be readable even when its weight was dropped.
            for (int k = 0; k < padded; ++k) terms[c][k] = candidate[offsets[k]];
        }
        for (int k = 0; k < padded; k += kLanesOf<V>) {
            V sv, w;
            loadVector(sv, seed + k);
            loadVector(w, weight + k);
#pragma GCC unroll 4
            for (int c = 0; c < kCount; ++c) {
                V x;
                loadVector(x, terms[c] + k);
                const V ratio = x / sv;
                V t;
                // With power 2, a ratio of 2 gives d = 0.5, g = 2 / 2.5 = 0.8, r = 0.64 and a term
                // of 0.32 * w; a ratio of 0.5 gives the same.
                similarityTerms(t, ratio, w, magnitude, negativePower);
                storeVector(terms[c] + k, t);
            }
        }
        double sums[kCount];
#pragma GCC unroll 4
        for (int c = 0; c < kCount; ++c) sums[c] = 0.0;
        // Stops at count_, since a weight of 0 does not make every tail term 0: a candidate value
        // of 0 with a negative power gives infinity * 0, which is not a number.
        for (int k = 0; k < s.count_; ++k) {
#pragma GCC unroll 4
            for (int c = 0; c < kCount; ++c) sums[c] = sums[c] + terms[c][k];
        }
#pragma GCC unroll 4
        for (int c = 0; c < kCount; ++c) out[c] = sums[c];
    }

    template <typename V>
    static inline __attribute__((always_inline)) void evaluate(const SeedPatch& s,
                                                               const double* const* candidates,
                                                               int n, double* out,
                                                               double* scratch) {
        int i = 0;
        // Seven candidates run as a group of four and one of three; each group reuses scratch from
        // its start.
        for (; i + 4 <= n; i += 4) group<V, 4>(s, candidates + i, out + i, scratch);
        switch (n - i) {
            case 3:
                group<V, 3>(s, candidates + i, out + i, scratch);
                break;
            case 2:
                group<V, 2>(s, candidates + i, out + i, scratch);
                break;
            case 1:
                group<V, 1>(s, candidates + i, out + i, scratch);
                break;
            default:
                break;
        }
    }

    static void baseline(const SeedPatch& s, const double* const* candidates, int n, double* out,
                         double* scratch) {
        evaluate<Double2>(s, candidates, n, out, scratch);
    }

#if DESPECKLE_HAVE_AVX2_PATH
    // The target attribute covers this function alone; forced inlining brings the shared loops
    // under it.
    DESPECKLE_TARGET_AVX2 static void avx2(const SeedPatch& s, const double* const* candidates,
                                           int n, double* out, double* scratch) {
        evaluate<Double4>(s, candidates, n, out, scratch);
    }
#endif
};

// magnitude_ is computed from power_, so power_ must stay declared first. Negating in unsigned
// arithmetic avoids signed overflow at the lowest int.
SeedPatch::SeedPatch(int patchSize, std::ptrdiff_t stride, float similarityPower, SimdLevel simd)
    : patchSize_(patchSize),
      stride_(stride),
      power_(static_cast<int>(similarityPower)),
      magnitude_(power_ < 0 ? 0u - static_cast<unsigned>(power_) : static_cast<unsigned>(power_)),
      evaluate_(SeedPatchLoops::baseline) {
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd == SimdLevel::kAvx2) evaluate_ = SeedPatchLoops::avx2;
#else
    (void)simd;
#endif
    // Rounding up adds at most three items: a 7 x 7 patch keeps up to 49, padded to 52, within a
    // capacity of 53.
    const std::size_t capacity = static_cast<std::size_t>(patchSize) * patchSize + kLanes;
    offsets_.resize(capacity);
    weights_.resize(capacity);
    seedValues_.resize(capacity);
    scratch_.resize(4 * capacity);
}

void SeedPatch::gather(const float* kernel, const double* seed) {
    int count = 0;
    for (int a = 0; a < patchSize_; ++a) {
        for (int b = 0; b < patchSize_; ++b) {
            const double w = static_cast<double>(kernel[a * patchSize_ + b]);
            if (w < 1e-6) continue;
            // Offsets are relative to the patch's top-left, so one list serves the seed and any
            // candidate in an image of this stride.
            offsets_[count] = a * stride_ + b;
            weights_[count] = w;
            seedValues_[count] = seed[a * stride_ + b];
            ++count;
        }
    }
    // If no weight is kept, this is 0 and every similarity is 0.
    count_ = count;
    paddedCount_ = (count + kLanes - 1) / kLanes * kLanes;
    // Inert tail: a valid offset, a ratio of the candidate's value to 1 and a
    // weight of 0; the sum stops before it.
    for (int k = count; k < paddedCount_; ++k) {
        offsets_[k] = 0;
        weights_[k] = 0.0;
        seedValues_[k] = 1.0;
    }
}

double SeedPatch::similarity(const double* candidate) {
    double out = 0.0;
    evaluate_(*this, &candidate, 1, &out, scratch_.data());
    return out;
}

void SeedPatch::similarities(const double* const* candidates, int n, double* out) {
    evaluate_(*this, candidates, n, out, scratch_.data());
}
