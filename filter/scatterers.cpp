#include "filter/scatterers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "filter/mirror_padding.h"
#include "filter/neighbour_order.h"
#include "filter/region_estimate.h"

namespace {

// ln Gamma(a) P(a, x) by its series, for x < a + 1.
double lowerSeries(double a, double x) {
    double term = 1.0 / a;
    double sum = term;
    for (int n = 1; n < 100000; ++n) {
        term *= x / (a + n);
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz), for x >= a + 1.
double upperFraction(double a, double x) {
    const double tiny = 1e-300;
    double b = x + 1.0 - a;
    double c = 1.0 / tiny;
    double d = 1.0 / b;
    double h = d;
    for (int n = 1; n < 100000; ++n) {
        const double an = -n * (n - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// The continued fraction of the regularised incomplete beta function
// I_x(a, b) (modified Lentz), good for x < (a + 1) / (a + b + 2).
double betaFraction(double a, double b, double x) {
    const double tiny = 1e-300;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < 100000; ++m) {
        const double m2 = 2.0 * m;
        double an = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + an * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        an = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + an * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h;
}

}  // namespace

double symmetricBetaLower(double a, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    // I_x(a, a) = 1 - I_{1-x}(a, a); the fraction converges below the mean.
    const double front = std::exp(std::lgamma(2.0 * a) - 2.0 * std::lgamma(a) + a * std::log(x) +
                                  a * std::log1p(-x));
    if (x < 0.5) return front * betaFraction(a, a, x) / a;
    return 1.0 - front * betaFraction(a, a, 1.0 - x) / a;
}

double pixelRatioFloor(double looks, double miss) {
    // Two L-look intensities X, Y of one reflectivity: X / (X + Y) is
    // Beta(L, L), and min(X/Y, Y/X) < q with probability 2 I_{q/(1+q)}(L, L).
    double lo = 0.0;
    double hi = 0.5;
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (2.0 * symmetricBetaLower(looks, mid) < miss)
            lo = mid;
        else
            hi = mid;
    }
    const double x = 0.5 * (lo + hi);
    return std::sqrt(x / (1.0 - x));
}

double gammaUpperTail(double shape, double x) {
    if (x <= 0.0) return 1.0;
    if (x < shape + 1.0) return 1.0 - lowerSeries(shape, x);
    return upperFraction(shape, x);
}

double gammaUpperQuantile(double shape, double tail) {
    // The tail falls with x: bisection on a bracket that surely holds it.
    double lo = 0.0;
    double hi = shape + 10.0;
    while (gammaUpperTail(shape, hi) > tail) hi *= 2.0;
    for (int k = 0; k < 200 && hi - lo > 1e-14 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (gammaUpperTail(shape, mid) > tail)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

ScattererTest scattererTestFor(double looks, double falseAlarm) {
    const double median = gammaUpperQuantile(looks, 0.5);
    const double quantile = gammaUpperQuantile(looks, falseAlarm);
    ScattererTest test;
    test.amplitudeRatio = std::sqrt(std::max(quantile / median, kLeastContrast));
    test.backgroundLevel = std::sqrt(looks / median);
    const double lowQuantile = gammaUpperQuantile(looks, std::sqrt(falseAlarm));
    test.neighbourRatio = std::sqrt(lowQuantile / median);
    test.pixelRatio = pixelRatioFloor(looks, kPixelMiss);
    return test;
}

void findScatterers(const Matrix<double>& image, const ScattererTest& test, int r0, int r1,
                    Matrix<unsigned char>& mask, Matrix<double>& guide) {
    const int rows = image.rows;
    const int cols = image.cols;
    const int r = kScattererRadius;
    // The strict test's outcome for every pixel of rows r0 - r - 1 .. r1 + r
    // (mirrored): the compactness check reads it over the square around
    // each candidate.
    const int reach = r + 1;
    const int first = r0 - reach;
    const int height = r1 - r0 + 2 * reach;
    std::vector<unsigned char> strict(static_cast<std::size_t>(height) * cols);
    std::vector<int> colOf(static_cast<std::size_t>(cols) + 2 * r);
    for (int x = 0; x < cols + 2 * r; ++x) colOf[x] = mirrorIndex(x - r, cols);
    // Whether the lower median of the ring around (i, j) (i mirrored) lies
    // below `limit`: at least (n - 1) / 2 + 1 of its n numbers do (a NaN is
    // no background; an empty ring has no median and passes nothing). A
    // count, where most pixels are decided, is far cheaper than a median.
    // Calls visit(x) for each of the ring's values around (i, j).
    auto forRing = [&](int i, int j, auto visit) {
        for (int dy = -r; dy <= r; ++dy) {
            const double* row = image.rowTable[mirrorIndex(i + dy, rows)];
            for (int dx = -r; dx <= r; ++dx)
                if (std::abs(dy) > 1 || std::abs(dx) > 1) visit(row[colOf[j + dx + r]]);
        }
    };
    auto medianBelow = [&](int i, int j, double limit) {
        int n = 0;
        int below = 0;
        forRing(i, j, [&](double x) {
            n += x == x ? 1 : 0;
            below += x < limit ? 1 : 0;
        });
        return n > 0 && below >= (n - 1) / 2 + 1;
    };
    std::vector<double> ring;
    ring.reserve(static_cast<std::size_t>(2 * r + 1) * (2 * r + 1));
    auto median = [&](int i, int j) {
        ring.clear();
        forRing(i, j, [&](double x) {
            if (x == x) ring.push_back(x);
        });
        const auto middle = ring.begin() + static_cast<std::ptrdiff_t>((ring.size() - 1) / 2);
        std::nth_element(ring.begin(), middle, ring.end());
        return *middle;
    };
    for (int y = 0; y < height; ++y) {
        const int i = mirrorIndex(first + y, rows);
        for (int j = 0; j < cols; ++j)
            strict[static_cast<std::size_t>(y) * cols + j] =
                medianBelow(i, j, image.rowTable[i][j] / test.amplitudeRatio) ? 1 : 0;
    }
    auto strictAt = [&](int y, int x) {
        return strict[static_cast<std::size_t>(y) * cols + mirrorIndex(x, cols)] != 0;
    };
    for (int i = r0; i < r1; ++i) {
        const int y = i - first;
        for (int j = 0; j < cols; ++j) {
            const double v = image.rowTable[i][j];
            bool bright = strict[static_cast<std::size_t>(y) * cols + j] != 0;
            if (!bright) {
                // The milder test, next to a pixel that passed the strict
                // one: a target's response spread over its neighbours.
                bool nextToStrict = false;
                for (int dy = -1; dy <= 1 && !nextToStrict; ++dy)
                    for (int dx = -1; dx <= 1 && !nextToStrict; ++dx)
                        if (dx != 0 || dy != 0) nextToStrict = strictAt(y + dy, j + dx);
                bright = nextToStrict && medianBelow(i, j, v / test.neighbourRatio);
            }
            if (bright) {
                // A point target stands alone: strict outcomes 3 to R pixels
                // away (beyond the 5 x 5 that a spread response fills)
                // belong to a line, an edge or a town, extended structure
                // that the patches follow better.
                int around = 0;
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx)
                        if (std::max(std::abs(dy), std::abs(dx)) >= 3)
                            around += strictAt(y + dy, j + dx) ? 1 : 0;
                bright = around <= kMostRingDetections;
            }
            mask.rowTable[i][j] = bright ? 1 : 0;
            guide.rowTable[i][j] = bright ? median(i, j) * test.backgroundLevel : v;
        }
    }
}

double growScattererRegion(const Matrix<double>& values, const Matrix<unsigned char>& mask, int i,
                           int j, int windowHalf, double pixelRatio,
                           std::vector<PixelPos>& members) {
    const int rows = values.rows;
    const int cols = values.cols;
    const double seed = values.rowTable[i][j];
    auto similar = [&](double cand) {
        double d = cand / seed;
        if (d > 1) d = 1 / d;
        return d >= pixelRatio;
    };
    members.clear();
    members.emplace_back(j, i);
    double m = 0.0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const int x = members[k].col;
        const int y = members[k].row;
        m = regionMeanStep(m, k, values.rowTable[y][x]);
        for (const auto& offset : kNeighbourOffsets) {
            const int ny = y + offset[1];
            const int nx = x + offset[0];
            if (ny < 0 || ny >= rows || std::abs(ny - i) > windowHalf) continue;
            if (nx < 0 || nx >= cols || std::abs(nx - j) > windowHalf) continue;
            if (mask.rowTable[ny][nx] == 0) continue;
            // The scatterers of a window are few: a linear look is cheaper
            // than a visited grid of the window.
            bool seen = false;
            for (const PixelPos& p : members)
                if (p.col == nx && p.row == ny) {
                    seen = true;
                    break;
                }
            if (seen) continue;
            if (similar(values.rowTable[ny][nx])) members.emplace_back(nx, ny);
        }
    }
    return m;
}
