// Fast region growing: all pass bits of a block of seeds first, offset by
// offset through per-offset ratio maps (filter/ratio_maps.h), then the region
// growth of every seed on those bits.
//
// The growth only needs to know, for each window pixel, whether its patch
// passes against the seed's: the visited grid makes every pixel's test happen
// at most once, and its outcome does not depend on when it happens. So the
// growth below replays the straightforward one exactly (same neighbour order,
// same admission order, same running mean) with a bit lookup in place of each
// similarity evaluation.
//
// Work is done per block of kBlockRows seed rows and tile of kTileCols seed
// columns: the block's mirrored image rows, the tile's weights re-laid item
// by item, the tile's maps for a few offsets at a time and the tile's pass
// bits all stay in the processor's caches.
//
// A bit needs only the side of T its sum ends on, so the kernels stop adding
// a chunk's terms once every seed of it is known to pass or to fail (see
// ratio_maps.h); relayWeights gives them, per seed and patch row, the partial
// sum at or below which the seed fails whatever its remaining weights add.
//
// A region that grows to fewer than minRegion members is completed (the rule
// of growRegions): the pass bits say nothing about the order of the pixels
// that failed, so their similarities are computed the straightforward way
// (SeedPatch, the same bits as patchSimilarity) for the few seeds that need
// it, from the same mirrored rows and the tile's widened weights.
#include "filter/region_growing_fast.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "filter/kernel_rows.h"
#include "filter/mirror_padding.h"
#include "filter/neighbour_order.h"
#include "filter/ratio_maps.h"
#include "filter/region_completion.h"
#include "filter/region_estimate.h"
#include "filter/region_growing_rows.h"
#include "filter/scatterers.h"
#include "filter/seed_patch.h"

namespace {

using ratio_maps::kChunk;

constexpr int kBlockRows = 32;
constexpr int kTileCols = 64;  // a multiple of kChunk

// A window row of pass bits is one 64-bit word: bit wc + 1 for window column
// wc, so that the bits of columns wc - 1 .. wc + 1 are always inside the word.
constexpr int kMaxWindow = 61;

// Window cells in the growth's queue: row * kCellRowStep + column.
constexpr unsigned kCellRowStep = 64;

// The 3 x 3 neighbourhood of a member is read as nine bits: bits 0..2 are the
// row above, columns -1, 0, +1; bits 3..5 the member's row; bits 6..8 the row
// below. neighbourBit(t) is the bit of neighbour t of kNeighbourOffsets.
constexpr int neighbourBit(int t) {
    return (kNeighbourOffsets[t][1] + 1) * 3 + (kNeighbourOffsets[t][0] + 1);
}

// Nine neighbourhood bits -> the cell offsets of the neighbours among them in
// table order, padded with zeros, and how many there are.
struct NeighbourAppend {
    alignas(16) std::array<std::array<std::int16_t, 8>, 512> offsets{};
    std::array<unsigned char, 512> count{};
    constexpr NeighbourAppend() {
        for (int code = 0; code < 512; ++code) {
            int n = 0;
            for (int t = 0; t < 8; ++t)
                if (code & (1 << neighbourBit(t)))
                    offsets[code][n++] = static_cast<std::int16_t>(
                        kNeighbourOffsets[t][1] * static_cast<int>(kCellRowStep) +
                        kNeighbourOffsets[t][0]);
            count[code] = static_cast<unsigned char>(n);
        }
    }
};

constexpr NeighbourAppend kNeighbourAppend;

// Cache-line aligned storage for the rows the vector kernels stream through.
template <typename T>
struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
    friend bool operator==(const LineAligned&, const LineAligned&) { return true; }
};

template <typename T>
using AlignedVector = std::vector<T, LineAligned<T>>;

int roundUp(int n, int step) { return (n + step - 1) / step * step; }

// Everything that follows from the setup, fixed for the call.
struct Geometry {
    const Matrix<double>& image;
    // The image averaged, when it is not `image` (the guided second pass).
    const Matrix<double>* values;
    int minRegion;
    int rows;
    int cols;
    int windowHalf;
    int patchHalf;
    int patchSize;
    int items;   // patchSize^2
    int window;  // 2 * windowHalf + 1
    int margin;  // how far a seed's computation reads: windowHalf + patchHalf
    int power;   // p
    float similarityPower;
    double threshold;
    const Matrix<unsigned char>* scatterers;
    double scattererPixelRatio;
    RegionRecords* records;

