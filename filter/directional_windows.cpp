/*
 * Builds four square weight windows, turned by 0, 45, 90 and 135 degrees, and uses them in
 * perpendicular pairs to compare the weighted root mean squares on the two sides of a pixel. Set 1
 * takes windows 0 and 2, any other value windows 1 and 3. The bounds are not checked: the padded
 * matrix must reach half pixels beyond the given one on every side.
 */
#include "filter/directional_windows.h"

#include <algorithm>
#include <cmath>

#include "filter/ratio_contrast.h"

DirectionalWindows buildDirectionalWindows(const FilterParameters& parameters) {
    DirectionalWindows windows;
    const double radius = static_cast<double>(parameters.kernelRadius);
    const int half = parameters.directionalHalf();
    windows.half = half;
    const int n = 2 * half + 1;
    for (int i = 0; i < 4; ++i) {
        const double theta = (i * 3.14159265359) * 0.25;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        // A diagonal neighbour lies sqrt(2) away along u, so the wider band keeps it at
        // practically full weight, like a direct neighbour in the upright windows.
        const double band = (i % 2 == 0) ? 1.0 : std::sqrt(2.0);
        Matrix<double>& window = windows.window[i];
        window.resize(n, n);
        for (int dy = -half; dy <= half; ++dy) {
            for (int dx = -half; dx <= half; ++dx) {
                const double u = dx * c + dy * s;
                const double v = dy * c - dx * s;
                // With radius 2 and i = 0, the offset dx = 3, dy = 2 gives u = 3, v = 2 and the
                // weight exp(-(1 + 2) / 2), about 0.22.
                window.rowTable[dy + half][dx + half] =
                    std::exp(-((0.5 * std::fabs(v) + std::max(std::fabs(u) - band, 0.0)) / radius));
            }
        }
    }
    return windows;
}

void gradientPairAt(const DirectionalWindows& windows, const Matrix<double>& padded, int col,
                    int row, float* firstOut, float* secondOut, int set) {
    *firstOut = 0.0f;
    *secondOut = 0.0f;
    const int half = windows.half;
    const Matrix<double>& firstWindow = windows.window[set == 1 ? 0 : 1];
    const Matrix<double>& secondWindow = windows.window[set == 1 ? 2 : 3];
    double weightA = 0.0, sumA = 0.0, weightB = 0.0, sumB = 0.0;
    double weightC = 0.0, sumC = 0.0, weightD = 0.0, sumD = 0.0;
    for (int dy = -half; dy <= half; ++dy) {
        const double* line = padded.rowTable[row + dy];
        const double* w1 = firstWindow.rowTable[dy + half];
        const double* w2 = secondWindow.rowTable[dy + half];
        for (int dx = -half; dx <= half; ++dx) {
            const double x = line[col + dx];
            const double q = x * x;
            const double a = w1[dx + half];
            const double b = w2[dx + half];
            // Side membership of (dy, dx) for the two directions of the set;
            // offsets on a dividing line belong to neither side.
            const int first = set == 1 ? dx : dy + dx;
            // These integers have the sign of the window's u without its rounding, so the dividing
            // line is exact: in set 2, dx = 2, dy = -2 gives first = 0 and second = -4, counting
            // for C alone.
            const int second = set == 1 ? dy : dy - dx;
            if (first < 0) {
                sumA += a * q;
                weightA += a;
            } else if (first > 0) {
                sumB += a * q;
                weightB += a;
            }
            if (second < 0) {
                sumC += b * q;
                weightC += b;
            } else if (second > 0) {
                sumD += b * q;
                weightD += b;
            }
        }
    }
    // Dividing by the weights actually summed makes a uniform area give equal values on both
    // sides; half must be at least 1, or they are all zero.
    writeContrast(std::sqrt(sumA / weightA), std::sqrt(sumB / weightB), firstOut);
    writeContrast(std::sqrt(sumC / weightC), std::sqrt(sumD / weightD), secondOut);
}
