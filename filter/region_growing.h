// Region growing and ML estimation (stage 3).
//
// growRegions(image, kernels, parameters): `image` is padded by patchHalf. For
// every seed (i, j), rows outer, columns inner, a region starts as the seed
// alone and is scanned in order of admission; for member k at (y, x) with
// v = image[y][x] the running mean of squares is
//   m = ((1/(k+1))*v)*v + (k/(k+1))*m        (m = 0 before the seed)
// and its eight neighbours are tried in the order
//   (dx, dy) = (-1,-1) (-1,0) (-1,1) (0,-1) (0,1) (1,-1) (1,0) (1,1).
// A neighbour inside the image and inside the window |dy|, |dx| <= windowHalf
// around the seed is tested once per seed (a visited grid marks it before the
// test, whatever the outcome) and joins the region when
//   patchSimilarity(neighbour, seed) > T.
// When the region holds fewer than K = minRegion members once no neighbour
// is left to test, it is completed: the candidates are the pixels of the
// window (|dy|, |dx| <= windowHalf around the seed) inside the image that are
// not members, whether tested or not; they are taken in the order
//   completesBefore: the larger patchSimilarity(candidate, seed) first, a
//   similarity that is not a number after every number, equal similarities
//   (and two NaNs) in scan order, row first, then column,
// and appended until the region has K members or the candidates run out (so
// a K beyond the window's area takes the whole window). The running mean of
// squares goes on over the appended members in that order, k counting on.
// K = 1 never completes: a seed alone keeps its own value. The completion
// does not grow from the appended members; it only lets a seed that nothing
// joined (an isolated speckle spike) average with its likeliest neighbours.
// Then result[i][j] = sqrt(m), the ML amplitude of the region.
//
// The guide: the similarities may be those of another image than the one
// averaged. growRegions(guide, values, ...) tests patches of `guide` (the
// first pass's result, for the guided second pass) and takes v from
// `values` (the floor-raised input); both rows x cols.
//
// patchSimilarity: with P = patchSize, K the seed's kernel and p the integer
// part of similarityPower, over a (outer) and b (inner) in [0, P):
//   w = K[a*P + b]; pairs with w < 1e-6 are skipped
//   d = padded[candRow + a][candCol + b] / padded[seedRow + a][seedCol + b]
//   d = 1/d when d > 1;  g = 2 / (1/d + d);  r = g^p (repeated squaring,
//   1/g^|p| for p < 0)
//   sum += (r*d)*w
// Identical patches give the sum of the kernel's weights (about 1); the more
// the intensity ratios depart from 1 the smaller the similarity.
//
// The scatterer class and aggregation (filter/scatterers.h,
// filter/region_estimate.h): with a mask of scatterers, a scatterer seed's
// region is growScattererRegion's, a background seed never admits a
// scatterer pixel nor completes with one; `guide` is then the image with the
// scatterers at their background's level, `values` the floor-raised image.
// With parameters.aggregate the regions' estimates are aggregated instead of
// each seed taking its own.
//
// Only odd window and patch sizes reach this stage, so the visited grid and
// the kernel layout match the window and the patch exactly.
#pragma once

#include "filter/filter_parameters.h"
#include "matrix/matrix.h"
#include "matrix/oval_array.h"

// The filtered image (rows x cols) from the floor-raised image and one kernel
// per pixel (formKernels).
Matrix<double> growRegions(const Matrix<double>& image, const Matrix<oval_Array<float>>& kernels,
                           const FilterParameters& parameters);

// Similarities from `guide`, values from `values`, kernels of the guide.
Matrix<double> growRegions(const Matrix<double>& guide, const Matrix<double>& values,
                           const Matrix<oval_Array<float>>& kernels,
                           const FilterParameters& parameters);

// With the scatterer mask (rows x cols, 1: scatterer; null: no class).
Matrix<double> growRegions(const Matrix<double>& guide, const Matrix<double>& values,
                           const Matrix<oval_Array<float>>& kernels,
                           const FilterParameters& parameters,
                           const Matrix<unsigned char>* scatterers);

// The completion's order of two candidates a, b of similarities sa, sb and
// scan positions (row * cols + col) ia, ib: whether a comes first.
inline bool completesBefore(double sa, long long ia, double sb, long long ib) {
    const bool aNumber = sa == sa;
    const bool bNumber = sb == sb;
    if (aNumber != bNumber) return aNumber;
    if (aNumber && sa != sb) return sa > sb;
    return ia < ib;
}

// `padded` is the image padded by patchHalf; `kernel` the seed's.
double patchSimilarity(const Matrix<double>& padded, const oval_Array<float>& kernel, int patchSize,
                       float similarityPower, int candCol, int candRow, int seedCol, int seedRow);
