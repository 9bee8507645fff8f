/*
 * Computes, for each seed pixel of a band, the mean of a region grown around it inside a window.
 * The band's image rows are first copied with mirrored borders, so that every patch can be read
 * through one pointer and stride. Each seed then starts a breadth-first walk that admits
 * neighbours by patch similarity, and a region left too small is filled up from the rest of its
 * window. Seeds marked as scatterers skip the patches and go through growScattererRegion instead.
 * Both paths end in the same step, which writes either an estimate or a region record.
 */
#include "filter/region_growing_rows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filter/mirror_padding.h"
#include "filter/neighbour_order.h"
#include "filter/region_completion.h"
#include "filter/region_estimate.h"
#include "filter/scatterers.h"
#include "filter/seed_patch.h"

namespace {

// Column first, so the seed at row i, column j is Pixel{j, i}.
struct Pixel {
    int col;
    int row;
};

// The longer image side decides, because the window is square: a half of 30 on a 10 x 20 image
// becomes 19, which still reaches from any pixel to any other.
int clippedWindowHalf(int windowHalf, int rows, int cols) {
    return std::min(windowHalf, std::max(rows, cols) - 1);
}

}  // namespace

// The setup keeps only the address of the image, so the image must outlive it.
RegionGrowingSetup regionGrowingSetupOf(const Matrix<double>& image,
                                        const FilterParameters& parameters) {
    RegionGrowingSetup setup;
    setup.image = &image;
    setup.windowHalf = parameters.windowHalf();
    setup.patchHalf = parameters.patchHalf();
    setup.patchSize = parameters.patchSize;
    setup.threshold = parameters.threshold;
    setup.similarityPower = parameters.similarityPower();
    setup.minRegion = parameters.minRegion;
    return setup;
}

std::int64_t plainGrowerScratchBytes(const FilterParameters& parameters, int rows, int cols,
                                     int bandRows) {
    const int patchSize = parameters.patchSize;
    const int minRegion = parameters.minRegion;
    // Held in 64 bits so that the products below are formed in 64 bits as well. The clipping has
    // to match the grower's own.
    const std::int64_t w = clippedWindowHalf(parameters.windowHalf(), rows, cols);
    const std::int64_t p = parameters.patchHalf();
    const std::int64_t side = 2 * w + 1;
    // An upper bound, since the rows are not cut at the image's top and bottom. With 4 band rows,
    // w = 2, p = 1 and 10 columns it gives 10 * 12 * 8 = 960 bytes.
    const std::int64_t padded = (bandRows + 2 * w + 2 * p) * (cols + 2 * p) * 8;
    const std::int64_t grid = side * side * (1 + 8);  // visited flags and region pixels
    const std::int64_t patch = std::int64_t{patchSize} * patchSize * (8 + 8 + 8 + 32);
    // One byte of member grid per window pixel, and 24 for a candidate: a double, a long long and
    // two ints.
    const std::int64_t completion = minRegion > 1 ? side * side * (1 + 24) : 0;
    return padded + grid + patch + completion;
}

