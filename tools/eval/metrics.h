// Quality measures of a despeckled amplitude image.
//
// All images are amplitudes; the intensity of a pixel is its amplitude squared.
//   MSE    = mean over all pixels of (x - ref)^2
//   PSNR   = 10 log10(peak^2 / MSE) dB, +inf when the images are equal
//   SSIM   = mean over all pixels of
//            (2 mx my + C1)(2 sxy + C2) / ((mx^2 + my^2 + C1)(sx^2 + sy^2 + C2)),
//            C1 = (0.01 peak)^2, C2 = (0.03 peak)^2, where the local means,
//            variances and covariance are weighted by an 11 x 11 Gaussian
//            (sigma 1.5) cut off at the image border and renormalised to
//            sum 1, so that every pixel, even of a tiny image, has a window
//   ENL    = mean^2 / variance of a set of intensities (population
//            variance); +inf for a constant nonzero set, NaN for all zeros
//   ratio  = input intensity / filtered intensity = (input / filtered)^2,
//            over the pixels where the filtered value is nonzero; for a good
//            filter its mean is near 1 and its ENL near the input's looks
//   edge   = correlation coefficient of the 4-neighbour Laplacians
//            (up + down + left + right - 4 centre) of the reference and the
//            filtered image over the interior pixels; NaN when either
//            Laplacian is constant (a flat image, or fewer than 3 x 3 pixels)
//   spikes = isolated speckle spikes: an interior pixel (one with all 8
//            neighbours) whose result f kept its speckled input y,
//            |f - y| <= 0.01 y, while f lies more than 3 dB (in intensity)
//            from m, the median of its 8 neighbours' results:
//            f > sqrt(2) m or f < m / sqrt(2), m = the mean of the 4th and 5th
//            of the 8 sorted values. With a reference, a pixel that is such an
//            outlier in the reference too (a point target) is not counted.
//            Reported per 10,000 interior pixels.
// Every function reads its arguments only; none keeps state between calls.
#pragma once

#include <cstdint>

#include "matrix/matrix.h"

namespace despeckle_tools {

// Rows [r0, r1) and columns [c0, c1).
struct ImageBox {
    int r0 = 0;
    int c0 = 0;
    int r1 = 0;
    int c1 = 0;
};

struct SpeckleStats {
    double mean = 0.0;
    double enl = 0.0;
    std::int64_t count = 0;     // pixels measured
    std::int64_t excluded = 0;  // pixels left out (ratio: filtered value 0)
};

inline constexpr int kSsimRadius = 5;
inline constexpr double kSsimSigma = 1.5;

// REQUIRES for all two-image functions: equal, non-empty shapes.
double meanSquaredError(const Matrix<double>& a, const Matrix<double>& b);
double psnr(const Matrix<double>& test, const Matrix<double>& reference, double peak);
double ssim(const Matrix<double>& a, const Matrix<double>& b, double peak);

// Mean and ENL of the intensities inside `box`.
// REQUIRES: 0 <= r0 < r1 <= rows, 0 <= c0 < c1 <= cols.
SpeckleStats intensityStats(const Matrix<double>& amplitude, const ImageBox& box);

// Mean and ENL of the ratio image over the whole image.
SpeckleStats ratioStats(const Matrix<double>& input, const Matrix<double>& filtered);

double edgePreservation(const Matrix<double>& reference, const Matrix<double>& filtered);

struct SpikeCount {
    std::int64_t spikes = 0;
    std::int64_t interior = 0;  // pixels with 8 neighbours: (rows - 2)(cols - 2), or 0
    // Spikes per 10,000 interior pixels; 0 for an image without interior.
    double per10k() const;
};

// The isolated spikes of `filtered`; `reference` may be null.
SpikeCount isolatedSpikes(const Matrix<double>& input, const Matrix<double>& filtered,
                          const Matrix<double>* reference);

// ENL of a set of values from its mean and population variance.
double enlFromMoments(double mean, double variance);

}  // namespace despeckle_tools
