// Estimates of the speckle of an image: its equivalent number of looks and
// the correlation of neighbouring pixels' intensities, from the image's most
// homogeneous areas.
//
// The image is cut into blocks of B x B pixels (aligned to row 0 and column
// 0; partial blocks at the right and bottom border and blocks holding a
// nodata or non-finite pixel are left out), at three sizes, B = 32, 16 and
// 8, each estimated on its own as below. Of the sizes that find enough
// homogeneous blocks (kMinimumBlocks) the one with the largest estimate of
// L wins: texture, edges and targets inside the blocks taken for
// homogeneous only lower the estimate, large blocks catch more of them in
// images with small homogeneous patches (natural scenes), while small
// blocks spread so widely in c that one-look correlated speckle and
// texture can merge into one cluster (scenes with large flat areas).
// A size whose estimate no speckle gives (see estimateRefusal) yields to
// any size whose estimate is usable.
// For block b of N = B * B intensities x (amplitudes are squared first):
//   m_b = sum(x) / N,  d = x - m_b,  q_b = sum(d^2),
//   c_b = q_b / ((N - 1) m_b^2)                 (squared coefficient of variation)
//   a_b(k) = [sum over pairs k apart of d d' / pairs] / m_b^2
// for pairs k = 1 .. 4 columns apart (along a row) and rows apart (along a
// column). Pure L-look speckle has c = 1/L; texture, edges and point
// targets only add variance, so the homogeneous blocks are the lowest
// cluster of c. Blocks of zero mean or variance (fills, clipped areas) hold
// no speckle and are left out too.
//
// Selection (on y_b = ln c_b, in which a block's sampling spread is nearly
// symmetric and its mode sits at the true value):
//   1. a Gaussian kernel density of y, bandwidth 0.9 s n^(-1/5), with s the
//      spread of the lower half of the blocks ((y at 50 % - y at 10 %) / 1.28);
//   2. its lowest local maximum that reaches a quarter of the highest (so a
//      larger cluster of textured blocks above it does not win) is the start;
//   3. three times: s = the root mean square of y - centre over the blocks
//      below the centre (that side holds no texture), the blocks within
//      2.5 s of the centre are selected, and the centre becomes
//      ln(mean of their c).
// The selected blocks give the estimates. Even they hold some of the
// scene's own texture (natural scenes have few truly flat areas), which
// would be read as speckle. The speckle's correlation dies out beyond lag 2
// (its band-limited spectrum), a texture's over several pixels: so the
// covariance at lags 3 and 4 is the texture's alone, and the line through
// them, extended to lags 0, 1 and 2, is taken for the texture's share there
// (exact for texture whose covariance falls linearly over the first pixels,
// an undercorrection for rougher texture). With v = mean of c_b (N - 1) / N
// and a(k) the mean of a_b(k) along each axis:
//   t(k)  = a(3) + (3 - k) (a(3) - a(4))        per axis, k = 0, 1, 2
//   T     = the mean of both axes' t(0)          (reported as `texture`)
//   V     = v - T                                (the speckle's variance / m^2)
//   r(k)  = (a(k) - t(k)) / V                    k = 1, 2, per axis
//   rho   = r (1 - S/N) + S/N, where S = (1 + 2 rho_r1 + 2 rho_r2)
//           (1 + 2 rho_c1 + 2 rho_c2) is the sum of the correlation over all
//           lags of a separable field (iterated from S = 1): each d has lost
//           its block's mean;
//   L     = (1 - S/N) (1 + T) / V - S/N: the speckle multiplies the texture,
//           so its variance scales with m^2 (1 + T); 1 - S/N undoes the
//           variance that correlated pixels lose to the block mean, S / N the
//           bias of dividing by the block's own squared mean.
// Where the line would claim more than 90 % of v (noise in an image without
// texture), T and t are taken as 0, which leaves the plain block estimate.
// Fewer than kMinimumBlocks selected blocks at every size set tooFewBlocks
// (the estimate is then that of the size with the most, or 0 without any).
//
// Every figure of a block is relative to its mean, so each block is scaled
// by a power of two first (amplitudes before they are squared): values up
// to the largest double and down to the smallest give the figures of the
// same image at an ordinary scale, to the bit.
//
// SpeckleStatistics takes the rows in order, strip by strip, and keeps one
// strip of B rows and a few numbers per block, so a streamed run can feed it
// as it reads; the result does not depend on how the rows are cut into
// strips.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "despeckle/speckle_estimate.h"

