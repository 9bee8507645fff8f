// What the library's tests filter: the one-look setting and a speckled scene.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "filter/filter_parameters.h"

namespace despeckle_test {

inline FilterParameters oneLook(int windowSize = 9, int patchSize = 5) {
    FilterParameters p;
    p.enl = 1.0f;
    p.threshold = 0.35f;
    p.h = 0.875f;
    p.kernelRadius = 1.25f;
    p.windowSize = windowSize;
    p.patchSize = patchSize;
    return p;
}

// Amplitude speckle over two fields with zeros now and then (the floor); the
// values are whole numbers, so that their squares are exact intensities.
inline std::vector<double> scene(int rows, int cols, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::exponential_distribution<double> noise(1.0);
    std::vector<double> v(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double level = c < cols / 2 ? 40.0 : 120.0;
            const double x = std::floor(level * std::sqrt(noise(gen)));
            v[static_cast<std::size_t>(r) * cols + c] = (r * 7 + c) % 23 == 0 ? 0.0 : x;
        }
    return v;
}

}  // namespace despeckle_test
