#include "filter/structure_rows.h"

#include <algorithm>
#include <cmath>

#include "filter/filter_parameters.h"
#include "filter/mirror_padding.h"
#include "filter/structure_estimation.h"
#include "filter/svd_lanes.h"
#include "filter/thin_svd_values.h"

namespace {

// Columns per run of the widest vector loop; rows of sums are padded to a
// multiple of it so that no loop has a tail.
constexpr int kRunAlignment = 32;

// sums[s][c] = sum over the taps of side s, in order, of weight * q[c + offset]
// for c in [0, width), width a multiple of the lanes of kVectors vectors. Each lane of a vector
// is one column and sees exactly the scalar sequence of additions.
template <typename V, int kVectors>
inline __attribute__((always_inline)) void sideSums(const std::vector<StructureRows::Tap>* taps,
                                                    const double* centre, std::ptrdiff_t width,
                                                    double* sums) {
    constexpr int kLanes = kLanesOf<V>;
    constexpr int kRun = kLanes * kVectors;
    for (std::ptrdiff_t c = 0; c < width; c += kRun) {
        for (int s = 0; s < 8; ++s) {
            V acc[kVectors];
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) acc[v] = V{};
            const StructureRows::Tap* tap = taps[s].data();
            const std::size_t count = taps[s].size();
            for (std::size_t i = 0; i < count; ++i) {
                const double* p = centre + tap[i].offset + c;
                const double w = tap[i].weight;
#pragma GCC unroll 8
                for (int v = 0; v < kVectors; ++v) {
                    V q;
                    loadVector(q, p + kLanes * v);
                    acc[v] = acc[v] + w * q;
                }
            }
            double* out = sums + static_cast<std::ptrdiff_t>(s) * width + c;
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) storeVector(out + kLanes * v, acc[v]);
        }
    }
}

void sideSumsBaseline(const std::vector<StructureRows::Tap>* taps, const double* centre,
                      std::ptrdiff_t width, double* sums) {
    sideSums<Double2, 8>(taps, centre, width, sums);
}

#if DESPECKLE_HAVE_AVX2_PATH
DESPECKLE_TARGET_AVX2 void sideSumsAvx2(const std::vector<StructureRows::Tap>* taps,
                                        const double* centre, std::ptrdiff_t width, double* sums) {
    sideSums<Double4, 8>(taps, centre, width, sums);
}
#endif

// The helpers below take and return vectors wider than the baseline's
// registers; they are inlined into the loops of one instruction set each, so
// no call passes such a vector across a boundary.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// mask ? a : b in every lane, on the bits.
template <typename V, typename M>
inline __attribute__((always_inline)) V selectLanes(M mask, V a, V b) {
    M ai, bi;
    __builtin_memcpy(&ai, &a, sizeof a);
    __builtin_memcpy(&bi, &b, sizeof b);
    const M r = (mask & ai) | (~mask & bi);
    V out;
    __builtin_memcpy(&out, &r, sizeof out);
    return out;
}

// std::fabs of every lane: the sign bit cleared.
template <typename V>
inline __attribute__((always_inline)) V absLanes(V x) {
    using M = decltype(x < x);
    V negativeZero;
    for (int j = 0; j < kLanesOf<V>; ++j) negativeZero[j] = -0.0;
    M bits, sign;
    __builtin_memcpy(&bits, &x, sizeof x);
    __builtin_memcpy(&sign, &negativeZero, sizeof x);
    bits = bits & ~sign;
    __builtin_memcpy(&x, &bits, sizeof x);
    return x;
}

// The correctly rounded square root of every lane (SSE2's, two lanes at a
// time, which every x86-64 processor has).
template <typename V>
inline __attribute__((always_inline)) V sqrtLanes(V x) {
#if defined(__x86_64__) || defined(__i386__)
    constexpr int kPairs = kLanesOf<V> / 2;
    Double2 pairs[kPairs];
    __builtin_memcpy(pairs, &x, sizeof x);
    for (int i = 0; i < kPairs; ++i) pairs[i] = __builtin_ia32_sqrtpd(pairs[i]);
    __builtin_memcpy(&x, pairs, sizeof x);
#else
    for (int j = 0; j < kLanesOf<V>; ++j) x[j] = std::sqrt(x[j]);
#endif
    return x;
}

