// What a region gives its pixels: the one estimator step after growth.
//
// Every grower (the whole-image one and the band growers) yields a region as
// its members in order of admission; the mean of squares of their amplitudes
// is accumulated in that order by regionMeanStep, and the region's estimate
// is the root of it: the maximum-likelihood amplitude of speckle over the
// region.
//
// Without aggregation a seed's result is its own region's estimate. With
// aggregation (FilterParameters::aggregate) every region gives its mean of
// squares m_s to each of its members, weighted by w_s = 1 / sqrt(|R_s|), and
// pixel p's result is
//   sqrt( sum_s w_s m_s / sum_s w_s )   over the seeds s whose region holds p,
// the sum taken over the seeds of p's window in scan order (rows, then
// columns), so that the result does not depend on which band, tile or thread
// grew which region. Small regions are the uncertain ones (a seed alone, an
// edge pixel) and large ones would otherwise flatten the fine structures they
// reach into; |R|^-1/2 was the better of the weights 1, |R|^-1/2 and |R|.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// The running mean of squares after member k (from 0) of value v.
inline double regionMeanStep(double m, std::size_t k, double v) {
    return ((1.0 / static_cast<double>(k + 1)) * v) * v +
           (static_cast<double>(k) / static_cast<double>(k + 1)) * m;
}

// A region's own estimate from its mean of squares.
inline double regionEstimate(double meanOfSquares) { return std::sqrt(meanOfSquares); }

// The aggregation weight of a region of `members` pixels.
inline double aggregationWeight(std::int64_t members) {
    return 1.0 / std::sqrt(static_cast<double>(members));
}

// The regions of the seeds of rows [firstRow, firstRow + rows) of an image of
// `cols` columns, window half `windowHalf`: per seed its mean of squares, its
// size and its members as bits of the window (bit (dy + h) * side + (dx + h)
// for the member at offset (dy, dx) from the seed).
class RegionRecords {
  public:
    void reset(int firstRow, int rows, int cols, int windowHalf);

    int firstRow() const { return firstRow_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int windowHalf() const { return half_; }

    // Seed (i, j): clears its bits and sets its mean and size.
    void begin(int i, int j, double meanOfSquares, std::int64_t members) {
        const std::size_t s = seed(i, j);
        mean_[s] = meanOfSquares;
        weight_[s] = aggregationWeight(members);
        std::uint64_t* w = bits_.data() + s * words_;
        for (int k = 0; k < words_; ++k) w[k] = 0;
    }
    // Seed (i, j)'s region: its mean of squares and its `count` members,
    // members[k].row and .col, as a grower yields them.
    template <typename Members>
    void set(int i, int j, double meanOfSquares, const Members& members, std::size_t count) {
        begin(i, j, meanOfSquares, static_cast<std::int64_t>(count));
        for (std::size_t k = 0; k < count; ++k) add(i, j, members[k].row, members[k].col);
    }
    // The mean and size of seed (i, j)'s region, keeping its bits.
    void setMean(int i, int j, double meanOfSquares, std::int64_t members) {
        const std::size_t s = seed(i, j);
        mean_[s] = meanOfSquares;
        weight_[s] = aggregationWeight(members);
    }
    // Member (y, x) of seed (i, j)'s region.
    void add(int i, int j, int y, int x) {
        const std::size_t b = static_cast<std::size_t>(y - i + half_) * side_ +
                              static_cast<std::size_t>(x - j + half_);
        bits_[seed(i, j) * words_ + b / 64] |= std::uint64_t{1} << (b % 64);
    }
    // Window row wr (0 .. side-1) of the seed's members as bits 0 .. side-1,
    // for windows up to 64 wide.
    void addRow(int i, int j, int wr, std::uint64_t rowBits);

    // Bytes per seed.
    static std::int64_t bytesPerSeed(int windowHalf);

    // Pixel (i, j)'s aggregated amplitude over the seeds of its window that
    // the records hold; every seed row of the window inside the image must be
    // held.
    double aggregate(int i, int j, int imageRows) const;

  private:
    std::size_t seed(int i, int j) const {
        return static_cast<std::size_t>(i - firstRow_) * static_cast<std::size_t>(cols_) +
               static_cast<std::size_t>(j);
    }
    bool holds(std::size_t s, int dy, int dx) const {
        const std::size_t b =
            static_cast<std::size_t>(dy + half_) * side_ + static_cast<std::size_t>(dx + half_);
        return (bits_[s * words_ + b / 64] >> (b % 64)) & 1u;
    }

    int firstRow_ = 0;
    int rows_ = 0;
    int cols_ = 0;
    int half_ = 0;
    int side_ = 1;
    int words_ = 1;
    std::vector<double> mean_;
    std::vector<double> weight_;
    std::vector<std::uint64_t> bits_;
};
