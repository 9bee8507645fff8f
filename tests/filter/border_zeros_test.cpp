/*
 * Checks the strip-by-strip count of zero pixels in border-touching areas against known answers
 * and a plain flood fill. Each test builds a row-major image, and streamedCount feeds it top to
 * bottom in strips to a fresh BorderZeros before reading the count. An area counts with all its
 * pixels, but only if it reaches an image edge and has at least largeArea pixels. Both counts take
 * that bound from BorderZeros itself, so the flood checks the joining of areas and not the bound.
 */
#include "filter/border_zeros.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The plain count: flood every 4-connected area of zeros from a queue.
std::int64_t floodCount(const std::vector<double>& image, int rows, int cols) {
    std::vector<char> seen(image.size(), 0);
    std::int64_t total = 0;
    for (int start = 0; start < rows * cols; ++start) {
        if (image[start] != 0.0 || seen[start]) continue;
        std::vector<int> queue = {start};
        seen[start] = 1;
        bool border = false;
        // Indexed because the queue grows during the loop. Pixels are marked when pushed, so each
        // enters once and the final queue size is the area.
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const int r = queue[q] / cols, c = queue[q] % cols;
            border = border || r == 0 || c == 0 || r == rows - 1 || c == cols - 1;
            const int next[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
            for (const auto& n : next) {
                // Without this check, the right neighbour of a row's last pixel would be the first
                // pixel of the next row.
                if (n[0] < 0 || n[1] < 0 || n[0] >= rows || n[1] >= cols) continue;
                const int k = n[0] * cols + n[1];
                if (image[k] == 0.0 && !seen[k]) {
                    seen[k] = 1;
                    queue.push_back(k);
                }
            }
        }
        if (border && static_cast<std::int64_t>(queue.size()) >= BorderZeros::largeArea(rows, cols))
            total += static_cast<std::int64_t>(queue.size());
    }
    return total;
}

std::int64_t streamedCount(const std::vector<double>& image, int rows, int cols, int strip) {
    BorderZeros zeros(rows, cols);
    // The last strip may be shorter: 100 rows in strips of 7 give 14 full strips and one of 2.
    for (int r = 0; r < rows; r += strip)
        zeros.addRows(image.data() + static_cast<std::size_t>(r) * cols, std::min(strip, rows - r));
    return zeros.count();
}

std::vector<double> speckle(int rows, int cols, unsigned seed) {
    std::mt19937 random(seed);
    std::gamma_distribution<double> gamma(4.0, 0.25);
    std::vector<double> image(static_cast<std::size_t>(rows) * cols);
    // The offset keeps every value above zero, so the only zeros are those a test writes.
    for (double& v : image) v = 0.05 + gamma(random);
    return image;
}

TEST(BorderZeros, SlantedSwathFillIsCountedWholeAndTheSceneNot) {
    const int rows = 120, cols = 160;
    std::vector<double> image = speckle(rows, cols, 1);
    std::int64_t fill = 0;
    // The left wedge widens from 10 to 39 columns while the right one narrows from 19 to 5, so
    // they stay two separate areas.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (c < 10 + r / 4 || c > 140 + r / 8) {
                image[static_cast<std::size_t>(r) * cols + c] = 0.0;
                ++fill;
            }
    // A zero patch inside the swath is no fill of the border.
    for (int r = 50; r < 60; ++r)
        for (int c = 70; c < 90; ++c) image[static_cast<std::size_t>(r) * cols + c] = 0.0;
    EXPECT_EQ(streamedCount(image, rows, cols, 32), fill);
}

TEST(BorderZeros, AFewZerosInACornerSayNothing) {
    const int rows = 100, cols = 100;
    std::vector<double> image = speckle(rows, cols, 2);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) image[static_cast<std::size_t>(r) * cols + c] = 0.0;
    EXPECT_EQ(streamedCount(image, rows, cols, 7), 0);
}

TEST(BorderZeros, AreasJoinedLowDownAreOneArea) {
    // Two arms from the top border, each below the area bound, joined by a
    // bar near the bottom: only together do they count.
    const int rows = 40, cols = 40;
    std::vector<double> image = speckle(rows, cols, 3);
    std::int64_t pixels = 0;
    auto zero = [&](int r, int c) {
        double& v = image[static_cast<std::size_t>(r) * cols + c];
        // Counts a pixel only once where arm and bar cross: 30 + 30 + 26 - 2 = 84.
        if (v != 0.0) ++pixels;
        v = 0.0;
    };
    for (int r = 0; r < 30; ++r) {
        zero(r, 5);
        zero(r, 30);
    }
    for (int c = 5; c <= 30; ++c) zero(29, c);
    ASSERT_GE(pixels, BorderZeros::largeArea(rows, cols));
    // With one row per strip, the arms stay separate until row 29 arrives.
    EXPECT_EQ(streamedCount(image, rows, cols, 1), pixels);
}

TEST(BorderZeros, AnyStripCutGivesThePlainFloodCount) {
    struct Case {
        int rows, cols;
        double zeroShare;
    };
    // In the one-row and one-column images every pixel is on the border, so size alone decides;
    // share 1.0 makes one area of the whole image.
    const Case cases[] = {{1, 1, 1.0},   {1, 300, 0.7}, {300, 1, 0.7}, {64, 64, 0.55},
                          {97, 53, 0.6}, {50, 80, 0.3}, {33, 33, 1.0}};
    unsigned seed = 10;
    for (const Case& k : cases) {
        std::mt19937 random(seed++);
        std::bernoulli_distribution isZero(k.zeroShare);
        std::vector<double> image(static_cast<std::size_t>(k.rows) * k.cols);
        for (double& v : image) v = isZero(random) ? 0.0 : 1.0;
        const std::int64_t expected = floodCount(image, k.rows, k.cols);
        // Strip 1000 exceeds every height here, so the image goes in whole.
        for (int strip : {1, 2, 5, 32, 1000})
            EXPECT_EQ(streamedCount(image, k.rows, k.cols, strip), expected)
                << k.rows << " x " << k.cols << " share " << k.zeroShare << " strip " << strip;
    }
}

}  // namespace