// out[c] = contrast(sqrt(negative[c] / weightNegative),
// sqrt(positive[c] / weightPositive)) for c < cols, as writeContrast
// (filter/ratio_contrast.h) forms it, one that its comparisons leave
// undecided 0; lanes of V at a time (the sums are padded to whole vectors).
template <typename V>
inline __attribute__((always_inline)) void contrastLanes(const double* negative,
                                                         const double* positive,
                                                         double weightNegative,
                                                         double weightPositive, int cols,
                                                         float* out) {
    constexpr int kLanes = kLanesOf<V>;
    typedef float F __attribute__((vector_size(sizeof(float) * kLanes)));
    for (int c = 0; c < cols; c += kLanes) {
        V n, m;
        loadVector(n, negative + c);
        loadVector(m, positive + c);
        const V p = sqrtLanes<V>(n / weightNegative);
        const V q = sqrtLanes<V>(m / weightPositive);
        const V zero = {};
        const auto deadZone = absLanes(p - q) <= 1e-6;
        const auto falling = ~deadZone & (p - q > 1e-6);
        const auto rising = ~deadZone & ~falling & (q - p > 1e-6);
        const V contrast =
            selectLanes(falling, (q - p) / q, selectLanes(rising, (q - p) / p, zero));
        const F narrowed = __builtin_convertvector(contrast, F);
        const int count = cols - c < kLanes ? cols - c : kLanes;
        __builtin_memcpy(out + c, &narrowed, sizeof(float) * count);
    }
}

void contrastLanesBaseline(const double* negative, const double* positive, double weightNegative,
                           double weightPositive, int cols, float* out) {
    contrastLanes<Double2>(negative, positive, weightNegative, weightPositive, cols, out);
}

#if DESPECKLE_HAVE_AVX2_PATH
DESPECKLE_TARGET_AVX2 void contrastLanesAvx2(const double* negative, const double* positive,
                                             double weightNegative, double weightPositive, int cols,
                                             float* out) {
    contrastLanes<Double4>(negative, positive, weightNegative, weightPositive, cols, out);
}
#endif

// What setEstimate gives for set k, lanes of V at a time.
template <typename V>
struct SetLanes {
    V dominance, scale, elongation, x, y;
};

template <typename V>
inline __attribute__((always_inline)) SetLanes<V> setLanes(const SvdValues* svd, int n, int k) {
    constexpr int kLanes = kLanesOf<V>;
    V s1, s2, p, q;
    for (int j = 0; j < kLanes; ++j) {
        s1[j] = svd[j].s1;
        s2[j] = svd[j].s2;
        p[j] = svd[j].v[1][0];
        q[j] = svd[j].v[1][1];
    }
    SetLanes<V> e;
    e.dominance = selectLanes((s1 == 0.0) & (s2 == 0.0), V{}, (s1 - s2) / (s2 + s1));
    e.scale = sqrtLanes<V>((s1 * s2) / static_cast<double>(n)) + 0.0001;
    e.elongation = (s1 + 1.0) / (s2 + 1.0);
    const V rho = sqrtLanes<V>(p * p + q * q);
    if (k == 0) {
        e.x = p / rho;
        e.y = q / rho;
    } else {
        const double rootHalf = std::sqrt(0.5);
        e.x = ((p - q) * rootHalf) / rho;
        e.y = ((q + p) * rootHalf) / rho;
    }
    return e;
}

