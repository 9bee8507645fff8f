// Images that are no speckle but whose blocks look homogeneous enough to be
// measured, for the estimator's refusals (8-bit values, so that a BMP holds
// them as they are):
//   - checkerboard: two grey levels alternating from pixel to pixel; the
//     blocks' lag-1 covariance is the whole variance with the opposite
//     sign, which the estimate reads as negative looks;
//   - smoothTexture: 100 exp(s g), rounded, with g a unit Gaussian field
//     blurred by a Gaussian of sigma pixels: its covariance falls slowly
//     from lag 0 to 1 and fast from lag 3 to 4, which the texture line
//     through lags 3 and 4 turns into a lag-1 correlation above 1 (about
//     1.4 for sigma 1.4 and s 0.1, whatever the seed).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tools/scene/speckle.h"

namespace speckle_fixtures {

using Rows = std::vector<std::vector<std::uint8_t>>;

inline Rows checkerboard(int rows, int cols, std::uint8_t dark, std::uint8_t bright) {
    Rows p(static_cast<std::size_t>(rows), std::vector<std::uint8_t>(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) p[r][c] = (r + c) % 2 == 0 ? dark : bright;
    return p;
}

inline Rows smoothTexture(int rows, int cols, std::uint64_t seed, double sigma = 1.4,
                          double strength = 0.1) {
    const int reach = static_cast<int>(std::ceil(4.0 * sigma));
    std::vector<double> taps(2 * reach + 1);
    double total = 0.0;
    for (int k = -reach; k <= reach; ++k)
        total += taps[k + reach] = std::exp(-0.5 * k * k / (sigma * sigma));
    for (double& t : taps) t /= total;
    despeckle_tools::SpeckleSampler sampler(seed, 1.0);
    std::vector<double> g(static_cast<std::size_t>(rows) * cols);
    for (double& v : g) v = sampler.normal();
    // Separable blur, the edge repeated beyond the image.
    auto blur = [&](const std::vector<double>& in, bool alongRows) {
        std::vector<double> out(in.size(), 0.0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                double s = 0.0;
                for (int k = -reach; k <= reach; ++k) {
                    const int rr = alongRows ? r : std::clamp(r + k, 0, rows - 1);
                    const int cc = alongRows ? std::clamp(c + k, 0, cols - 1) : c;
                    s += taps[k + reach] * in[static_cast<std::size_t>(rr) * cols + cc];
                }
                out[static_cast<std::size_t>(r) * cols + c] = s;
            }
        return out;
    };
    const std::vector<double> field = blur(blur(g, true), false);
    double square = 0.0;
    for (const double v : field) square += v * v;
    const double spread = std::sqrt(square / static_cast<double>(field.size()));
    Rows p(static_cast<std::size_t>(rows), std::vector<std::uint8_t>(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double v =
                100.0 * std::exp(strength * field[static_cast<std::size_t>(r) * cols + c] / spread);
            p[r][c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
        }
    return p;
}

// The rows as one row-major array of doubles.
inline std::vector<double> values(const Rows& p) {
    std::vector<double> v;
    for (const auto& row : p) v.insert(v.end(), row.begin(), row.end());
    return v;
}

}  // namespace speckle_fixtures
