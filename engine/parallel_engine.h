// ParallelEngine: the three despeckling stages on all cores, in bounded
// memory, with the same result as the whole-image stages.
//
// The stages are fused into bands of seed rows. A worker thread takes the
// next band [r0, r1) from a shared counter and, with scratch of its own,
//   1. estimates the structure records of rows r0 .. r1-1 (StructureRows:
//      the contrast maps of rows r0-1 .. r1 clipped to the image, from the
//      image squared and mirrored by the windows' half size around them),
//   2. forms their steering kernels (formKernelRows, patchSize^2 floats per
//      pixel): the fast grower does so itself, a tile row at a time, so that
//      the kernels stay in the cache; the reference grower reads the band's,
//   3. grows their regions (growRegionRows*, which pads the rows its windows
//      reach by patchHalf) and writes rows r0 .. r1-1 of `result`.
// A band's output depends only on the image, so bands are independent and
// their order and size do not change a bit of `result`: the result of any
// thread count and band height equals that of estimateStructure,
// formKernels and growRegions run one after the other (the whole-image
// stages of filter/, the oracle that the engine's tests compare with).
//
// Nothing per pixel outlives its band: no structure records or kernels of
// the whole image exist, and the scratch of all threads together is kept
// within kScratchBudget by the choice of the band height (and, for images of
// millions of columns or huge patches, of the thread count). What stays is
// the image and the result, 16 bytes per pixel.
//
// Before the stages the floor is raised once over the whole image (a minimum
// over row blocks on all threads, then the raise), exactly as raiseFloor of
// filter/floor.h. The engine prints nothing and writes no file.
//
// With parameters.passes == 2 a run is two runs of the bands: the first over
// the rows asked for and passMargin() rows around them (clipped to the
// image), into an image of its own, the guide; the second over the rows asked
// for, with the structure, the kernels and the similarities of the guide
// (and the second pass's T and ENL) and the mean of the floor-raised image,
// as growRegions(guide, image, ...) takes them. The guide adds 8 bytes per
// pixel of the rows it covers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/progress.h"
#include "despeckle/run_stats.h"
#include "filter/filter_parameters.h"
#include "filter/region_growing_rows.h"
#include "filter/simd_level.h"
#include "matrix/matrix.h"

class ThreadTeam;

// Which band region grower the engine calls; both give the same bits.
enum class RegionGrowerKind {
    kPlain,  // growRegionRowsPlain: one similarity per tested pixel
    kFast,   // growRegionRowsFast: per-offset ratio maps
};

// The grower used unless a run asks otherwise: the ratio-map one, several
// times faster; the other stays as a second path of the same bits.
inline constexpr RegionGrowerKind kDefaultRegionGrower = RegionGrowerKind::kFast;

// Memory for the bands' scratch, all threads together.
inline constexpr std::int64_t kScratchBudget = std::int64_t{512} << 20;

// Band heights in seed rows: bands are at most kLargestBand high (less when
// the scratch budget asks for it) and shrink towards kSmallestBand as the
// image runs out.
inline constexpr int kLargestBand = 32;
inline constexpr int kSmallestBand = 2;

// The records of one chunk of aggregated rows (ParallelEngine::
// aggregationChunkRows) stay within this, but for images too wide for a
// chunk of kSmallestAggregationChunk rows.
inline constexpr std::int64_t kAggregationBudget = std::int64_t{256} << 20;
inline constexpr int kSmallestAggregationChunk = 64;

struct BandHeights {
    int largest = 1;
    int smallest = 1;
};

// Bands are claimed from the top down, each the threads' share of the rows
// left (guided scheduling): large while much is left, so that the cost of a
// band's margins stays small (the ratio-map grower wants some 32 rows), and
// short at the end, so that the threads finish together.
class BandClaims {
  public:
    BandClaims(int rowBegin, int rowEnd, int threads, const BandHeights& heights)
        : next_(rowBegin), rowEnd_(rowEnd), threads_(threads), heights_(heights) {}
    // The next band's rows [*r0, *r1); false when every row is claimed.
    bool claim(int* r0, int* r1) {
        int start = next_.load();
        int end;
        do {
            if (start >= rowEnd_) return false;
            const int share = (rowEnd_ - start) / threads_;
            end = std::min(rowEnd_, start + std::clamp(share, heights_.smallest, heights_.largest));
        } while (!next_.compare_exchange_weak(start, end));
        *r0 = start;
        *r1 = end;
        return true;
    }

  private:
    std::atomic<int> next_;
    const int rowEnd_;
    const int threads_;
    const BandHeights heights_;
};

struct EngineSettings {
    int threads = 0;   // worker threads; 0: one per hardware thread
    int bandRows = 0;  // seed rows of every band; 0: guided, within chooseBandHeights
    RegionGrowerKind grower = kDefaultRegionGrower;
    SimdLevel simd = bestSimdLevel();
    // Count the patch comparisons and weighted terms (EngineStats); the count
    // costs a few per cent of the growth, so runs ask for it (--stats).
    bool countWork = false;
    // When given and set, the threads take no further band and run() returns
    // false; the result is then incomplete.
    const std::atomic<bool>* cancel = nullptr;
    // The bands' scratch of all threads together (chooseBandHeights).
    std::int64_t scratchBudget = kScratchBudget;
};

// What a run did (despeckle::RunStats, public: RunOptions::stats).
using EngineStats = despeckle::RunStats;

class ParallelEngine {
  public:
    // REQUIRES: `parameters` as FilterParameters documents.
    ParallelEngine(const FilterParameters& parameters, const EngineSettings& settings);
    ~ParallelEngine();  // waits for the scratch of the last run to be released
    ParallelEngine(const ParallelEngine&) = delete;
    ParallelEngine& operator=(const ParallelEngine&) = delete;