// The records of `pixels` pixels (a multiple of the lanes of V) from their
// SVDs, the axial set of pixel j in svd[j] and its diagonal set in
// svd[pixels + j]: setEstimate and combineSets with every lane performing
// their operations (atan lane by lane).
template <typename V>
inline __attribute__((always_inline)) void recordsOf(const SvdValues* svd, int pixels, int n,
                                                     StructInf* out) {
    constexpr int kLanes = kLanesOf<V>;
    for (int j0 = 0; j0 < pixels; j0 += kLanes) {
        const SetLanes<V> e0 = setLanes<V>(svd + j0, n, 0);
        const SetLanes<V> e1 = setLanes<V>(svd + pixels + j0, n, 1);
        const V d0 = e0.dominance;
        const V d1 = e1.dominance;
        const V w = selectLanes((d0 == 0.0) & (d1 == 0.0), V{} + 0.5, d0 / (d1 + d0));
        const V t = selectLanes(d1 > d0, e1.y / e1.x, e0.y / e0.x);
        const V scale = w * e0.scale + (1.0 - w) * e1.scale;
        const V elongation = (1.0 - w) * e1.elongation + w * e0.elongation;
        for (int j = 0; j < kLanes; ++j) {
            double angle = (std::atan(t[j]) * 180) / 3.14159265359;
            if (angle < 0) angle += 180;
            out[j0 + j] = StructInf(angle, scale[j], elongation[j], -1.0);
        }
    }
}

void recordsOfBaseline(const SvdValues* svd, int pixels, int n, StructInf* out) {
    recordsOf<Double2>(svd, pixels, n, out);
}

#if DESPECKLE_HAVE_AVX2_PATH
DESPECKLE_TARGET_AVX2 void recordsOfAvx2(const SvdValues* svd, int pixels, int n, StructInf* out) {
    recordsOf<Double4>(svd, pixels, n, out);
}
#endif

}  // namespace

StructureRows::StructureRows(const Matrix<double>& image, const DirectionalWindows& directional,
                             SimdLevel simd)
    : image_(image), half_(directional.half), simd_(simd) {
    const int half = half_;
    const int cols = image.cols;
    paddedCols_ =
        (static_cast<std::ptrdiff_t>(cols) + kRunAlignment - 1) / kRunAlignment * kRunAlignment;
    stride_ = paddedCols_ + 2 * half;

    // Taps in the order gradientPairAt visits the window (dy outer, dx
    // inner). Side membership: set 1 splits window 0 by dx and window 2 by
    // dy; set 2 splits window 1 by dy + dx and window 3 by dy - dx. Offsets on
    // a dividing line belong to neither side.
    const Matrix<double>* windows = directional.window;
    for (int dy = -half; dy <= half; ++dy) {
        for (int dx = -half; dx <= half; ++dx) {
            const std::ptrdiff_t offset = dy * stride_ + dx;
            const int split[4] = {dx, dy, dy + dx, dy - dx};
            const Matrix<double>* window[4] = {&windows[0], &windows[2], &windows[1], &windows[3]};
            for (int m = 0; m < 4; ++m) {
                if (split[m] == 0) continue;
                const double w = window[m]->rowTable[dy + half][dx + half];
                const int side = 2 * m + (split[m] > 0 ? 1 : 0);
                taps_[side].push_back(Tap{offset, w});
                weightSums_[side] += w;
            }
        }
    }
    sums_.assign(static_cast<std::size_t>(8) * paddedCols_, 0.0);
    const int radius = FilterParameters::kGradientRadius;
    samples_.resize(2 * static_cast<std::size_t>(2 * radius + 1) * (2 * radius + 1));
    laneColumns_.assign(2 * kLaneColumnSize, 0.0);
}

