#include "filter/speckle_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace {

// The sum of the correlation over all lags of a separable field whose
// correlation beyond lag 2 is negligible.
double lagSum(const double rho[4]) {
    return (1.0 + 2.0 * rho[0] + 2.0 * rho[1]) * (1.0 + 2.0 * rho[2] + 2.0 * rho[3]);
}

// The value below which a fraction `p` of the sorted values lies.
double quantile(const std::vector<double>& sorted, double p) {
    const double at = p * static_cast<double>(sorted.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
    const double t = at - static_cast<double>(lo);
    return sorted[lo] + t * (sorted[hi] - sorted[lo]);
}

// Step 1 and 2 of the selection: the lowest local maximum of the kernel
// density of the sorted values that reaches a quarter of the highest. The
// density is evaluated on a histogram of bins an eighth of the bandwidth
// wide, which keeps the cost linear in the number of blocks.
double lowestMode(const std::vector<double>& y) {
    const double spread = std::max((quantile(y, 0.5) - quantile(y, 0.1)) / 1.2816, 1e-3);
    const double bandwidth = 0.9 * spread * std::pow(static_cast<double>(y.size()), -0.2);
    const double bin = bandwidth / 8.0;
    const double lo = y.front() - 3.0 * bandwidth;
    const double hi = y.back() + 3.0 * bandwidth;
    const auto bins = static_cast<std::size_t>(std::min((hi - lo) / bin + 1.0, 1.0e6));
    const double width = (hi - lo) / static_cast<double>(bins);
    std::vector<double> counts(bins, 0.0);
    for (const double v : y)
        counts[std::min(bins - 1, static_cast<std::size_t>((v - lo) / width))] += 1.0;
    const int reach = static_cast<int>(std::ceil(3.0 * bandwidth / width));
    std::vector<double> taps(static_cast<std::size_t>(reach) + 1);
    for (int k = 0; k <= reach; ++k) {
        const double u = k * width / bandwidth;
        taps[static_cast<std::size_t>(k)] = std::exp(-0.5 * u * u);
    }
    std::vector<double> density(bins, 0.0);
    for (std::size_t i = 0; i < bins; ++i) {
        if (counts[i] == 0.0) continue;
        const std::size_t from = i >= static_cast<std::size_t>(reach) ? i - reach : 0;
        const std::size_t to = std::min(bins - 1, i + reach);
        for (std::size_t j = from; j <= to; ++j)
            density[j] += counts[i] * taps[i > j ? i - j : j - i];
    }
    const double highest = *std::max_element(density.begin(), density.end());
    for (std::size_t i = 0; i < bins; ++i) {
        const double left = i > 0 ? density[i - 1] : 0.0;
        const double right = i + 1 < bins ? density[i + 1] : 0.0;
        if (density[i] >= 0.25 * highest && density[i] >= left && density[i] > right)
            return lo + (static_cast<double>(i) + 0.5) * width;
    }
    return quantile(y, 0.5);
}

}  // namespace

SpeckleStatistics::SpeckleStatistics(int cols, bool amplitude)
    : cols_(cols),
      amplitude_(amplitude),
      strip_(static_cast<std::size_t>(kStripRows) * cols),
      good_(strip_.size()) {}

void SpeckleStatistics::addRows(const double* values, int count, const unsigned char* noData) {
    const auto width = static_cast<std::size_t>(cols_);
    for (int r = 0; r < count; ++r) {
        const double* in = values + static_cast<std::size_t>(r) * width;
        const unsigned char* flags =
            noData ? noData + static_cast<std::size_t>(r) * width : nullptr;
        double* out = strip_.data() + static_cast<std::size_t>(stripRows_) * width;
        unsigned char* ok = good_.data() + static_cast<std::size_t>(stripRows_) * width;
        for (std::size_t c = 0; c < width; ++c) {
            // The values are kept as given: an amplitude is squared only
            // once its block is scaled (addBlocks), so that no square
            // overflows or underflows.
            const double x = amplitude_ ? std::fabs(in[c]) : in[c];
            ok[c] = (flags == nullptr || flags[c] == 0) && std::isfinite(x) && x >= 0.0;
            out[c] = ok[c] ? x : 0.0;
        }
        ++stripRows_;
        for (std::size_t k = 0; k < kBlockSides.size(); ++k)
            if (stripRows_ % kBlockSides[k] == 0)
                addBlocks(kBlockSides[k], stripRows_ - kBlockSides[k], &blocks_[k]);
        if (stripRows_ == kStripRows) stripRows_ = 0;
    }
}