void growRegionRowsPlainWith(SimdLevel simd, const RegionGrowingSetup& setup, int r0, int r1,
                             const float* kernels, double* out, RegionGrowingStats* stats) {
    const Matrix<double>& image = *setup.image;
    const Matrix<double>& values = setup.values != nullptr ? *setup.values : image;
    const int rows = image.rows;
    const int cols = image.cols;
    // No region reaches beyond the image, so a window wider than the image
    // is the image: the clipped half admits exactly the same pixels, and the
    // visited grid and region list stay the image's size however large the
    // window.
    const int windowHalf = clippedWindowHalf(setup.windowHalf, rows, cols);
    const int patchHalf = setup.patchHalf;
    const int patchSize = setup.patchSize;
    const double limit = static_cast<double>(setup.threshold);

    // The image rows that the band's windows reach, mirrored by patchHalf
    // around them as padMirror does: the patch of pixel (row, col) starts at
    // padded[(row - firstRow) * stride + col].
    const int firstRow = std::max(0, r0 - windowHalf);
    // Inclusive, hence the + 1 in the row count below.
    const int lastRow = std::min(rows - 1, r1 - 1 + windowHalf);
    const std::ptrdiff_t stride = cols + 2 * patchHalf;
    const int paddedRows = lastRow - firstRow + 1 + 2 * patchHalf;
    std::vector<double> padded(static_cast<std::size_t>(paddedRows) * stride);
    for (int j = 0; j < paddedRows; ++j) {
        // Inside the image the extra patchHalf rows are the real neighbouring rows; mirroring
        // takes effect only past the first or last row.
        const double* src = image.rowTable[mirrorIndex(firstRow - patchHalf + j, rows)];
        double* dst = padded.data() + j * stride;
        for (int k = 0; k < stride; ++k) dst[k] = src[mirrorIndex(k - patchHalf, cols)];
    }
    auto patchAt = [&](int row, int col) {
        return padded.data() + (row - firstRow) * stride + col;
    };

    const int side = 2 * windowHalf + 1;
    // The seed's cell in a row-major side x side grid. With windowHalf 2, side is 5, centre is 12
    // and the spare cell is 25, just past the grid.
    const int centre = windowHalf * (side + 1);
    const int spare = side * side;
    std::vector<unsigned char> visited(static_cast<std::size_t>(side) * side + 1);
    std::vector<Pixel> region;
    region.reserve(static_cast<std::size_t>(side) * side);

    SeedPatch seedPatch(patchSize, stride, setup.similarityPower, simd);
    Pixel candidates[8];
    // These arrays hold 8 entries, so neither the neighbour table nor SeedPatch::kMaxBatch may
    // exceed 8.
    const double* patches[8];
    double sums[8];
    const int items = patchSize * patchSize;
    // A minRegion of 0 or less acts as 1, which the seed alone satisfies, so completion never runs
    // and the member grid stays empty.
    const std::size_t minRegion = static_cast<std::size_t>(std::max(1, setup.minRegion));
    std::vector<unsigned char> member(minRegion > 1 ? static_cast<std::size_t>(side) * side : 0);
    std::vector<CompletionCandidate> completion;

    const Matrix<unsigned char>* scatterers = setup.scatterers;
    RegionRecords* records = setup.records;
    std::vector<PixelPos> scattererRegion;
    // The estimator step: the seed's estimate, or its region into the records.
    auto finish = [&](int i, int j, double m, const auto& members) {
        // `out` is indexed from the band's first row, while the records take the absolute row.
        if (records == nullptr)
            out[static_cast<std::ptrdiff_t>(i - r0) * cols + j] = regionEstimate(m);
        else
            records->set(i, j, m, members, members.size());
    };

    std::int64_t comparisons = 0;
    std::int64_t termCount = 0;
    for (int i = r0; i < r1; ++i) {
        const int rowLo = std::max(0, i - windowHalf);
        const int rowHi = std::min(rows - 1, i + windowHalf);
        for (int j = 0; j < cols; ++j) {
            // Such a seed uses neither its kernel nor the completion below, however small its
            // region is.
            if (scatterers != nullptr && scatterers->rowTable[i][j] != 0) {
                const double m = growScattererRegion(values, *scatterers, i, j, windowHalf,
                                                     setup.scattererPixelRatio, scattererRegion);
                finish(i, j, m, scattererRegion);
                continue;
            }
            const float* kernel =
                kernels + (static_cast<std::ptrdiff_t>(i - r0) * cols + j) * items;
            seedPatch.gather(kernel, patchAt(i, j));
            const int terms = seedPatch.terms();
            const int colLo = std::max(0, j - windowHalf);
            const int colHi = std::min(cols - 1, j + windowHalf);
            region.clear();
            region.push_back(Pixel{j, i});
            std::memset(visited.data(), 0, visited.size() - 1);
            visited[centre] = 1;
            visited[spare] = 1;
            double m = 0.0;
            // The region is its own queue: size() is read again on every pass, so pixels admitted
            // below are visited later, in admission order.
            for (std::size_t k = 0; k < region.size(); ++k) {
                const int x = region[k].col;
                const int y = region[k].row;
                const double v = values.rowTable[y][x];
                // Values enter the mean when a pixel is visited, not when it is admitted. Once the
                // loop ends, every member has been counted exactly once.
                m = regionMeanStep(m, k, v);
                // The neighbours to test are marked first and tested
                // together; admitting them afterwards in table order builds
                // the same region, since a test reads only the seed and the
                // candidate.
                int tested = 0;
                for (const auto& offset : kNeighbourOffsets) {
                    const int ny = y + offset[1];
                    const int nx = x + offset[0];
                    // Without branches: a neighbour outside the clipped
                    // window looks at the spare cell, which is always marked.
                    const bool inside = ny >= rowLo && ny <= rowHi && nx >= colLo && nx <= colHi;
                    // With windowHalf 2 and the seed at (10, 10), the neighbour at row 9, column
                    // 11 lands at 5 * -1 + 1 + 12 = 8.
                    const int at = inside ? side * (ny - i) + (nx - j) + centre : spare;
                    // A scatterer is never admitted: marked, not tested.
                    const bool untested = visited[at] == 0 && !(scatterers != nullptr && inside &&
                                                                scatterers->rowTable[ny][nx] != 0);
                    // Marked whatever the test will say, so a rejected pixel is not tested again
                    // for this seed when another member touches it.
                    visited[at] = 1;
                    // Written unconditionally; the slot is kept only if `tested` advances,
                    // otherwise the next neighbour overwrites it.
                    candidates[tested] = Pixel{nx, ny};
                    tested += untested ? 1 : 0;
                }
                for (int t = 0; t < tested; ++t)
                    patches[t] = patchAt(candidates[t].row, candidates[t].col);
                if (tested == 0) continue;
                seedPatch.similarities(patches, tested, sums);
                comparisons += tested;
                termCount += static_cast<std::int64_t>(tested) * terms;
                // The comparison is strict: a similarity equal to the threshold, or a NaN, does
                // not admit the pixel.
                for (int t = 0; t < tested; ++t)
                    if (sums[t] > limit) region.push_back(candidates[t]);
            }
            if (region.size() < minRegion) {
                // The visited grid cannot serve here, because it also marks the pixels that were
                // tested and rejected, and those are candidates for completion.
                std::fill(member.begin(), member.end(), 0);
                for (const Pixel& p : region) member[side * (p.row - i) + (p.col - j) + centre] = 1;
                completion.clear();
                // The whole clipped window is offered, not just pixels touching the region, so a
                // completed region need not be connected.
                for (int y = rowLo; y <= rowHi; ++y)
                    for (int x = colLo; x <= colHi; ++x)
                        if (member[side * (y - i) + (x - j) + centre] == 0 &&
                            !(scatterers != nullptr && scatterers->rowTable[y][x] != 0))
                            completion.push_back(CompletionCandidate{
                                0.0, static_cast<long long>(y) * cols + x, x, y});
                for (std::size_t c = 0; c < completion.size(); c += SeedPatch::kMaxBatch) {
                    const int n = static_cast<int>(
                        std::min<std::size_t>(SeedPatch::kMaxBatch, completion.size() - c));
                    for (int t = 0; t < n; ++t)
                        patches[t] = patchAt(completion[c + t].row, completion[c + t].col);
                    seedPatch.similarities(patches, n, sums);
                    for (int t = 0; t < n; ++t) completion[c + t].similarity = sums[t];
                }
                // Taken before the loop below enlarges the region. With minRegion 10 and 7 members
                // grown, 3 are needed.
                const std::size_t needed = minRegion - region.size();
                chooseCompletion(completion, needed);
                // Reads the front of the list as chooseCompletion leaves it. If the window has too
                // few candidates, all are taken and the region stays below minRegion.
                for (std::size_t c = 0; c < completion.size() && c < needed; ++c) {
                    // The number of values already in the mean, so the running mean carries on
                    // where the growth stopped.
                    const std::size_t k = region.size();
                    const double v = values.rowTable[completion[c].row][completion[c].col];
                    m = regionMeanStep(m, k, v);
                    region.push_back(Pixel{completion[c].col, completion[c].row});
                }
            }
            finish(i, j, m, region);
        }
    }
    // Added to the caller's totals, not assigned, so one stats object can accumulate over several
    // bands.
    if (stats != nullptr) {
        stats->comparisons += comparisons;
        stats->terms += termCount;
    }
}

void growRegionRowsPlain(const RegionGrowingSetup& setup, int r0, int r1, const float* kernels,
                         double* out, RegionGrowingStats* stats) {
    growRegionRowsPlainWith(bestSimdLevel(), setup, r0, r1, kernels, out, stats);
}