    explicit Geometry(const RegionGrowingSetup& setup)
        : image(*setup.image),
          values(setup.values != nullptr && setup.values != setup.image ? setup.values : nullptr),
          minRegion(setup.minRegion),
          rows(setup.image->rows),
          cols(setup.image->cols),
          windowHalf(setup.windowHalf),
          patchHalf(setup.patchHalf),
          patchSize(setup.patchSize),
          items(setup.patchSize * setup.patchSize),
          window(2 * setup.windowHalf + 1),
          margin(setup.windowHalf +
                 std::max(setup.patchHalf, setup.patchSize - 1 - setup.patchHalf)),
          power(static_cast<int>(setup.similarityPower)),
          similarityPower(setup.similarityPower),
          threshold(static_cast<double>(setup.threshold)),
          scatterers(setup.scatterers),
          scattererPixelRatio(setup.scattererPixelRatio),
          records(setup.records) {}
};

// The running mean's coefficients 1/(k+1) and k/(k+1), as the growth
// computes them, for every region size a window allows; interleaved, as the
// growth reads them together.
struct MeanCoefficients {
    std::vector<double> pairs;  // [2k] = 1/(k+1), [2k+1] = k/(k+1)
    explicit MeanCoefficients(int window) : pairs(2 * static_cast<std::size_t>(window) * window) {
        for (int k = 0; k < window * window; ++k) {
            pairs[2 * k] = 1.0 / (k + 1);
            pairs[2 * k + 1] = static_cast<double>(k) / (k + 1);
        }
    }
    double fresh(std::size_t k) const { return pairs[2 * k]; }
    double kept(std::size_t k) const { return pairs[2 * k + 1]; }
};

bool skipped(float weight) { return static_cast<double>(weight) < 1e-6; }

// ---------------------------------------------------------------------------
// The fast form.

// Bytes of pass bits per chunk of seeds and offset row: one per column offset.
constexpr int kPassStride = 64;

// One window row of the growth: the pixels still available (passing, inside
// the image, not yet admitted) and, for the counters, those that were at the
// start. Keeping the two together also keeps the growth's accesses to
// neighbouring rows apart in memory, so that each row is always loaded and
// stored as one word.
struct WindowRow {
    std::uint64_t available;
    std::uint64_t initial;
};

// Grows the region of the seed at window cell seedCell over rows[1 .. window]
// (rows[0] and rows[window + 1] are empty guards) and returns its mean of
// squares. Window cell (wr, wc) holds the pixel base[wr*stride + wc]; its bit
// is wc + 1 of rows[wr + 1].available.
[[gnu::noinline]] double growFromBits(WindowRow* rows, const double* base, std::ptrdiff_t stride,
                                      int seedCell, std::int16_t* queue,
                                      const double* coefficients) {
    queue[0] = static_cast<std::int16_t>(seedCell);
    int count = 1;
    double m = 0.0;
    for (int k = 0; k < count; ++k) {
        const unsigned cell = static_cast<unsigned>(queue[k]);
        const unsigned wr = cell / kCellRowStep;
        const unsigned wc = cell % kCellRowStep;
        const double v = base[static_cast<std::ptrdiff_t>(wr) * stride + wc];
        m = (coefficients[2 * k] * v) * v + coefficients[2 * k + 1] * m;
        // Rows wr - 1 .. wr + 1 are rows[wr .. wr + 2]; columns wc - 1 .. wc + 1
        // are bits wc .. wc + 2. Every neighbour still available is admitted
        // now, so the whole neighbourhood becomes unavailable.
        WindowRow* above = rows + wr;
        const std::uint64_t a0 = above[0].available;
        const std::uint64_t a1 = above[1].available;
        const std::uint64_t a2 = above[2].available;
        const std::uint64_t clear = ~(std::uint64_t{7} << wc);
        above[0].available = a0 & clear;
        above[1].available = a1 & clear;
        above[2].available = a2 & clear;
        const unsigned code = static_cast<unsigned>((a0 >> wc) & 7u) |
                              static_cast<unsigned>(((a1 >> wc) & 7u) << 3) |
                              static_cast<unsigned>(((a2 >> wc) & 7u) << 6);
        const __m128i offsets =
            _mm_load_si128(reinterpret_cast<const __m128i*>(kNeighbourAppend.offsets[code].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(queue + count),
                         _mm_add_epi16(_mm_set1_epi16(static_cast<std::int16_t>(cell)), offsets));
        count += kNeighbourAppend.count[code];
    }
    return m;
}

}  // namespace

struct RegionGrowingWorkspace::Buffers {
    std::vector<double> ext;
    std::vector<double> extValues;
    std::vector<int> extColumn;
    AlignedVector<double> ring;
    AlignedVector<double> weights;
    AlignedVector<std::uint64_t> keep;
    AlignedVector<double> failUpTo;
    std::vector<unsigned char> allKept;
    std::vector<unsigned char> bounded;
    std::vector<int> keptItems;
    std::vector<unsigned char> passBytes;
    std::vector<std::uint64_t> words;
    std::vector<std::int16_t> queue;
    std::vector<float> rowKernels;
};

RegionGrowingWorkspace::RegionGrowingWorkspace() : buffers_(std::make_unique<Buffers>()) {}