void SpeckleStatistics::addBlocks(int side, int first, Kept* into) const {
    const int kB = side;
    const double kN = static_cast<double>(side) * side;
    const auto width = static_cast<std::size_t>(cols_);
    std::vector<double> intensity(static_cast<std::size_t>(side) * side);
    std::vector<double> deviation(intensity.size());
    for (int c0 = 0; c0 + kB <= cols_; c0 += kB) {
        auto at = [&](int r, int c) {
            return static_cast<std::size_t>(first + r) * width + c0 + c;
        };
        auto x = [&](int r, int c) -> double& {
            return intensity[static_cast<std::size_t>(r) * side + c];
        };
        auto d = [&](int r, int c) -> double& {
            return deviation[static_cast<std::size_t>(r) * side + c];
        };
        bool usable = true;
        double largest = 0.0;
        for (int r = 0; r < kB && usable; ++r)
            for (int c = 0; c < kB; ++c) {
                usable = usable && good_[at(r, c)] != 0;
                largest = std::max(largest, strip_[at(r, c)]);
            }
        if (!usable || !(largest > 0.0)) continue;
        // Every figure of a block is relative to its squared mean, so the
        // block may be scaled at will: by the power of two that brings its
        // largest value into [1, 2). A power of two changes no bit of
        // the ratios where no square or sum over- or underflows, and keeps
        // them finite (and normal) for values up to the largest double and
        // down to the smallest. Below 2^-1022 the scale stops at 2^1022,
        // whose values are still far from any overflow.
        const int exponent = std::max(std::ilogb(largest), -1022);
        const double scale = std::ldexp(1.0, -exponent);
        double sum = 0.0;
        for (int r = 0; r < kB; ++r)
            for (int c = 0; c < kB; ++c) {
                const double v = strip_[at(r, c)] * scale;
                x(r, c) = amplitude_ ? v * v : v;
                sum += x(r, c);
            }
        const double mean = sum / kN;
        double q = 0.0;
        for (int r = 0; r < kB; ++r)
            for (int c = 0; c < kB; ++c) {
                d(r, c) = x(r, c) - mean;
                q += d(r, c) * d(r, c);
            }
        if (!(mean > 0.0) || !(q > 0.0)) continue;  // empty or constant: no speckle to measure
        // Sums of d d' over the pairs k = 1 .. kLags columns apart (along a
        // row) and rows apart (along a column).
        double lag[2][kLags] = {};
        for (int r = 0; r < kB; ++r)
            for (int c = 0; c < kB; ++c)
                for (int k = 1; k <= kLags; ++k) {
                    if (c + k < kB) lag[0][k - 1] += d(r, c) * d(r, c + k);
                    if (r + k < kB) lag[1][k - 1] += d(r, c) * d(r + k, c);
                }
        Block b{};
        b.c = q / ((kN - 1.0) * mean * mean);
        const double square = mean * mean;
        for (int axis = 0; axis < 2; ++axis)
            for (int k = 1; k <= kLags; ++k) {
                const double pairs = static_cast<double>(kB) * (kB - k);
                b.cov[axis][k - 1] = lag[axis][k - 1] / pairs / square;
            }
        // The selection takes logarithms of c and bins them: only a finite,
        // positive c has a place there.
        if (!(b.c > 0.0) || !std::isfinite(b.c)) continue;
        if (into->offered++ % into->stride != 0) continue;
        into->blocks.push_back(b);
        if (into->blocks.size() == 2 * kMaxBlocks) {
            // Every second kept block: those whose place is a multiple of
            // twice the stride.
            for (std::size_t i = 0; i < kMaxBlocks; ++i) into->blocks[i] = into->blocks[2 * i];
            into->blocks.resize(kMaxBlocks);
            into->stride *= 2;
        }
    }
}

namespace {

// The estimate from the blocks of one size (the selection and the formulas
// of the header).
template <typename Block>
SpeckleEstimate estimateFrom(const std::vector<Block>& blocks_, int side) {
    const double kN = static_cast<double>(side) * side;
    SpeckleEstimate e;
    e.blockSide = side;
    e.candidateBlocks = static_cast<int>(blocks_.size());
    if (blocks_.empty()) return e;
    std::vector<double> y(blocks_.size());
    for (std::size_t i = 0; i < blocks_.size(); ++i) y[i] = std::log(blocks_[i].c);
    std::vector<double> sorted = y;
    std::sort(sorted.begin(), sorted.end());

    double centre = lowestMode(sorted);
    std::vector<std::size_t> chosen;
    for (int round = 0; round < 3; ++round) {
        double below = 0.0;
        int belowCount = 0;
        for (const double v : sorted) {
            if (v >= centre) break;
            below += (v - centre) * (v - centre);
            ++belowCount;
        }
        const double spread = belowCount > 0 ? std::sqrt(below / belowCount) : 0.0;
        chosen.clear();
        double sumC = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i)
            if (std::fabs(y[i] - centre) <= 2.5 * spread) {
                chosen.push_back(i);
                sumC += blocks_[i].c;
            }
        if (chosen.empty()) break;
        centre = std::log(sumC / static_cast<double>(chosen.size()));
    }
    e.blocks = static_cast<int>(chosen.size());
    e.tooFewBlocks = e.blocks < SpeckleStatistics::kMinimumBlocks;
    if (chosen.empty()) return e;

