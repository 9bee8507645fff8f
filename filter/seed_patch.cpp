#include "filter/seed_patch.h"

namespace {

constexpr int kLanes = 4;

}  // namespace

struct SeedPatchLoops {
    // Gathers the candidate's values of the kept items, computes the terms in
    // lanes and adds them up in item order.
    static inline __attribute__((always_inline)) double evaluate(const SeedPatch& s,
                                                                 const double* candidate,
                                                                 double* scratch) {
        const std::ptrdiff_t* offsets = s.offsets_.data();
        const double* seed = s.seedValues_.data();
        const double* weight = s.weights_.data();
        const int padded = s.paddedCount_;
        for (int k = 0; k < padded; ++k) scratch[k] = candidate[offsets[k]];
        const unsigned magnitude = s.magnitude_;
        const bool negativePower = s.power_ < 0;
        for (int k = 0; k < padded; k += kLanes) {
            Double4 c, sv, w;
            loadDouble4(c, scratch + k);
            loadDouble4(sv, seed + k);
            loadDouble4(w, weight + k);
            const Double4 ratio = c / sv;
            const Double4 inverse = 1.0 / ratio;
            const Double4 d = ratio > 1.0 ? inverse : ratio;
            Double4 g = 2.0 / (1.0 / d + d);
            Double4 r = Double4{1.0, 1.0, 1.0, 1.0};
            for (unsigned e = magnitude;;) {
                if (e & 1u) r = r * g;
                e >>= 1;
                if (e == 0) break;
                g = g * g;
            }
            if (negativePower) r = 1.0 / r;
            storeDouble4(scratch + k, (r * d) * w);
        }
        double sum = 0.0;
        for (int k = 0; k < s.count_; ++k) sum = sum + scratch[k];
        return sum;
    }

    static double baseline(const SeedPatch& s, const double* candidate, double* scratch) {
        return evaluate(s, candidate, scratch);
    }

#if DESPECKLE_HAVE_AVX2_PATH
    DESPECKLE_TARGET_AVX2 static double avx2(const SeedPatch& s, const double* candidate,
                                             double* scratch) {
        return evaluate(s, candidate, scratch);
    }
#endif
};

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
    const std::size_t capacity = static_cast<std::size_t>(patchSize) * patchSize + kLanes;
    offsets_.resize(capacity);
    weights_.resize(capacity);
    seedValues_.resize(capacity);
    scratch_.resize(capacity);
}

void SeedPatch::gather(const float* kernel, const double* seed) {
    int count = 0;
    for (int a = 0; a < patchSize_; ++a) {
        for (int b = 0; b < patchSize_; ++b) {
            const double w = static_cast<double>(kernel[a * patchSize_ + b]);
            if (w < 1e-6) continue;
            offsets_[count] = a * stride_ + b;
            weights_[count] = w;
            seedValues_[count] = seed[a * stride_ + b];
            ++count;
        }
    }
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
    return evaluate_(*this, candidate, scratch_.data());
}