RegionGrowingWorkspace::~RegionGrowingWorkspace() = default;

namespace {

// Where the seeds' kernels come from: a band's kernels formed beforehand, or
// the band's structure records, from which each tile row's kernels are formed
// just before they are re-laid (so that they never leave the cache).
struct KernelSource {
    const float* kernels = nullptr;
    const SeedRecords* records = nullptr;
};

class FastGrower {
  public:
    // Every buffer element that is read is written first in the same call,
    // so the buffers may come from an earlier call of any geometry.
    FastGrower(const ratio_maps::Kernels& simd, const Geometry& geo, int r0, int r1,
               KernelSource source, double* out, RegionGrowingStats* stats,
               RegionGrowingWorkspace::Buffers& buffers)
        : geo_(geo),
          r0_(r0),
          r1_(r1),
          source_(source),
          out_(out),
          stats_(stats),
          simd_(simd),
          coeff_(geo.window),
          ext_(buffers.ext),
          extValues_(buffers.extValues),
          extColumn_(buffers.extColumn),
          ring_(buffers.ring),
          weights_(buffers.weights),
          keep_(buffers.keep),
          failUpTo_(buffers.failUpTo),
          allKept_(buffers.allKept),
          bounded_(buffers.bounded),
          keptItems_(buffers.keptItems),
          passBytes_(buffers.passBytes),
          words_(buffers.words),
          queue_(buffers.queue),
          rowKernels_(buffers.rowKernels) {
        const int tiles = (geo.cols + kTileCols - 1) / kTileCols;
        extStride_ = tiles * kTileCols + 2 * geo.margin + 2 * kChunk;
        ext_.resize(static_cast<std::size_t>(kBlockRows + 2 * geo.margin) * extStride_);
        if (geo.values != nullptr) extValues_.resize(ext_.size());
        extColumn_.resize(extStride_);
        for (int x = 0; x < extStride_; ++x) extColumn_[x] = mirrorIndex(x - geo.margin, geo.cols);
        ringStride_ = roundUp(kTileCols + geo.patchSize - 1, kChunk);
        ring_.resize(static_cast<std::size_t>(ratio_maps::kMaxMaps) * geo.patchSize * ringStride_);
        const std::size_t tileSeeds = static_cast<std::size_t>(kBlockRows) * kTileCols;
        weights_.resize(tileSeeds * geo.items);
        keep_.resize(tileSeeds * geo.items);
        failUpTo_.resize(tileSeeds * geo.patchSize);
        allKept_.resize(tileSeeds / kChunk);
        bounded_.resize(tileSeeds / kChunk);
        keptItems_.resize(tileSeeds);
        passBytes_.resize(tileSeeds / kChunk * kPassStride);
        wordsPerSeed_ = geo.window + 2;
        words_.resize(tileSeeds * wordsPerSeed_);
        queue_.resize(static_cast<std::size_t>(geo.window) * geo.window + 8);
        if (source.records != nullptr)
            rowKernels_.resize(static_cast<std::size_t>(kTileCols) * geo.items);
    }

    void run() {
        for (int i0 = r0_; i0 < r1_; i0 += kBlockRows) {
            const int i1 = std::min(i0 + kBlockRows, r1_);
            fillExtended(i0, i1);
            for (int j0 = 0; j0 < geo_.cols; j0 += kTileCols)
                growTile(i0, i1, j0, std::min(j0 + kTileCols, geo_.cols));
        }
    }

  private:
    // Image rows i0 - margin .. i1 + margin - 1, columns -margin .., mirrored.
    void fillExtended(int i0, int i1) {
        const int height = i1 - i0 + 2 * geo_.margin;
        for (int y = 0; y < height; ++y) {
            const double* src = geo_.image.rowTable[mirrorIndex(i0 - geo_.margin + y, geo_.rows)];
            double* dst = ext_.data() + static_cast<std::ptrdiff_t>(y) * extStride_;
            for (int x = 0; x < extStride_; ++x) dst[x] = src[extColumn_[x]];
            if (geo_.values == nullptr) continue;
            const double* vsrc =
                geo_.values->rowTable[mirrorIndex(i0 - geo_.margin + y, geo_.rows)];
            double* vdst = extValues_.data() + static_cast<std::ptrdiff_t>(y) * extStride_;
            for (int x = 0; x < extStride_; ++x) vdst[x] = vsrc[extColumn_[x]];
        }
    }

    // Extended-image element of image position (y, x), for block row i0.
    const double* extAt(int i0, int y, int x) const {
        return ext_.data() + static_cast<std::ptrdiff_t>(y - i0 + geo_.margin) * extStride_ +
               (x + geo_.margin);
    }
    // The same element of the averaged image.
    const double* valuesAt(int i0, int y, int x) const {
        if (geo_.values == nullptr) return extAt(i0, y, x);
        return extValues_.data() + static_cast<std::ptrdiff_t>(y - i0 + geo_.margin) * extStride_ +
               (x + geo_.margin);
    }