    // Means over the selected blocks of the variance and the covariances,
    // each relative to its block's squared mean.
    const double n = static_cast<double>(chosen.size());
    double variance = 0.0;
    double cov[2][SpeckleStatistics::kLags] = {};
    for (const std::size_t i : chosen) {
        variance += blocks_[i].c * (kN - 1.0) / kN;
        for (int axis = 0; axis < 2; ++axis)
            for (int k = 0; k < SpeckleStatistics::kLags; ++k)
                cov[axis][k] += blocks_[i].cov[axis][k];
    }
    variance /= n;
    for (auto& axis : cov)
        for (double& v : axis) v /= n;
    // The texture's covariance at lags 0, 1 and 2, on the line through lags
    // 3 and 4 (where the speckle's own correlation has died out).
    double texture[2][3];
    for (int axis = 0; axis < 2; ++axis)
        for (int k = 0; k < 3; ++k)
            texture[axis][k] = cov[axis][2] + (3 - k) * (cov[axis][2] - cov[axis][3]);
    double texture0 = 0.5 * (texture[0][0] + texture[1][0]);
    // Noise in a flat image can make the line claim about all the variance:
    // then nothing is taken for texture.
    if (!(variance - texture0 > 0.1 * variance)) {
        texture0 = 0.0;
        for (auto& axis : texture)
            for (double& v : axis) v = 0.0;
    }
    const double speckle = variance - texture0;
    double raw[4];
    for (int axis = 0; axis < 2; ++axis)
        for (int k = 1; k <= 2; ++k)
            raw[2 * axis + k - 1] = (cov[axis][k - 1] - texture[axis][k]) / speckle;
    double rho[4] = {raw[0], raw[1], raw[2], raw[3]};
    double s = 1.0;
    for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < 4; ++k) rho[k] = raw[k] * (1.0 - s / kN) + s / kN;
        s = lagSum(rho);
    }
    e.rowLag1 = rho[0];
    e.rowLag2 = rho[1];
    e.colLag1 = rho[2];
    e.colLag2 = rho[3];
    e.texture = texture0;
    e.looks = (1.0 - s / kN) * (1.0 + texture0) / speckle - s / kN;
    return e;
}

}  // namespace

SpeckleEstimate SpeckleStatistics::estimate() const {
    // Texture and edges only ever lower a block size's estimate, the more
    // the more of them its homogeneous blocks hold: the largest estimate is
    // the least disturbed. An estimate that no speckle can give (see
    // estimateRefusal) is disturbed beyond that and yields to any other
    // size's. Without enough blocks at any size, the size that found the
    // most tells how far off the image is.
    auto rank = [](const SpeckleEstimate& e) {
        if (e.tooFewBlocks) return 0;
        return estimateRefusal(e).empty() ? 2 : 1;
    };
    SpeckleEstimate best;
    int bestRank = 0;
    for (std::size_t k = 0; k < kBlockSides.size(); ++k) {
        const SpeckleEstimate e = estimateFrom(blocks_[k].blocks, kBlockSides[k]);
        const int r = rank(e);
        const bool better =
            r != bestRank ? r > bestRank : (r == 0 ? e.blocks > best.blocks : e.looks > best.looks);
        if (k == 0 || better) {
            best = e;
            bestRank = r;
        }
    }
    return best;
}

SpeckleEstimate estimateSpeckle(const double* values, int rows, int cols, bool amplitude,
                                const unsigned char* noData) {
    SpeckleStatistics statistics(cols, amplitude);
    statistics.addRows(values, rows, noData);
    return statistics.estimate();
}

std::string estimateRefusal(const SpeckleEstimate& e) {
    const std::string side = std::to_string(e.blockSide);
    const std::string blocks = " blocks of " + side + " x " + side + " pixels";
    if (e.tooFewBlocks)
        return "has too few homogeneous areas to estimate its number of looks (" +
               std::to_string(e.blocks) + blocks + ", at least " +
               std::to_string(SpeckleStatistics::kMinimumBlocks) + " needed)";
    const std::string chosen = "(its " + std::to_string(e.blocks) + " most homogeneous" + blocks;
    char figure[64];
    if (!(std::isfinite(e.looks) && e.looks > 0.0)) {
        std::snprintf(figure, sizeof figure, "%.3g looks", e.looks);
        return "shows no speckle to estimate its number of looks from " + chosen + " give " +
               figure + ", not a positive number)";
    }
    const double correlation = e.lag1();
    if (!(std::isfinite(correlation) && correlation < 1.0)) {
        std::snprintf(figure, sizeof figure, "%.3g", correlation);
        return "shows no speckle to estimate its number of looks from " + chosen +
               " give a lag-1 correlation of " + figure +
               ", not one from 0 up to, not including, 1)";
    }
    return "";
}
