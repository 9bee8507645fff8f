// Vector kernels of the fast region growing: per-offset ratio maps and the
// kernel-weighted correlation that turns them into pass bits.
//
// For one window offset D, the term of patch item (a, b) in the patch
// similarity depends only on the position q the seed's item reads and on D:
//   d = v(q + D) / v(q);  d = 1/d when d > 1;  g = 2 / (1/d + d)
//   r = g^p (repeated squaring, 1/g^|p| for p < 0)
//   F_D(q) = r*d
// so the similarity of seed s at offset D is the correlation
//   S_D(s) = sum over a (outer), b (inner) of F_D(s + (a, b)) * w_s(a, b)
// over the items whose weight is not below 1e-6, the terms added one by one
// in that order starting from 0. The seed passes at D when S_D(s) > T.
//
// Every lane performs the same IEEE double operations in the same order as
// the scalar similarity (SIMD division and multiplication round exactly as
// the scalar ones do, and the build forbids contraction into fused
// multiply-adds), so the pass bits equal the scalar comparisons bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ratio_maps {

// Seeds are handled in chunks of this many neighbouring columns: one byte of
// pass bits per chunk and offset.
constexpr int kChunk = 8;

// The most offsets whose maps one correlation call reads at once; each loaded
// weight vector serves all of them.
constexpr int kMaxMaps = 5;

// The largest patch size the kernels take.
constexpr int kMaxPatch = 63;

// The failUpTo of a seed's patch row a for threshold T and p >= 0, `rest` the
// rounded sum of the seed's kept weights in rows a + 1 .. P - 1 (finite, at
// most 63^2 of them): a partial sum at most this fails whatever the rest adds
// (ratio_maps_kernels.inc tells why). The rounded sum is at least (1 -
// 2^-53)^m > 1 - 2^-40 times the exact one W, so rest (1 + 2^-30) > W; and
// y = T' - rest (1 + 2^-30) rounded, less 2^-40 |y| rounded, is below the
// exact difference whatever the signs (a difference too small to round is
// exact, and then so is y). T' = T (1 - 2^-30) rounded for T > 0, T itself
// otherwise.
inline double failUpTo(double threshold, double rest) {
    const double reduced = threshold > 0.0 ? threshold * (1.0 - 0x1p-30) : threshold;
    const double y = reduced - rest * (1.0 + 0x1p-30);
    return y - std::fabs(y) * 0x1p-40;
}

// The patch rows after which the early decisions (see OffsetPassArgs) check
// whether a chunk's seeds are all decided. A check costs a fraction of a
// row's terms and pays only where it often ends the sums well before the
// last row, which depends on the threshold, the kernels and the scene; so
// each row is checked while the outcomes are few, then only while its checks
// end enough chunks early (rows saved per check above a quarter of a row),
// and a row left aside is tried again for one seed row in every kRest. The
// bits never depend on it; only the time does.
class EarlyChecks {
  public:
    // The rows to check after (bit a) for the next seed row.
    std::uint64_t rows(int patchSize) {
        std::uint64_t mask = 0;
        for (int a = 0; a + 1 < patchSize; ++a) {
            const bool worth =
                tried_[a] < kWarmUp || 4.0 * ended_[a] * (patchSize - 1 - a) >= tried_[a];
            if (!worth && ++rested_[a] < kRest) continue;
            if (!worth) rested_[a] = 0;
            mask |= std::uint64_t{1} << a;
        }
        return mask;
    }
    // A chunk was checked after the rows of `checked` up to `end` and ended
    // after row `end` (or ran to its last row, end = patchSize).
    void record(std::uint64_t checked, int end) {
        if (end < 63) checked &= (std::uint64_t{2} << end) - 1;
        for (; checked != 0; checked &= checked - 1) {
            const int a = __builtin_ctzll(checked);
            ++tried_[a];
            if (a == end) ++ended_[a];
            if (tried_[a] >= kHalveAt) {
                tried_[a] /= 2;
                ended_[a] /= 2;
            }
        }
    }

  private:
    static constexpr std::uint32_t kWarmUp = 64;
    static constexpr std::uint32_t kRest = 128;
    static constexpr std::uint32_t kHalveAt = 4096;
    std::uint32_t tried_[kMaxPatch] = {};
    std::uint32_t ended_[kMaxPatch] = {};
    std::uint32_t rested_[kMaxPatch] = {};
};

// The pass bits of a tile of seeds at the offsets (dr, dc + o), o < mapCount.
//
// Seed (row, col) of the tile, row < rows and col < width (a multiple of
// kChunk), reads its patch item (a, b) at den[(row + a)*stride + col + b] and
// the candidate's at the same place shifted by dr rows and dc + o columns.
// The maps are made one row at a time into `ring` (mapCount * patchSize rows
// of ringStride >= width + patchSize - 1 doubles), each row as soon as the
// first seed row needs it, so that only patchSize rows of each map are ever
// held.
//
// weights[(row*P*P + item)*width + col] is the seed's weight of `item`,
// widened to double, and +0 for the items the similarity skips; keep[...]
// (same layout) is all ones for the items the similarity uses and zero for
// the skipped ones; allKept[row*(width/kChunk) + chunk] is 1 when no seed of
// the chunk skips any item. (Where the map values are finite a skipped item's
// term F*0 adds nothing; elsewhere the keep words mask it.)
//
// passBits[(row*(width/kChunk) + chunk)*passStride + o] gets bit l set when
// seed col = chunk*kChunk + l passes at offset (dr, dc + o).
//
// Early decisions, when failUpTo is given: a chunk's sums stop being added
// once every seed of the chunk is known to pass or to fail at every offset of
// the call (the bits stay those of the full sums; the kernels tell when that
// is provable). Once patch rows 0 .. a are added, a seed whose sum is at most
// failUpTo[(row*P + a)*width + col] fails whatever the rest adds (for p >= 0:
// T (1 - 2^-30) less a bound of its kept weights in rows a + 1 .. P - 1, or
// less; -inf for p < 0). bounded[row*(width/kChunk) + chunk] is 1 when every
// weight the chunk's seeds keep is finite. `checks` chooses the patch rows
// after which the kernels check, and learns from the outcomes.
struct OffsetPassArgs {
    const double* den = nullptr;
    std::ptrdiff_t stride = 0;
    int dr = 0;
    int dc = 0;
    int mapCount = 0;
    int power = 0;  // p
    int rows = 0;
    int width = 0;
    int patchSize = 0;
    const double* weights = nullptr;
    const std::uint64_t* keep = nullptr;
    const unsigned char* allKept = nullptr;
    double threshold = 0.0;
    double* ring = nullptr;
    std::ptrdiff_t ringStride = 0;
    unsigned char* passBits = nullptr;
    std::ptrdiff_t passStride = 0;
    const double* failUpTo = nullptr;
    const unsigned char* bounded = nullptr;
    EarlyChecks* checks = nullptr;
};

struct Kernels {
    const char* name;
    int maxMaps;  // mapCount limit, at most kMaxMaps
    void (*offsetPassBits)(const OffsetPassArgs&);
};

// The SSE2 kernels run on every x86-64 processor.
const Kernels& sse2Kernels();
// The AVX2 kernels, or null when the processor lacks AVX2.
const Kernels* avx2Kernels();
// The widest kernels the processor runs.
const Kernels& bestKernels();

}  // namespace ratio_maps