    void growTile(int i0, int i1, int j0, int j1) {
        const int tileRows = i1 - i0;
        const int tileCols = j1 - j0;
        const int width = roundUp(tileCols, kChunk);
        const int chunks = width / kChunk;
        relayWeights(i0, tileRows, j0, tileCols, width);

        const int h = geo_.windowHalf;
        const int ph = geo_.patchHalf;
        // Only offsets whose candidate lies in the image for some seed of the
        // tile; the others never pass.
        const int drLo = std::max(-h, -(i1 - 1));
        const int drHi = std::min(h, geo_.rows - 1 - i0);
        const int dcLo = std::max(-h, -(j1 - 1));
        const int dcHi = std::min(h, geo_.cols - 1 - j0);

        ratio_maps::OffsetPassArgs args;
        args.den = extAt(i0, i0 - ph, j0 - ph);
        args.stride = extStride_;
        args.power = geo_.power;
        args.rows = tileRows;
        args.width = width;
        args.patchSize = geo_.patchSize;
        args.weights = weights_.data();
        args.keep = keep_.data();
        args.allKept = allKept_.data();
        args.threshold = geo_.threshold;
        args.ring = ring_.data();
        args.ringStride = ringStride_;
        args.passStride = kPassStride;
        args.failUpTo = failUpTo_.data();
        args.bounded = bounded_.data();
        args.checks = &checks_;

        // The column offsets in as few calls as the kernels allow, of sizes as
        // even as may be: a call of few maps keeps fewer sums in flight and
        // takes nearly as long as a full one.
        const int offsets = dcHi - dcLo + 1;
        const int calls = (offsets + simd_.maxMaps - 1) / simd_.maxMaps;
        for (int dr = drLo; dr <= drHi; ++dr) {
            args.dr = dr;
            for (int call = 0, dc = dcLo; call < calls; ++call, dc += args.mapCount) {
                args.dc = dc;
                args.mapCount = offsets / calls + (call < offsets % calls ? 1 : 0);
                args.passBits = passBytes_.data() + (dc - dcLo);
                simd_.offsetPassBits(args);
            }
            storeWindowRows(dr, dcLo, dcHi, tileRows, width, chunks);
        }

        for (int ri = 0; ri < tileRows; ++ri)
            for (int jj = 0; jj < tileCols; ++jj)
                growSeed(
                    i0, i0 + ri, j0 + jj,
                    words_.data() + (static_cast<std::ptrdiff_t>(ri) * width + jj) * wordsPerSeed_,
                    keptItems_[ri * width + jj],
                    weights_.data() + static_cast<std::size_t>(ri) * geo_.items * width + jj,
                    width);
    }

