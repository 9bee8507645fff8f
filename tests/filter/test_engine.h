// Helpers shared by the stage tests: runs of the whole-image stages on small
// synthetic images, every intermediate kept for inspection.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "matrix/matrix.h"
#include "tools/common/stage_run.h"

namespace despeckle_test {

// An engine whose image is rows x cols with image[r][c] = value(r, c).
inline void setImage(StageRun& engine, int rows, int cols,
                     const std::function<double(int, int)>& value) {
    engine.rows = rows;
    engine.cols = cols;
    engine.image.resize(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) engine.image.rowTable[r][c] = value(r, c);
}

inline void setImage(StageRun& engine, const std::vector<std::vector<double>>& rowsOfValues) {
    const int rows = static_cast<int>(rowsOfValues.size());
    const int cols = rows == 0 ? 0 : static_cast<int>(rowsOfValues[0].size());
    setImage(engine, rows, cols, [&](int r, int c) { return rowsOfValues[r][c]; });
}

// Speckle-like positive intensities: a smooth ramp times exponential noise.
inline void setSpeckledImage(StageRun& engine, int rows, int cols, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::exponential_distribution<double> noise(1.0);
    setImage(engine, rows, cols,
             [&](int r, int c) { return (20.0 + 3.0 * r + 5.0 * c) * (0.05 + noise(gen)); });
}

// The parameters a run of the tool sets before the stages.
inline void setParameters(StageRun& engine, float kernelRadius, int windowSize, int patchSize,
                          float h, float enl, float threshold) {
    engine.kernelRadius = kernelRadius;
    engine.windowSize = windowSize;
    engine.patchSize = patchSize;
    engine.hSquared = h * h;
    engine.enl = enl;
    engine.similarityPower = 2.0f * enl;
    engine.threshold = threshold;
}

// The guided second pass of the whole-image stages after `first` has run its
// own (floor raised, result grown): the stages again on first.result with the
// second pass's T and ENL, the mean of first.image over the regions.
inline Matrix<double> secondPassOf(const StageRun& first, float secondThreshold, float secondEnl) {
    StageRun guide = first;
    guide.image = first.result;
    guide.threshold = secondThreshold;
    guide.enl = secondEnl;
    guide.similarityPower = 2.0f * secondEnl;
    guide.estimateStructure();
    guide.formKernels(guide.patchSize / 2, guide.patchSize);
    return ::growRegions(guide.image, first.image, guide.kernels, guide.parameters());
}

inline std::vector<double> values(const Matrix<double>& m) {
    return std::vector<double>(m.data, m.data + m.size());
}

}  // namespace despeckle_test
