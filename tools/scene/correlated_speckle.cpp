/*
 * Turns white Gaussian noise into spatially correlated speckle factors, and measures the
 * correlation of a field. The constructor fixes the filter taps, look weights and normalisation,
 * which rows() only reads. For each look, rows() filters a block of noise along the rows, then
 * down the columns, and adds the scaled squared magnitude to the output. Input rows are seeded by
 * their own index, so adjacent calls regenerate the same overlapping rows and join without a seam.
 * CorrelationMeter stands apart: its sums pool all blocks, while startBlock only forgets the rows
 * above.
 */
#include "tools/scene/correlated_speckle.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <thread>

#include "tools/scene/det_math.h"
#include "tools/scene/speckle.h"

namespace despeckle_tools {

namespace {

double sinc(double x) {
    // The quotient below would be 0 / 0 here, and the centre tap n = 0 does ask for it.
    if (x == 0.0) return 1.0;
    constexpr double kPi = 3.14159265358979323846;
    return detSinPi(x) / (kPi * x);
}

// Runs work(first, step) on `threads` threads, first = 0 .. threads - 1.
template <typename Work>
void onThreads(int threads, Work work) {
    std::vector<std::thread> pool;
    // The calling thread takes share 0 itself, so threads = 1 starts no thread. The joins below
    // make the call a barrier: all work is finished when it returns.
    for (int t = 1; t < threads; ++t) pool.emplace_back(work, t, threads);
    work(0, threads);
    for (std::thread& th : pool) th.join();
}

}  // namespace

double fractionalLookWeight(double looks) {
    const double k = std::floor(looks);
    // Integers leave early because looks = 1 would divide by zero below. Otherwise looks - 1 < k
    // and looks - k < 1, so the square root's argument stays positive. For looks = 2.5, k = 2 and
    // the result is (2 - sqrt(4 - 1.5)) / 1.5 = 0.279.
    if (looks == k) return 1.0;
    // (k + u)^2 = L (k + u^2): the smaller root, so that the last look weighs less.
    return (k - std::sqrt(k * k - (looks - 1.0) * k * (looks - k))) / (looks - 1.0);
}

CorrelatedSpeckle::CorrelatedSpeckle(int cols, std::uint64_t seed, double looks,
                                     const SpeckleSpectrum& spectrum)
    : cols_(cols), seed_(seed) {
    // An oversampling of 1.25 gives ceil(12.5) = 13, hence 27 taps.
    half_ = static_cast<int>(std::ceil(10.0 * spectrum.oversampling));
    const double b = 1.0 / spectrum.oversampling;
    const double a = spectrum.weighting;
    double sumSquares = 0.0;
    for (int n = -half_; n <= half_; ++n) {
        const double g =
            b * (a * sinc(b * n) + 0.5 * (1.0 - a) * (sinc(b * n - 1.0) + sinc(b * n + 1.0)));
        taps_.push_back(g);
        sumSquares += g * g;
    }
    // A white sample has E|w|^2 = 2, and each of the two filter passes multiplies that by the sum
    // of squared taps.
    energy_ = 2.0 * sumSquares * sumSquares;
    const int whole = static_cast<int>(std::floor(looks));
    weights_.assign(static_cast<std::size_t>(whole), 1.0);
    if (looks != whole) weights_.push_back(fractionalLookWeight(looks));
    for (const double u : weights_) weightSum_ += u;
}

double CorrelatedSpeckle::expectedCorrelation(int lag) const {
    double sumSquares = 0.0;
    double shifted = 0.0;
    for (std::size_t n = 0; n < taps_.size(); ++n) {
        sumSquares += taps_[n] * taps_[n];
        // A lag longer than the filter finds no overlapping taps, so the result is 0.
        if (n + lag < taps_.size()) shifted += taps_[n] * taps_[n + lag];
    }
    const double rho = shifted / sumSquares;
    return rho * rho;
}

void CorrelatedSpeckle::rows(int r0, int r1, double* out, int threads) const {
    using Complex = std::complex<double>;
    const int count = r1 - r0;
    const auto width = static_cast<std::size_t>(cols_);
    std::fill(out, out + static_cast<std::size_t>(count) * width, 0.0);
    // The rows r0 - K .. r1 - 1 + K filtered along the row.
    const int inputRows = count + 2 * half_;
    std::vector<Complex> filtered(static_cast<std::size_t>(inputRows) * width);
    const int span = 2 * half_ + 1;
    threads = std::max(1, std::min(threads, inputRows));
    for (std::size_t look = 0; look < weights_.size(); ++look) {
        const std::uint64_t lookSeed = rowStreamSeed(seed_, -1 - static_cast<std::int64_t>(look));
        onThreads(threads, [&](int first, int step) {
            std::vector<Complex> white(width + 2 * static_cast<std::size_t>(half_));
            for (int i = first; i < inputRows; i += step) {
                // A new sampler per row means no spare normal carries over from another row, which
                // keeps a row independent of how rows are shared among threads. The looks argument
                // plays no part, as only normal() is called.
                SpeckleSampler sampler(rowStreamSeed(lookSeed, r0 - half_ + i), 1.0);
                for (Complex& w : white) {
                    // Two statements fix the order of the draws; as arguments of one constructor
                    // call their order would be unspecified.
                    const double re = sampler.normal();
                    const double im = sampler.normal();
                    w = Complex(re, im);
                }
                Complex* row = filtered.data() + static_cast<std::size_t>(i) * width;
                for (std::size_t c = 0; c < width; ++c) {
                    double re = 0.0;
                    double im = 0.0;
                    for (int k = 0; k < span; ++k) {
                        const Complex w = white[c + static_cast<std::size_t>(k)];
                        re += taps_[static_cast<std::size_t>(k)] * w.real();
                        im += taps_[static_cast<std::size_t>(k)] * w.imag();
                    }
                    row[c] = Complex(re, im);
                }
            }
        });
        const double scale = weights_[look] / (weightSum_ * energy_);
        // This pass reads filtered rows made by several workers, so it must start after the first
        // pass has joined. Each worker writes its own output rows.
        onThreads(std::min(threads, std::max(1, count)), [&](int first, int step) {
            for (int i = first; i < count; i += step) {
                double* dst = out + static_cast<std::size_t>(i) * width;
                for (std::size_t c = 0; c < width; ++c) {
                    double re = 0.0;
                    double im = 0.0;
                    for (int k = 0; k < span; ++k) {
                        const Complex z = filtered[static_cast<std::size_t>(i + k) * width + c];
                        re += taps_[static_cast<std::size_t>(k)] * z.real();
                        im += taps_[static_cast<std::size_t>(k)] * z.imag();
                    }
                    // Accumulates over the looks, which is why out is zeroed at the start.
                    dst[c] += scale * (re * re + im * im);
                }
            }
        });
    }
}

CorrelationMeter::CorrelationMeter(int cols) : cols_(cols) {
    previous_[0].assign(static_cast<std::size_t>(cols), 0.0);
    previous_[1].assign(static_cast<std::size_t>(cols), 0.0);
}

void CorrelationMeter::addRow(const double* row) {
    auto pair = [&](int kind, double a, double b) {
        pair_[kind] += a * b;
        pairA_[kind] += a;
        pairB_[kind] += b;
        pairAA_[kind] += a * a;
        pairBB_[kind] += b * b;
        pairs_[kind] += 1.0;
    };
    for (int c = 0; c < cols_; ++c) {
        if (c >= 1) pair(0, row[c - 1], row[c]);
        if (c >= 2) pair(1, row[c - 2], row[c]);
        // previous_[0] is the row above, previous_[1] the one above it.
        if (seen_ >= 1) pair(2, previous_[0][static_cast<std::size_t>(c)], row[c]);
        if (seen_ >= 2) pair(3, previous_[1][static_cast<std::size_t>(c)], row[c]);
    }
    // The swap must come first: it keeps the last row as the one two above, and the copy then
    // overwrites the oldest row.
    previous_[1].swap(previous_[0]);
    std::copy(row, row + cols_, previous_[0].begin());
    ++seen_;
}

double CorrelationMeter::correlation(int lag, bool alongRow) const {
    // Lag 2 across rows gives 2 + 1 = 3, matching the indices used in addRow; a lag other than 2
    // is read as lag 1.
    const int kind = (alongRow ? 0 : 2) + (lag == 2 ? 1 : 0);
    const double n = pairs_[kind];
    if (n < 2.0) return 0.0;
    const double cov = pair_[kind] / n - (pairA_[kind] / n) * (pairB_[kind] / n);
    const double va = pairAA_[kind] / n - (pairA_[kind] / n) * (pairA_[kind] / n);
    const double vb = pairBB_[kind] / n - (pairB_[kind] / n) * (pairB_[kind] / n);
    // A constant field has no variance, so it reports 0 instead of dividing by zero.
    return va > 0.0 && vb > 0.0 ? cov / std::sqrt(va * vb) : 0.0;
}

}  // namespace despeckle_tools