std::int64_t StructureRows::scratchBytes(int cols, int bandRows, int half) {
    const std::int64_t g = FilterParameters::kGradientRadius;
    const std::int64_t h = half;
    const std::int64_t padded =
        (std::int64_t{cols} + kRunAlignment - 1) / kRunAlignment * kRunAlignment;
    const std::int64_t stride = padded + 2 * h;
    const std::int64_t cells = (2 * h + 1) * (2 * h + 1);
    const std::int64_t taps = 2 * 4 * cells * std::int64_t{sizeof(Tap)};
    const std::int64_t squares = (bandRows + 2 * g + 2 * h) * stride * 8;
    const std::int64_t columnMap = (cols + 2 * h) * 4;
    const std::int64_t sums = 8 * padded * 8;
    const std::int64_t maps = 4 * (bandRows + 2 * g) * std::int64_t{cols} * 4;
    const std::int64_t samples = 2 * (2 * g + 1) * (2 * g + 1) * 16;
    const std::int64_t laneColumns = 2 * kLaneColumnSize * 8;
    return taps + squares + columnMap + sums + maps + samples + laneColumns;
}

void StructureRows::fillSquares(int firstRow, int lastRow) {
    const int rows = image_.rows;
    const int cols = image_.cols;
    const int bandRows = lastRow - firstRow + 1 + 2 * half_;
    squares_.assign(static_cast<std::size_t>(bandRows) * stride_, 0.0);
    std::vector<int> colIndex(static_cast<std::size_t>(cols + 2 * half_));
    for (int k = 0; k < cols + 2 * half_; ++k) colIndex[k] = mirrorIndex(k - half_, cols);
    for (int j = 0; j < bandRows; ++j) {
        const double* src = image_.rowTable[mirrorIndex(firstRow - half_ + j, rows)];
        double* dst = squares_.data() + static_cast<std::ptrdiff_t>(j) * stride_;
        for (int k = 0; k < cols + 2 * half_; ++k) {
            const double x = src[colIndex[k]];
            dst[k] = x * x;
        }
    }
}

void StructureRows::contrastRow(const double* centre, float* maps[4]) {
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd_ == SimdLevel::kAvx2)
        sideSumsAvx2(taps_, centre, paddedCols_, sums_.data());
    else
#endif
        sideSumsBaseline(taps_, centre, paddedCols_, sums_.data());

    const int cols = image_.cols;
    for (int m = 0; m < 4; ++m) {
        const double* negative = sums_.data() + static_cast<std::ptrdiff_t>(2 * m) * paddedCols_;
        const double* positive = negative + paddedCols_;
        const double weightNegative = weightSums_[2 * m];
        const double weightPositive = weightSums_[2 * m + 1];
#if DESPECKLE_HAVE_AVX2_PATH
        if (simd_ == SimdLevel::kAvx2)
            contrastLanesAvx2(negative, positive, weightNegative, weightPositive, cols, maps[m]);
        else
#endif
            contrastLanesBaseline(negative, positive, weightNegative, weightPositive, cols,
                                  maps[m]);
    }
}

void StructureRows::estimate(int r0, int r1, StructInf* out) {
    const int rows = image_.rows;
    const int cols = image_.cols;
    const int radius = FilterParameters::kGradientRadius;
    // Contrast rows that the clipped neighbourhoods of rows r0 .. r1-1 reach.
    const int firstRow = std::max(0, r0 - radius);
    const int lastRow = std::min(rows - 1, r1 - 1 + radius);
    const int mapRows = lastRow - firstRow + 1;
    const std::size_t mapSize = static_cast<std::size_t>(mapRows) * cols;

    fillSquares(firstRow, lastRow);
    maps_.resize(4 * mapSize);
    for (int g = firstRow; g <= lastRow; ++g) {
        const std::size_t rowStart = static_cast<std::size_t>(g - firstRow) * cols;
        float* maps[4];
        for (int m = 0; m < 4; ++m) maps[m] = maps_.data() + m * mapSize + rowStart;
        const double* centre =
            squares_.data() + static_cast<std::ptrdiff_t>(g - firstRow + half_) * stride_ + half_;
        contrastRow(centre, maps);
    }

    const int pixels = svdLanesOf(simd_) / 2;  // the two sets of a pixel take two lanes
    for (int r = r0; r < r1; ++r) {
        // The rows of the neighbourhood inside the image: the same for every
        // pixel of the row.
        const int firstDr = r > 0 ? -1 : 0;
        const int lastDr = r + 1 < rows ? 1 : 0;
        StructInf* outRow = out + static_cast<std::size_t>(r - r0) * cols;
        int c = 0;
        while (c < cols) {
            // Pixels whose 3 x 3 neighbourhood has all three columns inside
            // the image share the row count, so a run of them goes through
            // the SVD in vector lanes; the first and the last column one by
            // one.
            if (c >= radius && c + pixels - 1 + radius < cols) {
                estimateLanes(r, c, firstDr, lastDr, firstRow, mapSize, outRow + c);
                c += pixels;
            } else {
                outRow[c] = estimatePixel(r, c, firstRow, mapSize);
                ++c;
            }
        }
    }
}

