/*
 * Computes the figures that compare a filtered amplitude image with its input or with a reference:
 * error and similarity, intensity and ratio statistics, edge correlation and leftover spikes. The
 * functions can be called in any order. psnr builds on meanSquaredError, and both statistics
 * functions hand their mean and variance to enlFromMoments. Shapes are taken as equal, without a
 * check.
 */
#include "tools/eval/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace despeckle_tools {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads one pixel in each of four directions, so (i, j) must be interior: 1 <= i <= rows - 2, and
// likewise for j.
double laplacianAt(const Matrix<double>& m, int i, int j) {
    return m.rowTable[i - 1][j] + m.rowTable[i + 1][j] + m.rowTable[i][j - 1] +
           m.rowTable[i][j + 1] - 4.0 * m.rowTable[i][j];
}

// The five local moments of one SSIM window.
struct Moments {
    double x = 0.0, y = 0.0, xx = 0.0, yy = 0.0, xy = 0.0;
};

// The factor of 3 dB in intensity, as an amplitude ratio.
const double kSpikeFactor = std::sqrt(2.0);
// Relative to the input value: for an input of 200, a result from 198 to 202 counts as kept.
constexpr double kSpikeCloseness = 0.01;

// Whether interior pixel (i, j) lies more than 3 dB from the median of its
// 8 neighbours.
bool outlierAt(const Matrix<double>& m, int i, int j) {
    double n[8];
    int k = 0;
    for (int di = -1; di <= 1; ++di)
        for (int dj = -1; dj <= 1; ++dj)
            if (di != 0 || dj != 0) n[k++] = m.rowTable[i + di][j + dj];
    std::sort(n, n + 8);
    // For a median of 100 the pixel is an outlier above 141.4 or below 70.7. For a median of 0 a
    // positive value is an outlier, and 0 itself is not.
    const double median = 0.5 * (n[3] + n[4]);
    const double v = m.rowTable[i][j];
    return v > kSpikeFactor * median || v < median / kSpikeFactor;
}

}  // namespace

double meanSquaredError(const Matrix<double>& a, const Matrix<double>& b) {
    double sum = 0.0;
    for (std::int64_t k = 0; k < a.size(); ++k) {
        const double d = a.data[k] - b.data[k];
        sum += d * d;
    }
    return sum / static_cast<double>(a.size());
}

