/*
 * Stores each seed's region as a bitmap over its window, then averages the regions that hold a
 * pixel. Resizing in reset does not clear old bits, so a seed must pass through begin or set
 * before add, addRow or aggregate touches it.
 */
#include "filter/region_estimate.h"

#include <algorithm>

void RegionRecords::reset(int firstRow, int rows, int cols, int windowHalf) {
    firstRow_ = firstRow;
    rows_ = rows;
    cols_ = cols;
    half_ = windowHalf;
    side_ = 2 * windowHalf + 1;
    words_ = static_cast<int>((static_cast<std::int64_t>(side_) * side_ + 63) / 64);
    const std::size_t seeds = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    mean_.resize(seeds);
    weight_.resize(seeds);
    bits_.resize(seeds * static_cast<std::size_t>(words_));
}

void RegionRecords::addRow(int i, int j, int wr, std::uint64_t rowBits) {
    std::uint64_t* w = bits_.data() + seed(i, j) * words_;
    const std::size_t b0 = static_cast<std::size_t>(wr) * side_;
    const std::size_t word = b0 / 64;
    const unsigned shift = static_cast<unsigned>(b0 % 64);
    // A row may straddle two words: with side 9, row 7 starts at bit 63, so one bit lands here and
    // eight in the next word. A zero shift must skip that second step, as shifting by 64 is
    // undefined.
    w[word] |= rowBits << shift;
    if (shift != 0 && shift + static_cast<unsigned>(side_) > 64)
        w[word + 1] |= rowBits >> (64 - shift);
}

std::int64_t RegionRecords::bytesPerSeed(int windowHalf) {
    const std::int64_t side = 2 * std::int64_t{windowHalf} + 1;
    return 16 + (side * side + 63) / 64 * 8;
}

double RegionRecords::aggregate(int i, int j, int imageRows) const {
    double sum = 0.0;
    double weights = 0.0;
    const int yLo = std::max(0, i - half_);
    const int yHi = std::min(imageRows - 1, i + half_);
    const int xLo = std::max(0, j - half_);
    const int xHi = std::min(cols_ - 1, j + half_);
    for (int y = yLo; y <= yHi; ++y)
        for (int x = xLo; x <= xHi; ++x) {
            const std::size_t s = seed(y, x);
            // The offset runs from seed (y, x) to the pixel, the reverse of the loop's own
            // direction.
            if (!holds(s, i - y, j - x)) continue;
            sum = sum + weight_[s] * mean_[s];
            weights = weights + weight_[s];
        }
    return regionEstimate(sum / weights);
}