    // Turns the pass bytes of window row dr (one byte per column offset and
    // chunk, a bit per seed) into one word per seed (a bit per column
    // offset): a transposition of 8 x 16 bit blocks, the bit of each seed
    // moved to the top of its byte and collected by movemask.
    void storeWindowRows(int dr, int dcLo, int dcHi, int tileRows, int width, int chunks) {
        const int h = geo_.windowHalf;
        const int n = dcHi - dcLo + 1;
        const int shift = dcLo + h + 1;  // the bit of column offset dcLo
        const std::uint64_t range = ((~std::uint64_t{0}) >> (64 - n)) << shift;
        for (int ri = 0; ri < tileRows; ++ri) {
            for (int c = 0; c < chunks; ++c) {
                const unsigned char* bytes =
                    passBytes_.data() + static_cast<std::ptrdiff_t>(ri * chunks + c) * kPassStride;
                std::uint64_t w[kChunk] = {};
                for (int g = 0; g * 16 < n; ++g) {
                    const __m128i v =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * g));
                    const int at = shift + 16 * g;
                    auto lane = [&](__m128i x) {
                        return static_cast<std::uint64_t>(
                                   static_cast<unsigned>(_mm_movemask_epi8(x)))
                               << at;
                    };
                    w[0] |= lane(_mm_slli_epi16(v, 7));
                    w[1] |= lane(_mm_slli_epi16(v, 6));
                    w[2] |= lane(_mm_slli_epi16(v, 5));
                    w[3] |= lane(_mm_slli_epi16(v, 4));
                    w[4] |= lane(_mm_slli_epi16(v, 3));
                    w[5] |= lane(_mm_slli_epi16(v, 2));
                    w[6] |= lane(_mm_slli_epi16(v, 1));
                    w[7] |= lane(v);
                }
                std::uint64_t* dst =
                    words_.data() +
                    (static_cast<std::ptrdiff_t>(ri) * width + c * kChunk) * wordsPerSeed_ +
                    (dr + h + 1);
                for (int l = 0; l < kChunk; ++l) dst[l * wordsPerSeed_] = w[l] & range;
            }
        }
    }

    // The tile's weights item-major, widened, +0 for the skipped items; the
    // keep words only for the chunks in which some seed skips an item, the
    // only ones that may read them. Seeds beyond the image's last column skip
    // everything. For the early decisions of the pass bits, each seed's
    // failUpTo per patch row, and per chunk whether its kept weights are all
    // finite.
    void relayWeights(int i0, int tileRows, int j0, int tileCols, int width) {
        const int size = geo_.patchSize;
        const int items = geo_.items;
        const int chunks = width / kChunk;
        // With p < 0 a term may exceed its weight: no seed is known to fail.
        const bool mayFail = geo_.power >= 0;
        std::array<bool, kTileCols> finite{};
        std::array<double, kTileCols> after{};
        for (int ri = 0; ri < tileRows; ++ri) {
            const float* rowKernels = tileRowKernels(i0 + ri, j0, tileCols);
            // The kernel of seed jj of the row, or null for a column beyond the image.
            auto kernelOf = [&](int jj) {
                return jj < tileCols ? rowKernels + static_cast<std::ptrdiff_t>(jj) * items
                                     : nullptr;
            };
            for (int jj = 0; jj < width; ++jj) {
                const float* kernel = kernelOf(jj);
                double* w = weights_.data() + static_cast<std::size_t>(ri) * items * width + jj;
                int kept = 0;
                for (int t = 0; t < items; ++t) {
                    const float weight = kernel != nullptr ? kernel[t] : 0.0f;
                    const bool keeps = kernel != nullptr && !skipped(weight);
                    w[static_cast<std::ptrdiff_t>(t) * width] =
                        keeps ? static_cast<double>(weight) : 0.0;
                    kept += keeps ? 1 : 0;
                }
                keptItems_[ri * width + jj] = kept;
            }
            // The kept weights of each patch row, summed in place of its
            // failUpTo, across the row's seeds.
            const double* rowWeights =
                weights_.data() + static_cast<std::size_t>(ri) * items * width;
            double* fail = failUpTo_.data() + static_cast<std::size_t>(ri) * size * width;
            for (int a = 0; a < size; ++a) {
                std::array<double, kTileCols> sum{};
                for (int b = 0; b < size; ++b) {
                    const double* w =
                        rowWeights + static_cast<std::ptrdiff_t>(a * size + b) * width;
                    for (int jj = 0; jj < width; ++jj) sum[jj] += w[jj];
                }
                std::copy(sum.begin(), sum.begin() + width,
                          fail + static_cast<std::ptrdiff_t>(a) * width);
            }
            after.fill(0.0);  // the kept weights of the rows below a, rounded
            for (int a = size - 1; a >= 0; --a) {
                double* f = fail + static_cast<std::ptrdiff_t>(a) * width;
                for (int jj = 0; jj < width; ++jj) {
                    const double rowSum = f[jj];
                    f[jj] = mayFail ? ratio_maps::failUpTo(geo_.threshold, after[jj])
                                    : -std::numeric_limits<double>::infinity();
                    after[jj] += rowSum;
                }
            }
            // Finite floats, fewer than 2^12 of them, add up to a finite
            // double; an infinite or NaN weight makes the sum infinite or NaN.
            for (int jj = 0; jj < width; ++jj) finite[jj] = std::isfinite(after[jj]);
            for (int c = 0; c < chunks; ++c) {
                bool all = true;
                bool allFinite = true;
                for (int l = 0; l < kChunk; ++l) {
                    all = all && keptItems_[ri * width + c * kChunk + l] == items;
                    allFinite = allFinite && finite[c * kChunk + l];
                }
                allKept_[ri * chunks + c] = all ? 1 : 0;
                bounded_[ri * chunks + c] = allFinite ? 1 : 0;
                if (all) continue;
                for (int l = 0; l < kChunk; ++l) {
                    const int jj = c * kChunk + l;
                    const float* kernel = kernelOf(jj);
                    std::uint64_t* k =
                        keep_.data() + static_cast<std::size_t>(ri) * items * width + jj;
                    for (int t = 0; t < items; ++t)
                        k[static_cast<std::ptrdiff_t>(t) * width] =
                            kernel != nullptr && !skipped(kernel[t]) ? ~std::uint64_t{0} : 0;
                }
            }
        }
    }

    // The kernels of seeds (i, j0 .. j0 + count - 1), one after the other.
    const float* tileRowKernels(int i, int j0, int count) {
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(i - r0_) * geo_.cols + j0;
        if (source_.records == nullptr) return source_.kernels + first * geo_.items;
        const SeedRecords& r = *source_.records;
        formKernelRows(r.records + first, count, geo_.patchHalf, r.hSquared, rowKernels_.data(),
                       r.simd);
        return rowKernels_.data();
    }

    // The growth of seed (i, j) from its pass words (word 1 + wr for window
    // row wr), restricted to the window pixels inside the image.
    // `weights` is the seed's first widened weight, item t at t * weightStride.
    void growSeed(int i0, int i, int j, const std::uint64_t* pass, int keptItems,
                  const double* weights, int weightStride) {
        const int h = geo_.windowHalf;
        const int w = geo_.window;
        const int wcLo = std::max(0, h - j);
        const int wcHi = std::min(w - 1, h + geo_.cols - 1 - j);
        const std::uint64_t inside = ((~std::uint64_t{0}) >> (63 - (wcHi - wcLo))) << (wcLo + 1);
        const Matrix<unsigned char>* scatterers = geo_.scatterers;
        if (scatterers != nullptr && scatterers->rowTable[i][j] != 0) {
            growScatterer(i, j);
            return;
        }
        WindowRow rows[kMaxWindow + 2];
        rows[0] = {0, 0};
        rows[w + 1] = {0, 0};
        for (int wr = 0; wr < w; ++wr) {
            const int y = i + wr - h;
            std::uint64_t bits = (y >= 0 && y < geo_.rows) ? pass[wr + 1] & inside : 0;
            // No background region takes a scatterer in.
            if (scatterers != nullptr && bits != 0) bits &= ~scattererBits(y, j - h, inside);
            rows[wr + 1] = {bits, bits};
        }
        completed_ = 0;
        if (geo_.records != nullptr) geo_.records->begin(i, j, 0.0, 1);
        // The seed is in its region from the start.
        rows[h + 1].available &= ~(std::uint64_t{1} << (h + 1));
        rows[h + 1].initial = rows[h + 1].available;

        double m = growFromBits(rows, valuesAt(i0, i - h, j - h), extStride_,
                                h * static_cast<int>(kCellRowStep) + h, queue_.data(),
                                coeff_.pairs.data());
        if (geo_.minRegion > 1) m = complete(i0, i, j, rows, inside, weights, weightStride, m);
        if (geo_.records == nullptr) {
            out_[static_cast<std::ptrdiff_t>(i - r0_) * geo_.cols + j] = regionEstimate(m);
        } else {
            // The completion recorded its members already.
            std::int64_t count = completed_;
            for (int wr = 0; wr < w; ++wr) {
                std::uint64_t bits = rows[wr + 1].initial & ~rows[wr + 1].available;
                if (wr == h) bits |= std::uint64_t{1} << (h + 1);
                count += __builtin_popcountll(bits);
                if (bits != 0) geo_.records->addRow(i, j, wr, bits >> 1);
            }
            geo_.records->setMean(i, j, m, count);
        }

        if (stats_ != nullptr) {
            // Tested pixels: those inside the image and the window next to a
            // member, less the seed.
            std::uint64_t region[kMaxWindow + 2];
            for (int r = 0; r < w + 2; ++r) region[r] = rows[r].initial & ~rows[r].available;
            region[h + 1] |= std::uint64_t{1} << (h + 1);
            std::int64_t tested = -1;
            for (int r = 1; r <= w; ++r) {
                const std::uint64_t rows3 = region[r - 1] | region[r] | region[r + 1];
                const std::uint64_t near = rows3 | (rows3 << 1) | (rows3 >> 1);
                const int y = i + r - 1 - h;
                if (y >= 0 && y < geo_.rows) tested += __builtin_popcountll(near & inside);
            }
            stats_->comparisons += tested;
            stats_->terms += tested * keptItems;
        }
    }

    // The mask bits of window row y, columns x0 .. x0 + window - 1 at bits
    // 1 .. window, within `inside`.
    std::uint64_t scattererBits(int y, int x0, std::uint64_t inside) const {
        const unsigned char* row = geo_.scatterers->rowTable[y];
        std::uint64_t bits = 0;
        for (int wc = 0; wc < geo_.window; ++wc)
            if ((inside >> (wc + 1)) & 1u)
                bits |= static_cast<std::uint64_t>(row[x0 + wc] != 0) << (wc + 1);
        return bits;
    }

    // A scatterer seed's region (filter/scatterers.h), as every grower has it.
    void growScatterer(int i, int j) {
        const Matrix<double>& values = geo_.values != nullptr ? *geo_.values : geo_.image;
        const double m = growScattererRegion(values, *geo_.scatterers, i, j, geo_.windowHalf,
                                             geo_.scattererPixelRatio, scattererRegion_);
        if (geo_.records == nullptr) {
            out_[static_cast<std::ptrdiff_t>(i - r0_) * geo_.cols + j] = regionEstimate(m);
            return;
        }
        geo_.records->set(i, j, m, scattererRegion_, scattererRegion_.size());
    }

    // The completion of the region of seed (i, j) grown on `rows`, whose
    // mean of squares is m so far; returns the mean over the completed region.
    double complete(int i0, int i, int j, const WindowRow* rows, std::uint64_t inside,
                    const double* weights, int weightStride, double m) {
        const int h = geo_.windowHalf;
        const int w = geo_.window;
        std::uint64_t region[kMaxWindow + 2];
        int count = 0;
        for (int r = 0; r < w + 2; ++r) {
            region[r] = rows[r].initial & ~rows[r].available;
            count += __builtin_popcountll(region[r]);
        }
        region[h + 1] |= std::uint64_t{1} << (h + 1);
        ++count;
        if (count >= geo_.minRegion) return m;

        const int ph = geo_.patchHalf;
        if (!seedPatch_) {
            const SimdLevel level =
                &simd_ == ratio_maps::avx2Kernels() ? SimdLevel::kAvx2 : SimdLevel::kBaseline;
            seedPatch_.emplace(geo_.patchSize, extStride_, geo_.similarityPower, level);
            seedKernel_.resize(static_cast<std::size_t>(geo_.items));
        }
        // The widened weights are the kernel's floats exactly, the skipped
        // ones made +0 (which SeedPatch skips as well).
        for (int t = 0; t < geo_.items; ++t)
            seedKernel_[t] =
                static_cast<float>(weights[static_cast<std::ptrdiff_t>(t) * weightStride]);
        seedPatch_->gather(seedKernel_.data(), extAt(i0, i - ph, j - ph));
        completion_.clear();
        for (int wr = 0; wr < w; ++wr) {
            const int y = i + wr - h;
            if (y < 0 || y >= geo_.rows) continue;
            std::uint64_t free = inside & ~region[wr + 1];
            if (geo_.scatterers != nullptr) free &= ~scattererBits(y, j - h, inside);
            for (int wc = 0; wc < w; ++wc)
                if ((free >> (wc + 1)) & 1u) {
                    const int x = j + wc - h;
                    completion_.push_back(
                        CompletionCandidate{0.0, static_cast<long long>(y) * geo_.cols + x, x, y});
                }
        }
        const double* patches[SeedPatch::kMaxBatch];
        double sums[SeedPatch::kMaxBatch];
        for (std::size_t c = 0; c < completion_.size(); c += SeedPatch::kMaxBatch) {
            const int n = static_cast<int>(
                std::min<std::size_t>(SeedPatch::kMaxBatch, completion_.size() - c));
            for (int t = 0; t < n; ++t)
                patches[t] = extAt(i0, completion_[c + t].row - ph, completion_[c + t].col - ph);
            seedPatch_->similarities(patches, n, sums);
            for (int t = 0; t < n; ++t) completion_[c + t].similarity = sums[t];
        }
        const std::size_t needed = static_cast<std::size_t>(geo_.minRegion - count);
        chooseCompletion(completion_, needed);
        for (std::size_t c = 0; c < completion_.size() && c < needed; ++c) {
            const std::size_t k = static_cast<std::size_t>(count) + c;
            const double v = *valuesAt(i0, completion_[c].row, completion_[c].col);
            m = (coeff_.fresh(k) * v) * v + coeff_.kept(k) * m;
            if (geo_.records != nullptr) {
                geo_.records->add(i, j, completion_[c].row, completion_[c].col);
                ++completed_;
            }
        }
        return m;
    }

    const Geometry& geo_;
    int r0_;
    int r1_;
    KernelSource source_;
    double* out_;
    RegionGrowingStats* stats_;
    const ratio_maps::Kernels& simd_;
    MeanCoefficients coeff_;

    std::vector<double>& ext_;
    std::vector<double>& extValues_;
    std::vector<int>& extColumn_;
    AlignedVector<double>& ring_;
    AlignedVector<double>& weights_;
    AlignedVector<std::uint64_t>& keep_;
    AlignedVector<double>& failUpTo_;
    std::vector<unsigned char>& allKept_;
    std::vector<unsigned char>& bounded_;
    std::vector<int>& keptItems_;
    std::vector<unsigned char>& passBytes_;
    std::vector<std::uint64_t>& words_;
    std::vector<std::int16_t>& queue_;
    std::vector<float>& rowKernels_;
    int extStride_ = 0;
    int ringStride_ = 0;
    int wordsPerSeed_ = 0;
    // What the early decisions of the pass bits learnt so far.
    ratio_maps::EarlyChecks checks_;
    // The completion's, made at its first use.
    std::optional<SeedPatch> seedPatch_;
    std::vector<float> seedKernel_;
    std::vector<CompletionCandidate> completion_;
    // Members the last completion appended, and the scatterers' region.
    std::int64_t completed_ = 0;
    std::vector<PixelPos> scattererRegion_;
};

}  // namespace