    // raiseFloor (filter/floor.h) on all threads.
    void raiseFloor(Matrix<double>& image);
    // Raises every element below `floor` to it, on all threads.
    void raiseFloorTo(Matrix<double>& image, double floor);

    // Fills `result` (sized here, rows x cols of `image`) with the filtered
    // floor-raised `image`, reporting its rows as one stage, "Filtering", to
    // `progress` when one is given. Returns false when the settings' cancel
    // flag stopped the run (the result is then incomplete).
    // REQUIRES: image.rows, image.cols >= 1.
    bool run(const Matrix<double>& image, Matrix<double>& result, ProgressSink* progress = nullptr);

    // The same for result rows [rowBegin, rowEnd) of `image` only: `result`
    // (sized here) gets rowEnd - rowBegin rows, row k holding image row
    // rowBegin + k, and the stage counts those rows. The bands are claimed
    // within the range and each reads the whole `image` around it, so every
    // row is the bits of the same row of a run over all rows; a strip of a
    // larger image, given with the data its rows depend on, is filtered this
    // way without computing its margins' rows (despeckle::filterStream).
    // REQUIRES: image.rows, image.cols >= 1; 0 <= rowBegin < rowEnd <= image.rows.
    bool run(const Matrix<double>& image, int rowBegin, int rowEnd, Matrix<double>& result,
             ProgressSink* progress = nullptr);

    const EngineStats& stats() const { return stats_; }

    // The worker threads, started at the first parallel step and kept until
    // the engine goes, so that the floor passes, the bands and the caller's
    // own passes over the result (valueRangeOn, forEachRowBlock) share them;
    // never more threads than `rows`.
    ThreadTeam& team(int rows);

    // The band heights for an image of rows x cols on `threads` threads:
    // settings.bandRows for both when it is set, otherwise the largest that
    // keeps the threads' scratch within settings.scratchBudget, capped at
    // kLargestBand, and kSmallestBand (or less, when that is larger).
    static BandHeights chooseBandHeights(const FilterParameters& parameters, int rows, int cols,
                                         const EngineSettings& settings, int threads);

    // The scratch of one thread working on a band of `bandRows` rows of an
    // image of rows x cols with the given grower: every buffer the structure
    // rows and the grower allocate, at the capacity their containers may
    // reach, so that the sum bounds what the thread holds.
    static std::int64_t bandScratchBytes(const FilterParameters& parameters, int rows, int cols,
                                         int bandRows,
                                         RegionGrowerKind grower = kDefaultRegionGrower);

    // At most `threads`, and no more than the budget holds bands of one row
    // for (but at least one): only images of millions of columns are
    // filtered on fewer threads than asked, or exceed the budget on one.
    static int threadsWithinBudget(const FilterParameters& parameters, int rows, int cols,
                                   int threads, RegionGrowerKind grower = kDefaultRegionGrower);

    // What a run holds beside the bands' scratch for the scatterer class
    // (its guide and mask, image-sized) and the aggregation (the records of
    // one chunk of seed rows, aggregationChunkRows high plus the window's
    // rows above and below), for an image of rows x cols.
    static std::int64_t passExtraBytes(const FilterParameters& parameters, int rows, int cols);
    // The result rows aggregated at a time: the records of their seeds and
    // of the window's rows around them stay within kAggregationBudget.
    static int aggregationChunkRows(const FilterParameters& parameters, int rows, int cols);

  private:
    // One pass of the bands over rows [rowBegin, rowEnd): similarities of
    // `guide`, means of `values`, into `result` (resultRows rows, sized here
    // unless it has them; row k holds image row resultFirstRow + k); with
    // the scatterer mask when it is not null; aggregated when the pass says
    // so.
    bool runPass(const FilterParameters& pass, const Matrix<double>& guide,
                 const Matrix<double>& values, int rowBegin, int rowEnd, Matrix<double>& result,
                 int resultRows, int resultFirstRow, ProgressSink& bar,
                 const Matrix<unsigned char>* scatterers = nullptr);
    // The bands of seed rows [rowBegin, rowEnd): their estimates into
    // `result` as runPass, or, with `records`, their regions into them.
    bool runBands(const FilterParameters& pass, const Matrix<double>& guide,
                  const Matrix<double>& values, int rowBegin, int rowEnd, Matrix<double>& result,
                  int resultRows, int resultFirstRow, ProgressSink& bar,
                  const Matrix<unsigned char>* scatterers, RegionRecords* regions);

    FilterParameters parameters_;
    EngineSettings settings_;

    int threads_ = 1;
    EngineStats stats_;
    std::unique_ptr<ThreadTeam> team_;
    // Releases the threads' band scratch while the caller goes on (to the
    // export): the pages of all threads together take several ms to unmap.
    // Joined by the destructor.
    std::thread releaser_;
};

struct ValueRange {
    double min = 0.0;
    double max = 0.0;
};

// What m.minValue() and m.maxValue() give, to the bit, from a scan of row
// blocks on the team: a NaN first element is the answer, later NaNs are
// passed over and of equal values (0.0 and -0.0) the earliest is kept.
// REQUIRES: m.size() > 0.
ValueRange valueRangeOn(ThreadTeam& team, const Matrix<double>& m);

// Calls body(r0, r1) on the team for blocks of rows [r0, r1) that cover
// [0, rows), each block once, on whichever thread claims it first; blocks are
// small enough for every thread of the team to get a few.
void forEachRowBlock(ThreadTeam& team, int rows, const std::function<void(int r0, int r1)>& body);

// The number of worker threads that `requested` (0: all) gives: one per
// hardware thread the process may run on (its CPU affinity, which taskset and
// container CPU sets narrow), else the machine's count.
int resolveThreadCount(int requested);
