// CorrelatedSpeckle: L-look intensity speckle whose neighbouring pixels are
// correlated, as in a radar product sampled finer than its resolution.
//
// Per look a circular complex Gaussian white field w (real and imaginary
// parts standard normal, SpeckleSampler::normal) is band-limited in both axes
// by the same filter g, whose spectrum is the Hamming-type weight
//   G(f) = a + (1 - a) cos(2 pi f / b)  for |f| < b / 2,  0 beyond,
//   b = 1 / F  (F the oversampling: the sampling rate over the bandwidth),
// and whose taps are its exact impulse response, kept to |n| <= K:
//   g(n) = b [a sinc(b n) + (1 - a) / 2 (sinc(b n - 1) + sinc(b n + 1))],
//   sinc(x) = sin(pi x) / (pi x),  K = ceil(10 F).
// The field z = g (x) g (x) w is applied as two passes, along the rows and
// then along the columns; |z|^2 is divided by its expectation 2 (sum g^2)^2,
// so its mean is 1. Looks are averaged in intensity: n = sum_i u_i |z_i|^2
// / sum_i u_i over ceil(L) looks, u_i = 1 except, for a fractional L, the
// last one's weight u solves (k + u)^2 / (k + u^2) = L (k = floor(L)), so
// that E[n] = 1 and E[n]^2 / Var[n] = L exactly (the distribution is then
// close to, not exactly, Gamma(L, 1/L)).
//
// The intensity correlation of pixels k apart along either axis is
// |sum_n g(n) g(n + k)|^2 / (sum g^2)^2: a = 0.54 (Hamming) at F = 1.25
// gives 0.55 at lag 1 and 0.08 at lag 2, a = 0.75 at F = 1.25 gives 0.25
// and 0.0005. F = 1 is white speckle, made by SpeckleSampler as before and
// not by this class.
//
// Row r of look i draws from the stream rowStreamSeed(s_i, r), s_i =
// rowStreamSeed(seed, -1 - i) (white speckle uses the rows from 0 up),
// for r from -K to rows - 1 + K, each row from column -K to cols - 1 + K,
// so any rows can be made without the others and the result is the same for
// every split into calls and every number of threads.
#pragma once

#include <cstdint>
#include <vector>

namespace despeckle_tools {

struct SpeckleSpectrum {
    double oversampling = 1.25;  // F > 1
    double weighting = 0.54;     // a in [0, 1]; 1 is a flat spectrum
};

class CorrelatedSpeckle {
  public:
    // REQUIRES: cols > 0, looks >= 1 and finite, oversampling > 1 and
    // finite, weighting in [0, 1].
    CorrelatedSpeckle(int cols, std::uint64_t seed, double looks, const SpeckleSpectrum& spectrum);

    // out[(r - r0) * cols + c] = the speckle factor n of pixel (r, c), for
    // rows [r0, r1), made on `threads` threads (>= 1).
    void rows(int r0, int r1, double* out, int threads = 1) const;

    const std::vector<double>& taps() const { return taps_; }  // g(-K) .. g(K)
    int halfLength() const { return half_; }
    const std::vector<double>& lookWeights() const { return weights_; }

    // The intensity correlation at lag k of the filter's field (either axis).
    double expectedCorrelation(int lag) const;

  private:
    int cols_;
    std::uint64_t seed_;
    int half_;
    std::vector<double> taps_;
    std::vector<double> weights_;  // u_i, summing to weightSum_
    double weightSum_ = 0.0;
    double energy_ = 0.0;  // E|z|^2 = 2 (sum g^2)^2
};

// The weight u of the last look for a fractional L (see above); 1 for an
// integer L.
double fractionalLookWeight(double looks);

// The measured correlation of an intensity field: accumulated over rows in
// order, as they are made.
class CorrelationMeter {
  public:
    explicit CorrelationMeter(int cols);
    // The rows of a block follow each other; a new block has no row above
    // it (blocks may come in any order).
    void startBlock() { seen_ = 0; }
    void addRow(const double* row);
    // Pearson correlation of pixels `lag` (1 or 2) columns apart (alongRow)
    // or rows apart.
    double correlation(int lag, bool alongRow) const;

  private:
    int cols_;
    std::vector<double> previous_[2];  // the last two rows
    int seen_ = 0;
    // Per lag kind (row 1, row 2, column 1, column 2): the sums of x x',
    // x, x', x^2, x'^2 over the pairs, and their count.
    double pair_[4] = {0, 0, 0, 0}, pairA_[4] = {0, 0, 0, 0}, pairB_[4] = {0, 0, 0, 0};
    double pairAA_[4] = {0, 0, 0, 0}, pairBB_[4] = {0, 0, 0, 0}, pairs_[4] = {0, 0, 0, 0};
};

}  // namespace despeckle_tools
