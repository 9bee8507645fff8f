/*
 * Converts the output of a seeded 64-bit engine into uniform, normal and gamma samples, each built
 * on the one before. The order of draws is part of the result: one more or one fewer call shifts
 * every later sample of that sampler.
 */
#include "tools/scene/speckle.h"

#include <cmath>

#include "tools/scene/det_math.h"

namespace despeckle_tools {

namespace {

std::uint64_t splitMix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

SpeckleSampler::SpeckleSampler(std::uint64_t seed, double looks) : engine(seed), looks(looks) {}

double SpeckleSampler::uniform() {
    const std::uint64_t top = engine() >> 11;
    // The added half keeps the result above 0, so its logarithm is finite: a draw with top = 0
    // gives 2^-54.
    return (static_cast<double>(top) + 0.5) * 0x1.0p-53;
}

double SpeckleSampler::normal() {
    if (hasSpare) {
        hasSpare = false;
        return spareNormal;
    }
    double v1 = 0.0;
    double v2 = 0.0;
    double s = 0.0;
    do {
        v1 = 2.0 * uniform() - 1.0;
        v2 = 2.0 * uniform() - 1.0;
        s = v1 * v1 + v2 * v2;
    } while (s >= 1.0 || s == 0.0);
    const double factor = std::sqrt(-2.0 * detLog(s) / s);
    spareNormal = v2 * factor;
    hasSpare = true;
    return v1 * factor;
}

double SpeckleSampler::gammaUnitScale(double shape) {
    if (shape < 1.0) {
        // u^(1/a) underflows to 0 for very small shapes, which is the right limit.
        const double g = gammaUnitScale(shape + 1.0);
        // The gamma draw sits in its own statement so that it always precedes this uniform. The
        // recursion goes one level deep, since shape + 1 exceeds 1.
        return g * detPow(uniform(), 1.0 / shape);
    }
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        double x = 0.0;
        double v = 0.0;
        do {
            x = normal();
            v = 1.0 + c * x;
        } while (v <= 0.0);
        v = v * v * v;
        const double u = uniform();
        const double x2 = x * x;
        // Cheap acceptance without logarithms; only candidates failing it reach the exact test
        // below.
        if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
        if (detLog(u) < 0.5 * x2 + d * (1.0 - v + detLog(v))) return d * v;
    }
}

double SpeckleSampler::next() { return gammaUnitScale(looks) / looks; }

std::uint64_t rowStreamSeed(std::uint64_t sceneSeed, std::int64_t row) {
    // The row is mixed before the XOR because plain seed ^ row would collide: seed 1 with row 2
    // and seed 2 with row 1 both give 3.
    return splitMix64(sceneSeed ^ splitMix64(static_cast<std::uint64_t>(row)));
}

}  // namespace despeckle_tools
