// FilterParameters: the numbers that steer the filter, as the stages use
// them, and every value derived from them.
//
//   enl           equivalent number of looks; the patch similarity is raised
//                 to similarityPower() = 2 * enl (float), truncated to an int
//   threshold     T: a neighbour joins a region when its similarity exceeds T
//   h             bandwidth of the steering kernels; hSquared() = h * h (float)
//   kernelRadius  KerR, radius of the directional windows of the structure
//                 estimation; their half size is (int)(KerR * 6 + 0.5)
//   windowSize    side of the square search window (odd)
//   patchSize     side of the square patches compared (odd)
//   minRegion     K: a region that grew to fewer than K members is completed
//                 with the most similar pixels of its window (1: never;
//                 filter/region_growing.h tells the rule)
//   passes        1, or 2 for a guided second pass: the similarities of the
//                 second pass (structure, kernels, patch similarity) are those
//                 of the first pass's result, the estimate still the root mean
//                 square of the floor-raised input over the region it grows
//   secondThreshold, secondEnl
//                 T and ENL of the second pass (secondPass()); h, KerR, the
//                 window, the patch and K are shared. The first pass's result
//                 is far less noisy than the input, so its similarities are
//                 higher: the defaults, T 0.6 and ENL 16, were the best of a
//                 grid on a sinusoidal texture under speckle of 2 to 8 looks
//                 after the recommended first pass (they lose on flat areas
//                 and at one look, where a second pass does not pay).
//   scattererLooks, scattererFalseAlarm
//                 the strong-scatterer class (filter/scatterers.h): with
//                 scattererLooks L > 0 the pixels that the test of L-look
//                 speckle at the false-alarm rate finds too bright for their
//                 background form their own regions, and the other seeds'
//                 similarities see them at their background's level (0: no
//                 such class, the classic filter)
//   aggregate     0: each seed's result is its region's estimate; 1: every
//                 region's estimate goes to each of its members, weighted by
//                 |R|^-1/2 (filter/region_estimate.h)
//
// Each derived value is computed here and nowhere else, so that the stages,
// the engine's band planning and the memory estimate cannot disagree about a
// half size or a margin.
//
// The type does not check its values: the command line (or any other caller)
// validates them first. REQUIRES, for every stage:
//   enl, threshold, h, kernelRadius finite; |2 * enl| < 2^31;
//   hSquared() neither 0 nor infinite;
//   1 <= directionalHalf() <= 23169;
//   windowSize and patchSize odd, in [1, 46339];
//   minRegion >= 1; passes 1 or 2; secondThreshold, secondEnl as threshold,
//   enl; scattererLooks 0 or finite and positive, with scattererFalseAlarm
//   in (0, 0.5) and passes 1; aggregate 0 or 1.
#pragma once

#include <algorithm>

namespace despeckle {

struct FilterParameters {
    float enl = 0.0f;
    float threshold = 0.0f;
    float h = 0.0f;
    float kernelRadius = 0.0f;
    int windowSize = 0;
    int patchSize = 0;
    int minRegion = 1;
    int passes = 1;
    float secondThreshold = 0.6f;
    float secondEnl = 16.0f;
    float scattererLooks = 0.0f;
    float scattererFalseAlarm = 1e-4f;
    int aggregate = 0;

    // The structure records are fitted to the contrasts of the 3 x 3
    // neighbourhood of every pixel.
    static constexpr int kGradientRadius = 1;
    // Half size of the square around a pixel whose ring gives the
    // scatterer test its background.
    static constexpr int kScattererRadius = 4;

    float similarityPower() const { return 2.0f * enl; }
    float hSquared() const { return h * h; }
    int windowHalf() const { return windowSize / 2; }
    int patchHalf() const { return patchSize / 2; }
    // Half size of the directional windows: the truncation of
    // directionalHalfBeforeRounding(), which a check of KerR compares with
    // the bounds before the conversion to int could overflow.
    int directionalHalf() const {
        return static_cast<int>(directionalHalfBeforeRounding(kernelRadius));
    }
    static double directionalHalfBeforeRounding(float kernelRadius) {
        return static_cast<double>(kernelRadius) * 6.0 + 0.5;
    }
    int gradientRadius() const { return kGradientRadius; }
    // Rows (and columns) of input around a pixel that its structure record
    // depends on: the directional windows around each contrast of the
    // neighbourhood.
    int structureMargin() const { return directionalHalf() + kGradientRadius; }
    // Rows of input around a seed that its growth reads: the search window
    // and the patches of its members.
    int growthMargin() const { return windowHalf() + patchHalf(); }
    bool scatterers() const { return scattererLooks > 0.0f; }
    // Rows of input around a pixel that its class and its guide value
    // depend on.
    int scattererMargin() const { return scatterers() ? 2 * kScattererRadius + 1 : 0; }
    // Rows of seeds around a pixel whose regions its result depends on.
    int aggregationHalf() const { return aggregate != 0 ? windowHalf() : 0; }
    // The widest margin by which one stage pads the whole image (the
    // directional windows, or the patches).
    int largestPadding() const { return std::max(directionalHalf(), patchHalf()); }
    // Rows (and columns) of input around a pixel that one pass's result
    // there depends on: its structure record (and so its kernel) and its
    // growth, for every seed whose region may reach it, all read from the
    // guide of the scatterer class where there is one.
    int passMargin() const {
        return std::max(structureMargin(), growthMargin()) + aggregationHalf() + scattererMargin();
    }
    // The same for the whole filter: a second pass reads the first pass's
    // result over its own margin, and that reads the input over another.
    int filterMargin() const { return passes == 2 ? 2 * passMargin() : passMargin(); }
    // The parameters of the second pass: its own T and ENL, one pass.
    FilterParameters secondPass() const {
        FilterParameters p = *this;
        p.threshold = secondThreshold;
        p.enl = secondEnl;
        p.passes = 1;
        return p;
    }
};

}  // namespace despeckle
