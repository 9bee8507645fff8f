/*
 * Turns an image into per-pixel records of local angle, scale and elongation in two passes. The
 * first pass fills four contrast maps for the whole image; the second gathers each pixel's
 * neighbourhood from them, so it can start only once the rows below are filled too. There each
 * direction set goes through estimateSet and setEstimate, and combineSets merges the two results.
 */
#include "filter/structure_estimation.h"

#include <cmath>

#include "filter/directional_windows.h"
#include "filter/mirror_padding.h"
#include "filter/svd.h"

SetEstimate estimateSet(Matrix<double>& samples, int n, int k, Matrix<double>& u,
                        Matrix<double>& v) {
    thinSvd(samples, u, v, n, 1e-6);
    // After the decomposition the diagonal of `samples` holds the singular values, and row 1 of
    // `v`, not column 1, is the vector belonging to s2.
    return setEstimate(samples.rowTable[0][0], samples.rowTable[1][1], v.rowTable[1][0],
                       v.rowTable[1][1], n, k);
}

// setLanes in filter/structure_rows.cpp repeats this arithmetic in vector lanes, so a change here
// needs the same change there.
SetEstimate setEstimate(double s1, double s2, double p, double q, int n, int k) {
    SetEstimate e;
    // No contrast at all: no preferred direction rather than 0/0.
    e.dominance = (s1 == 0.0 && s2 == 0.0) ? 0.0 : (s1 - s2) / (s2 + s1);
    // The added constant keeps the scale above zero when s2 is 0, as in a flat area.
    e.scale = std::sqrt((s1 * s2) / n) + 0.0001;
    e.elongation = (s1 + 1) / (s2 + 1);
    const double rho = std::sqrt(p * p + q * q);
    if (k == 0) {
        e.x = p / rho;
        e.y = q / rho;
    } else {
        // The diagonal set's axes are turned by 45 degrees, so its vector is rotated back: (p, q)
        // = (1, 0) becomes about (0.707, 0.707).
        const double rootHalf = std::sqrt(0.5);
        e.x = ((p - q) * rootHalf) / rho;
        e.y = ((q + p) * rootHalf) / rho;
    }
    return e;
}

StructInf combineSets(const SetEstimate (&est)[2]) {
    const double d0 = est[0].dominance;
    const double d1 = est[1].dominance;
    // Dominances 0.6 and 0.2 give w = 0.75.
    const double w = (d0 == 0.0 && d1 == 0.0) ? 0.5 : d0 / (d1 + d0);
    const double t = d1 > d0 ? est[1].y / est[1].x : est[0].y / est[0].x;
    // The ratio drops the vector's arbitrary sign; t = -1 gives -45, stored as 135, and an
    // infinite t from x = 0 ends near 90.
    double angle = (std::atan(t) * 180) / 3.14159265359;
    if (angle < 0) angle += 180;
    return StructInf(angle, w * est[0].scale + (1 - w) * est[1].scale,
                     (1 - w) * est[1].elongation + w * est[0].elongation, -1.0);
}

std::vector<std::string> structureStageLines(const FilterParameters& parameters) {
    return {"************************* Estimation of LSI *************************",
            "Half size is " + std::to_string(parameters.directionalHalf()) + "."};
}

Matrix<StructInf> estimateStructure(const Matrix<double>& image,
                                    const FilterParameters& parameters) {
    const int rows = image.rows;
    const int cols = image.cols;
    const DirectionalWindows windows = buildDirectionalWindows(parameters);
    const int half = windows.half;
    Matrix<double> padded;
    padMirror(image, padded, half);

    Matrix<StructInf> structure;
    structure.resize(rows, cols);

    Matrix<double> gradientMaps[4];
    for (Matrix<double>& map : gradientMaps) map.resize(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            for (int set = 1; set <= 2; ++set) {
                float first = 0.0f;
                float second = 0.0f;
                gradientPairAt(windows, padded, c + half, r + half, &first, &second, set);
                gradientMaps[2 * (set - 1)].rowTable[r][c] = first;
                gradientMaps[2 * (set - 1) + 1].rowTable[r][c] = second;
            }
        }
    }

    const int radius = FilterParameters::kGradientRadius;
    const int sampleRows = (2 * radius + 1) * (2 * radius + 1);
    Matrix<double> samples;
    Matrix<double> u;
    Matrix<double> v;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            SetEstimate est[2];
            for (int k = 0; k < 2; ++k) {
                const Matrix<double>& mapX = gradientMaps[2 * k];
                const Matrix<double>& mapY = gradientMaps[2 * k + 1];
                samples.resize(sampleRows, 2);
                // The SVD overwrote `samples` for the previous set, and clipped neighbourhoods
                // fill fewer than sampleRows rows.
                for (int i = 0; i < sampleRows; ++i)
                    samples.rowTable[i][0] = samples.rowTable[i][1] = 0.0;
                int n = 0;
                for (int dr = -radius; dr <= radius; ++dr) {
                    for (int dc = -radius; dc <= radius; ++dc) {
                        const int rr = r + dr;
                        const int cc = c + dc;
                        if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                        samples.rowTable[n][0] = mapX.rowTable[rr][cc];
                        samples.rowTable[n][1] = mapY.rowTable[rr][cc];
                        ++n;
                    }
                }
                est[k] = estimateSet(samples, n, k, u, v);
            }
            structure.rowTable[r][c] = combineSets(est);
        }
    }
    return structure;
}
