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

#include <cstddef>
#include <cstdint>

namespace ratio_maps {

// Seeds are handled in chunks of this many neighbouring columns: one byte of
// pass bits per chunk and offset.
constexpr int kChunk = 8;

// The most offsets whose maps one correlation call reads at once; each loaded
// weight vector serves all of them.
constexpr int kMaxMaps = 4;

// The largest patch size the kernels take.
constexpr int kMaxPatch = 63;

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
// widened to double; keep[...] (same layout) is all ones for the items the
// similarity uses and zero for the skipped ones; allKept[row*(width/kChunk) +
// chunk] is 1 when no seed of the chunk skips any item.
//
// passBits[(row*(width/kChunk) + chunk)*passStride + o] gets bit l set when
// seed col = chunk*kChunk + l passes at offset (dr, dc + o).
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