void growRegionRowsFastWith(const ratio_maps::Kernels& simd, const RegionGrowingSetup& setup,
                            int r0, int r1, const float* kernels, double* out,
                            RegionGrowingStats* stats) {
    if (setup.image == nullptr || r0 >= r1 || setup.image->rows <= 0 || setup.image->cols <= 0)
        return;
    const Geometry geo(setup);
    if (geo.window > kMaxWindow || geo.patchSize > ratio_maps::kMaxPatch) {
        // Beyond the ratio maps' limits the plain grower gives the same bits.
        const SimdLevel level =
            &simd == ratio_maps::avx2Kernels() ? SimdLevel::kAvx2 : SimdLevel::kBaseline;
        growRegionRowsPlainWith(level, setup, r0, r1, kernels, out, stats);
        return;
    }
    KernelSource source;
    source.kernels = kernels;
    RegionGrowingWorkspace workspace;
    FastGrower(simd, geo, r0, r1, source, out, stats, workspace.buffers()).run();
}

void growRegionRowsFastFromRecordsWith(const ratio_maps::Kernels& simd,
                                       const RegionGrowingSetup& setup, int r0, int r1,
                                       const SeedRecords& records, double* out,
                                       RegionGrowingStats* stats,
                                       RegionGrowingWorkspace* workspace) {
    if (setup.image == nullptr || r0 >= r1 || setup.image->rows <= 0 || setup.image->cols <= 0)
        return;
    const Geometry geo(setup);
    if (geo.window > kMaxWindow || geo.patchSize > ratio_maps::kMaxPatch) {
        // Beyond the ratio maps' limits the plain grower gives the same bits;
        // it reads the band's kernels in one piece.
        const std::size_t pixels = static_cast<std::size_t>(r1 - r0) * geo.cols;
        std::vector<float> kernels(pixels * static_cast<std::size_t>(geo.items));
        formKernelRows(records.records, static_cast<int>(pixels), geo.patchHalf, records.hSquared,
                       kernels.data(), records.simd);
        growRegionRowsPlainWith(records.simd, setup, r0, r1, kernels.data(), out, stats);
        return;
    }
    KernelSource source;
    source.records = &records;
    std::unique_ptr<RegionGrowingWorkspace> own;
    if (workspace == nullptr) {
        own = std::make_unique<RegionGrowingWorkspace>();
        workspace = own.get();
    }
    FastGrower(simd, geo, r0, r1, source, out, stats, workspace->buffers()).run();
}