double psnr(const Matrix<double>& test, const Matrix<double>& reference, double peak) {
    const double mse = meanSquaredError(test, reference);
    // Equal images would divide by zero below. Otherwise, for peak 255 and an MSE of 65.025, the
    // quotient is 1000 and the result 30 dB.
    if (mse == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(peak * peak / mse);
}

// The Gaussian window is the product of a row factor and a column factor, so filtering along rows
// and then down columns equals the 11 x 11 sum with about 22 steps per pixel instead of 121. A
// window cut at the border is still a rectangle, so dividing each pass by its own weight sum gives
// the full renormalisation.
double ssim(const Matrix<double>& a, const Matrix<double>& b, double peak) {
    const int rows = a.rows;
    const int cols = a.cols;
    const int radius = kSsimRadius;
    const int width = 2 * radius + 1;
    // These weights do not sum to 1: the centre has 1 and its direct neighbours exp(-1/4.5), about
    // 0.80. Both passes divide by the sum of the weights they used.
    std::vector<double> g(width);
    for (int k = -radius; k <= radius; ++k)
        g[k + radius] = std::exp(-(k * k) / (2.0 * kSsimSigma * kSsimSigma));
    // For peak 255 these are 6.5025 and 58.5225. They keep the quotient below finite where means
    // and variances are 0.
    const double c1 = (0.01 * peak) * (0.01 * peak);
    const double c2 = (0.03 * peak) * (0.03 * peak);

    // Horizontally filtered moments of the rows i - radius .. i + radius, kept
    // in a ring of `width` rows, so each image row is filtered once.
    std::vector<Moments> ring(static_cast<std::size_t>(width) * cols);
    auto filterRow = [&](int r) {
        // Row r takes over the slot of row r - 11, which is no longer needed: row 11 replaces row
        // 0 when i reaches 6, whose window starts at row 1.
        Moments* out = &ring[static_cast<std::size_t>(r % width) * cols];
        const double* x = a.rowTable[r];
        const double* y = b.rowTable[r];
        for (int j = 0; j < cols; ++j) {
            const int q0 = std::max(0, j - radius);
            const int q1 = std::min(cols - 1, j + radius);
            Moments m;
            double wsum = 0.0;
            for (int q = q0; q <= q1; ++q) {
                const double w = g[q - j + radius];
                wsum += w;
                m.x += w * x[q];
                m.y += w * y[q];
                m.xx += w * x[q] * x[q];
                m.yy += w * y[q] * y[q];
                m.xy += w * x[q] * y[q];
            }
            out[j] = {m.x / wsum, m.y / wsum, m.xx / wsum, m.yy / wsum, m.xy / wsum};
        }
    };

    double total = 0.0;
    int filtered = 0;  // rows 0 .. filtered - 1 have been filtered
    for (int i = 0; i < rows; ++i) {
        const int p0 = std::max(0, i - radius);
        const int p1 = std::min(rows - 1, i + radius);
        while (filtered <= p1) filterRow(filtered++);
        double rowSum = 0.0;
        for (int j = 0; j < cols; ++j) {
            Moments m;
            double wsum = 0.0;
            for (int p = p0; p <= p1; ++p) {
                const double w = g[p - i + radius];
                const Moments& h = ring[static_cast<std::size_t>(p % width) * cols + j];
                wsum += w;
                m.x += w * h.x;
                m.y += w * h.y;
                m.xx += w * h.xx;
                m.yy += w * h.yy;
                m.xy += w * h.xy;
            }
            const double mx = m.x / wsum;
            const double my = m.y / wsum;
            // Mean of squares minus square of the mean, so the window is not read a second time
            // for the deviations.
            const double vx = m.xx / wsum - mx * mx;
            const double vy = m.yy / wsum - my * my;
            const double cxy = m.xy / wsum - mx * my;
            rowSum += ((2.0 * mx * my + c1) * (2.0 * cxy + c2)) /
                      ((mx * mx + my * my + c1) * (vx + vy + c2));
        }
        total += rowSum;
    }
    return total / static_cast<double>(a.size());
}

double enlFromMoments(double mean, double variance) {
    if (variance > 0.0) return mean * mean / variance;
    return mean != 0.0 ? std::numeric_limits<double>::infinity() : kNaN;
}

// Takes two passes because the deviations need the finished mean. This loses less precision than
// subtracting mean^2 from the mean of the squares.
SpeckleStats intensityStats(const Matrix<double>& amplitude, const ImageBox& box) {
    SpeckleStats s;
    double sum = 0.0;
    for (int i = box.r0; i < box.r1; ++i)
        for (int j = box.c0; j < box.c1; ++j)
            sum += amplitude.rowTable[i][j] * amplitude.rowTable[i][j];
    // The cast comes before the product, so a large box does not overflow int.
    s.count = static_cast<std::int64_t>(box.r1 - box.r0) * (box.c1 - box.c0);
    s.mean = sum / static_cast<double>(s.count);
    double squares = 0.0;
    for (int i = box.r0; i < box.r1; ++i)
        for (int j = box.c0; j < box.c1; ++j) {
            const double d = amplitude.rowTable[i][j] * amplitude.rowTable[i][j] - s.mean;
            squares += d * d;
        }
    s.enl = enlFromMoments(s.mean, squares / static_cast<double>(s.count));
    return s;
}

SpeckleStats ratioStats(const Matrix<double>& input, const Matrix<double>& filtered) {
    SpeckleStats s;
    auto ratioAt = [&](std::int64_t k) {
        const double q = input.data[k] / filtered.data[k];
        return q * q;
    };
    double sum = 0.0;
    for (std::int64_t k = 0; k < input.size(); ++k) {
        // The second pass below must skip the same pixels, since it divides by the count made
        // here.
        if (filtered.data[k] == 0.0) {
            ++s.excluded;
            continue;
        }
        sum += ratioAt(k);
        ++s.count;
    }
    if (s.count == 0) {
        s.mean = s.enl = kNaN;
        return s;
    }
    s.mean = sum / static_cast<double>(s.count);
    double squares = 0.0;
    for (std::int64_t k = 0; k < input.size(); ++k) {
        if (filtered.data[k] == 0.0) continue;
        const double d = ratioAt(k) - s.mean;
        squares += d * d;
    }
    s.enl = enlFromMoments(s.mean, squares / static_cast<double>(s.count));
    return s;
}

// Correlates the two Laplacians in two passes, first the means, then the deviations. rf, rr and ff
// are not divided by n because it would cancel in the quotient.
double edgePreservation(const Matrix<double>& reference, const Matrix<double>& filtered) {
    if (reference.rows < 3 || reference.cols < 3) return kNaN;
    double sumR = 0.0;
    double sumF = 0.0;
    for (int i = 1; i + 1 < reference.rows; ++i)
        for (int j = 1; j + 1 < reference.cols; ++j) {
            sumR += laplacianAt(reference, i, j);
            sumF += laplacianAt(filtered, i, j);
        }
    const double n = static_cast<double>(reference.rows - 2) * (reference.cols - 2);
    const double meanR = sumR / n;
    const double meanF = sumF / n;
    double rf = 0.0;
    double rr = 0.0;
    double ff = 0.0;
    for (int i = 1; i + 1 < reference.rows; ++i)
        for (int j = 1; j + 1 < reference.cols; ++j) {
            const double dr = laplacianAt(reference, i, j) - meanR;
            const double df = laplacianAt(filtered, i, j) - meanF;
            rf += dr * df;
            rr += dr * dr;
            ff += df * df;
        }
    // A 3 x 3 image ends here too: its single interior pixel equals its own mean.
    if (rr == 0.0 || ff == 0.0) return kNaN;
    return rf / std::sqrt(rr * ff);
}

double SpikeCount::per10k() const {
    if (interior == 0) return 0.0;
    // For example, 3 spikes among 6000 interior pixels give 5.
    return static_cast<double>(spikes) * 1e4 / static_cast<double>(interior);
}

SpikeCount isolatedSpikes(const Matrix<double>& input, const Matrix<double>& filtered,
                          const Matrix<double>* reference) {
    SpikeCount count;
    // interior stays 0 here, and per10k() tests for that before it divides.
    if (filtered.rows < 3 || filtered.cols < 3) return count;
    count.interior = static_cast<std::int64_t>(filtered.rows - 2) * (filtered.cols - 2);
    for (int i = 1; i + 1 < filtered.rows; ++i)
        for (int j = 1; j + 1 < filtered.cols; ++j) {
            const double f = filtered.rowTable[i][j];
            const double y = input.rowTable[i][j];
            // The cheap test runs first, so outlierAt sorts neighbours for kept pixels only.
            // Written as a negation, it also skips a NaN.
            if (!(std::fabs(f - y) <= kSpikeCloseness * y)) continue;
            if (!outlierAt(filtered, i, j)) continue;
            if (reference != nullptr && outlierAt(*reference, i, j)) continue;
            ++count.spikes;
        }
    return count;
}

}  // namespace despeckle_tools