// SpeckleEstimate, the figures of an estimate, is public
// (include/despeckle/speckle_estimate.h).
using despeckle::SpeckleEstimate;

// What a preset rule knows of an image's speckle: its looks and its lag-1
// intensity correlation, each given or estimated (the estimate is kept
// whole when either was).
struct SpeckleModel {
    double looks = 0.0;
    double correlation = 0.0;  // 0: white speckle
    bool looksEstimated = false;
    bool correlationGiven = false;
    bool correlationEstimated = false;
    SpeckleEstimate estimate;  // when looksEstimated or correlationEstimated
};

class SpeckleStatistics {
  public:
    // The block sides, the largest first; rows are kept in strips of the
    // largest.
    static constexpr std::array<int, 3> kBlockSides = {32, 16, 8};
    static constexpr int kStripRows = 32;
    static constexpr int kMinimumBlocks = 16;
    // Blocks kept per size: a larger image keeps an even spread of its
    // blocks (every 2nd, 4th, ... in the image's order), so that the memory
    // does not grow with the image.
    static constexpr std::size_t kMaxBlocks = std::size_t{1} << 16;
    // The lags whose covariances a block keeps.
    static constexpr int kLags = 4;

    // REQUIRES: cols >= 0. `amplitude`: the rows hold amplitudes, whose
    // squares are the intensities.
    SpeckleStatistics(int cols, bool amplitude);

    // The next `count` rows, row after row, cols values each; `noData` (one
    // flag per value, non-zero: no data) may be null.
    void addRows(const double* values, int count, const unsigned char* noData);

    // The estimate from the blocks completed so far.
    SpeckleEstimate estimate() const;

  private:
    struct Block {
        double c;  // q / ((N - 1) mean^2)
        // C(k) / mean^2 of the pairs k = 1 .. kLags apart, along a row
        // (axis 0) and along a column (axis 1).
        double cov[2][kLags];
    };
    // The blocks of `side` rows from row `first` of the strip.
    // The blocks of one size: every stride-th block with data, in the
    // image's order, halved whenever 2 * kMaxBlocks are kept.
    struct Kept {
        std::vector<Block> blocks;
        std::int64_t offered = 0;
        std::int64_t stride = 1;
    };
    void addBlocks(int side, int first, Kept* into) const;

    int cols_;
    bool amplitude_;
    std::vector<double> strip_;        // kStripRows rows of |amplitude|s or intensities
    std::vector<unsigned char> good_;  // per value of strip_: has data and is finite
    int stripRows_ = 0;
    std::array<Kept, kBlockSides.size()> blocks_;  // per side
};

// The estimate of a whole image of rows x cols values, row-major.
SpeckleEstimate estimateSpeckle(const double* values, int rows, int cols, bool amplitude,
                                const unsigned char* noData = nullptr);

// Whether an estimate can stand for an image's speckle: "" when it can,
// otherwise the reason, as the words that follow the image's name in an
// error line (the caller adds the name and how to give the looks instead).
// Refused are:
//   - fewer than kMinimumBlocks homogeneous blocks (tooFewBlocks);
//   - looks that are no positive finite number: a regular pattern of the
//     scene (a checkerboard, say) taken for speckle;
//   - a lag-1 correlation (lag1()) that is not finite or not below 1:
//     smooth texture taken for speckle. A negative one is kept: the
//     intensity correlation of speckle is never negative, so it is the
//     estimate's noise around 0 (as often below as above for white
//     speckle), and the preset rule reads it as 0.
std::string estimateRefusal(const SpeckleEstimate& e);