bool fastGrowerFormsKernelsPerTile(int windowSize, int patchSize) {
    return windowSize <= kMaxWindow && patchSize <= ratio_maps::kMaxPatch;
}

std::int64_t fastGrowerRowsBytes(const FilterParameters& parameters, int cols) {
    // The block's rows of the image mirrored by the margin, and their
    // column map, as the constructor sizes them.
    const std::int64_t margin = parameters.growthMargin();
    const std::int64_t tiles = (std::int64_t{cols} + kTileCols - 1) / kTileCols;
    const std::int64_t stride = tiles * kTileCols + 2 * margin + 2 * kChunk;
    return (kBlockRows + 2 * margin) * stride * 8 + stride * 4;
}

std::int64_t fastGrowerTileBytes(int windowSize, int patchSize) {
    // What the constructor sizes beyond the rows of the extended image: the
    // weights and keep words, the bounds of the remaining weights per patch
    // row, the pass words and bytes, the rows of kernels, the ring of maps
    // and the growth's queue.
    const std::int64_t tileSeeds = std::int64_t{kBlockRows} * kTileCols;
    const std::int64_t items = std::int64_t{patchSize} * patchSize;
    const std::int64_t ringStride = roundUp(kTileCols + patchSize - 1, kChunk);
    return tileSeeds * items * (8 + 8) + tileSeeds * patchSize * 8 +
           tileSeeds * (windowSize + 2) * 8 + tileSeeds / kChunk * (kPassStride + 1) +
           tileSeeds * (4 + 1) + std::int64_t{kTileCols} * items * 4 +
           ratio_maps::kMaxMaps * patchSize * ringStride * 8 +
           (std::int64_t{windowSize} * windowSize + 8) * 2;
}

void growRegionRowsFast(const RegionGrowingSetup& setup, int r0, int r1, const float* kernels,
                        double* out, RegionGrowingStats* stats) {
    growRegionRowsFastWith(ratio_maps::bestKernels(), setup, r0, r1, kernels, out, stats);
}

void growRegionRowsFastFromRecords(const RegionGrowingSetup& setup, int r0, int r1,
                                   const SeedRecords& records, double* out,
                                   RegionGrowingStats* stats, RegionGrowingWorkspace* workspace) {
    growRegionRowsFastFromRecordsWith(ratio_maps::bestKernels(), setup, r0, r1, records, out, stats,
                                      workspace);
}