StructInf StructureRows::estimatePixel(int r, int c, int firstRow, std::size_t mapSize) {
    const int rows = image_.rows;
    const int cols = image_.cols;
    const int radius = FilterParameters::kGradientRadius;
    std::array<double, 2>* pairs[2] = {samples_.data(), samples_.data() + samples_.size() / 2};
    int n = 0;
    for (int dr = -radius; dr <= radius; ++dr) {
        for (int dc = -radius; dc <= radius; ++dc) {
            const int rr = r + dr;
            const int cc = c + dc;
            if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
            const std::size_t at = static_cast<std::size_t>(rr - firstRow) * cols + cc;
            for (int k = 0; k < 2; ++k) {
                pairs[k][n][0] = maps_[(2 * k) * mapSize + at];
                pairs[k][n][1] = maps_[(2 * k + 1) * mapSize + at];
            }
            ++n;
        }
    }
    // The axial and the diagonal set have the same neighbourhood.
    SvdValues svd[2];
    int converged[2];
    thinSvdValuesPair(pairs[0], pairs[1], n, 1e-6, &svd[0], &svd[1], &converged[0], &converged[1]);
    SetEstimate est[2];
    for (int k = 0; k < 2; ++k)
        est[k] = setEstimate(svd[k].s1, svd[k].s2, svd[k].v[1][0], svd[k].v[1][1], n, k);
    return combineSets(est);
}

void StructureRows::estimateLanes(int r, int c, int firstDr, int lastDr, int firstRow,
                                  std::size_t mapSize, StructInf* out) {
    const int cols = image_.cols;
    const int lanes = svdLanesOf(simd_);
    const int pixels = lanes / 2;
    const int radius = FilterParameters::kGradientRadius;
    // Row i of lane j's matrix at i * lanes + j, the rows in the order of
    // estimatePixel (dr outer, dc inner); lane j < pixels holds the axial set
    // of pixel c + j, lane pixels + j its diagonal set.
    double* columns[2] = {laneColumns_.data(), laneColumns_.data() + kLaneColumnSize};
    int n = 0;
    for (int dr = firstDr; dr <= lastDr; ++dr) {
        for (int dc = -radius; dc <= radius; ++dc, ++n) {
            const std::size_t at = static_cast<std::size_t>(r + dr - firstRow) * cols + c + dc;
            for (int x = 0; x < 2; ++x) {
                double* column = columns[x] + n * lanes;
                for (int k = 0; k < 2; ++k) {
                    const float* map = maps_.data() + (2 * k + x) * mapSize + at;
                    for (int j = 0; j < pixels; ++j) column[k * pixels + j] = map[j];
                }
            }
        }
    }
    SvdValues svd[kMaxSvdLanes];
    int converged[kMaxSvdLanes];
    thinSvdValuesLanes(simd_, SvdLaneGroup{columns[0], columns[1], svd, converged}, n, 1e-6);
#if DESPECKLE_HAVE_AVX2_PATH
    if (simd_ == SimdLevel::kAvx2) {
        recordsOfAvx2(svd, pixels, n, out);
        return;
    }
#endif
    recordsOfBaseline(svd, pixels, n, out);
}
