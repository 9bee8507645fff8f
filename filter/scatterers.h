// Strong scatterers: pixels too bright to be speckle of their background.
//
// A point target (a ship, a mast, a corner of a building) is a few pixels
// whose amplitude lies tens of dB above the clutter around it. Patch
// similarities of ratios read such a pixel as a mismatch with everything
// around it: every patch that holds it fails against every patch that does
// not, so the background seeds near it stay alone (a halo of unfiltered
// speckle) and regions of seeds farther out that do take it in are dominated
// by it (a bright ring). So the targets are found first and treated as a
// class of their own:
//
// The test. For pixel p, the background is the lower median (order statistic
// (n - 1) / 2) of the n = (2R + 1)^2 - 9 amplitudes of the square of half
// size R = kScattererRadius around p without its central 3 x 3, mirrored at
// the image border (mirrorIndex), so that a target spread over its
// neighbours by an oversampled product does not raise its own background.
// p passes the strict test when
//   background < amplitude(p) / sqrt(t),   t = max(q(L, pfa) / median(L), 10),
// q(L, pfa) the upper pfa-quantile and median(L) the median of the
// Gamma(L, 1) distribution of an L-look intensity: for speckle on a known
// background the test fires with probability pfa per pixel, and never for
// less than 10 dB (kLeastContrast). A neighbour of a pixel that passed it
// passes the milder test of rate sqrt(pfa), without the floor. A pixel that
// passed either is a scatterer unless more than kMostRingDetections pixels
// 3 to R pixels away passed the strict test (a line, an edge, a town). The median of
// the ring is itself noisy, so the rate on pure speckle is somewhat higher
// than pfa (about 3 x 10^-4 at pfa = 10^-4 and one look); correlated speckle
// keeps the marginal distribution, and so the test.
//
// The guide. For the similarities (structure, kernels, patches) a scatterer
// pixel is replaced by its background level, background * sqrt(1 /
// median(L)), the amplitude of the background's mean intensity; every other
// pixel is its own value. Background seeds then compare patches as if the
// target were not there, and never admit a scatterer pixel, neither in
// their growth nor in their completion.
//
// The scatterers' own regions (growScattererRegion): a scatterer seed grows
// through its eight-neighbours that are scatterers too, inside the window,
// each tested once, and admits those whose single-pixel similarity to the
// seed (the patch similarity of a 1 x 1 patch of weight 1 on the amplitudes
// themselves) exceeds T. There is no completion: a lone target keeps its
// own value.
#pragma once

#include <vector>

#include "filter/filter_parameters.h"
#include "matrix/matrix.h"
#include "matrix/pixel_pos.h"

// Half size of the square whose ring gives the background.
inline constexpr int kScattererRadius = FilterParameters::kScattererRadius;

// Upper tail probability P(X > x) of the Gamma(shape, 1) distribution.
double gammaUpperTail(double shape, double x);

// The x with gammaUpperTail(shape, x) = tail, for 0 < tail < 1.
double gammaUpperQuantile(double shape, double tail);

// sqrt(q(L, pfa) / median(L)): the factor of the amplitude test, and the
// guide's factor sqrt(1 / median(L)) of the background's level.
struct ScattererTest {
    double amplitudeRatio = 0.0;
    double backgroundLevel = 0.0;
    // The milder test's factor, at the rate sqrt(pfa), for the neighbours of
    // a pixel that passed the strict one.
    double neighbourRatio = 0.0;
    // The least amplitude ratio min(a/b, b/a) of two pixels that a
    // scatterer's region takes as one reflectivity (pixelRatioFloor).
    double pixelRatio = 0.0;
};

// The least intensity ratio to the background that the strict test asks,
// whatever the rate: 10 dB. Texture, edges and corners reach a few dB above
// the ring's median far more often than speckle alone would, and a target
// that weak is better served by the patches of its surroundings.
inline constexpr double kLeastContrast = 10.0;

// The most pixels of the ring around a scatterer (Chebyshev distance 3 to
// kScattererRadius) that may pass the strict test too.
inline constexpr int kMostRingDetections = 2;

// The share of pixel pairs of one reflectivity that the scatterers' pixel
// test refuses.
inline constexpr double kPixelMiss = 0.05;

// I_x(a, a), the regularised incomplete beta function of equal parameters.
double symmetricBetaLower(double a, double x);

// The amplitude ratio r <= 1 below which min(a/b, b/a) of two L-look
// amplitudes of one reflectivity falls with probability `miss`.
double pixelRatioFloor(double looks, double miss);
ScattererTest scattererTestFor(double looks, double falseAlarm);

// Rows [r0, r1) of the mask (1: scatterer) and the guide, from the whole
// floor-raised image; `mask` and `guide` are image-sized.
void findScatterers(const Matrix<double>& image, const ScattererTest& test, int r0, int r1,
                    Matrix<unsigned char>& mask, Matrix<double>& guide);

// The region of scatterer seed (row i, col j) on the amplitudes `values`
// with the mask `mask` (both image-sized), window half `windowHalf`,
// threshold T and similarity power p: fills `members` in order of admission
// (the seed first) and returns their mean of squares, accumulated as every
// region's is (regionMeanStep).
double growScattererRegion(const Matrix<double>& values, const Matrix<unsigned char>& mask, int i,
                           int j, int windowHalf, double pixelRatio,
                           std::vector<PixelPos>& members);
