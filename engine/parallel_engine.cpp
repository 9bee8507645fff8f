#include "engine/parallel_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/thread_team.h"
#include "filter/kernel_rows.h"
#include "filter/structure_rows.h"
#include "imageio/result_export.h"

namespace {

// The whole-image passes (the floor, the export's range and grey levels) cut
// the rows into blocks, enough for every thread of the team to get a few.
struct RowBlocks {
    int rows = 0;
    int blockRows = 1;
    int count = 0;
};

RowBlocks rowBlocksFor(int rows, int threads) {
    const int blockRows = std::max(1, rows / (4 * threads));
    return RowBlocks{rows, blockRows, (rows + blockRows - 1) / blockRows};
}

// Calls body(t, b, r0, r1) on the team for every block b, rows [r0, r1),
// each block once, on whichever thread t claims it first.
template <typename Body>
void forEachRowBlock(ThreadTeam& team, const RowBlocks& blocks, Body body) {
    std::atomic<int> next{0};
    team.run([&](int t) {
        for (int b; (b = next.fetch_add(1)) < blocks.count;) {
            const int r0 = b * blocks.blockRows;
            body(t, b, r0, std::min(blocks.rows, r0 + blocks.blockRows));
        }
    });
}

// Processor time the calling thread has used so far.
double threadCpuSeconds() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

int resolveThreadCount(int requested) {
    if (requested >= 1) return requested;
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(hardware);
}

ParallelEngine::ParallelEngine(SpeckleFilter& filter, const EngineSettings& settings)
    : filter_(filter), settings_(settings), threads_(resolveThreadCount(settings.threads)) {}

ParallelEngine::~ParallelEngine() {
    if (releaser_.joinable()) releaser_.join();
}

ThreadTeam& ParallelEngine::team() {
    // No step splits the image finer than into single rows.
    if (!team_) team_ = std::make_unique<ThreadTeam>(std::min(threads_, std::max(1, filter_.rows)));
    return *team_;
}

void ParallelEngine::raiseFloor() {
    const int cols = filter_.cols;
    ThreadTeam& workers = team();
    const RowBlocks blocks = rowBlocksFor(filter_.rows, workers.size());

    // The floor is the smallest positive element; a minimum does not depend
    // on the order in which it is taken, so blocks may be scanned in any order.
    struct Floor {
        double value = 0.0;
        bool found = false;
    };
    std::vector<Floor> floors(static_cast<std::size_t>(workers.size()));
    forEachRowBlock(workers, blocks, [&](int t, int, int r0, int r1) {
        // A block's minimum is taken in a local and merged once: the threads'
        // entries share cache lines.
        Floor f = floors[static_cast<std::size_t>(t)];
        for (int r = r0; r < r1; ++r) {
            const double* row = filter_.image.rowTable[r];
            for (int c = 0; c < cols; ++c) {
                const double x = row[c];
                if (x > 0.0 && (!f.found || x < f.value)) {
                    f.value = x;
                    f.found = true;
                }
            }
        }
        floors[static_cast<std::size_t>(t)] = f;
    });
    double floor = 0.0;
    bool found = false;
    for (const Floor& f : floors) {
        if (f.found && (!found || f.value < floor)) {
            floor = f.value;
            found = true;
        }
    }

    forEachRowBlock(workers, blocks, [&](int, int, int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            double* row = filter_.image.rowTable[r];
            for (int c = 0; c < cols; ++c)
                if (row[c] < floor) row[c] = floor;
        }
    });
}

void ParallelEngine::prepareStructure() {
    std::printf("************************* Estimation of LSI *************************\n");
    half_ = filter_.buildDirectionalWindows();
    std::printf("Half size is %d.\n", half_);
}

std::int64_t ParallelEngine::bandScratchBytes(const SpeckleFilter& filter, int bandRows,
                                              RegionGrowerKind grower) {
    const std::int64_t cols = filter.cols;
    const std::int64_t items = static_cast<std::int64_t>(filter.patchSize) * filter.patchSize;
    const std::int64_t half = static_cast<std::int64_t>(filter.kernelRadius * 6.0 + 0.5);
    // The fast grower forms the kernels a tile row at a time in buffers of a
    // fixed size, unless the window or patch sends it the straightforward way.
    const bool tiled = grower == RegionGrowerKind::kFast &&
                       fastGrowerFormsKernelsPerTile(filter.windowSize, filter.patchSize);
    const std::int64_t kernelBytes = tiled ? 0 : items * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t fixed = tiled ? fastGrowerTileBytes(filter.windowSize, filter.patchSize) : 0;
    // Per band row and pixel: kernel, record, four float contrast maps, a
    // row of squares and a row of the grower's padded copy; per band, the
    // rows of squares and padded copy around it.
    const std::int64_t perPixel = kernelBytes + sizeof(StructInf) + 4 * 4 + 8 + 8;
    const std::int64_t haloRows =
        2 * (half + filter.gradientRadius) + 2 * (filter.windowSize / 2 + filter.patchSize / 2);
    return fixed + cols * (bandRows * perPixel + haloRows * 8);
}

int ParallelEngine::threadsWithinBudget(const SpeckleFilter& filter, int threads,
                                        RegionGrowerKind grower) {
    const std::int64_t fit = kScratchBudget / bandScratchBytes(filter, 1, grower);
    return static_cast<int>(std::clamp<std::int64_t>(fit, 1, threads));
}

BandHeights ParallelEngine::chooseBandHeights(const SpeckleFilter& filter,
                                              const EngineSettings& settings, int threads) {
    if (settings.bandRows >= 1) return BandHeights{settings.bandRows, settings.bandRows};
    const std::int64_t perThread = kScratchBudget / threads;
    int largest = 1;
    while (largest < kLargestBand &&
           bandScratchBytes(filter, largest + 1, settings.grower) <= perThread)
        ++largest;
    return BandHeights{largest, std::min(largest, kSmallestBand)};
}

void ParallelEngine::run(Progress* progress) {
    SpeckleFilter& f = filter_;
    const int rows = f.rows;
    const int cols = f.cols;
    ThreadTeam& workers = team();
    const int budgetThreads = threadsWithinBudget(f, workers.size(), settings_.grower);
    const BandHeights heights = chooseBandHeights(f, settings_, budgetThreads);
    const int threads = std::min(budgetThreads, (rows + heights.smallest - 1) / heights.smallest);
    const int patchHalf = f.patchSize / 2;
    const std::size_t items = static_cast<std::size_t>(f.patchSize) * f.patchSize;

    const RegionGrowingSetup setup = regionGrowingSetupOf(f);
    const SimdLevel simd = settings_.simd;
    const RegionGrowerKind grower = settings_.grower;

    // Bands are claimed from the top down, each the threads' share of the
    // rows left (guided scheduling): large while much is left, so that the
    // cost of a band's margins stays small (the ratio-map grower wants some
    // 32 rows), and short at the end, so that the threads finish together.
    std::atomic<int> nextRow{0};
    auto claim = [&](int* r0, int* r1) {
        int start = nextRow.load();
        int end;
        do {
            if (start >= rows) return false;
            const int share = (rows - start) / threads;
            end = std::min(rows, start + std::clamp(share, heights.smallest, heights.largest));
        } while (!nextRow.compare_exchange_weak(start, end));
        *r0 = start;
        *r1 = end;
        return true;
    };

    struct Work {
        RegionGrowingStats grown;
        int bands = 0;
        int largestBand = 0;
        double busySeconds = 0.0;
        double cpuSeconds = 0.0;
    };
    std::vector<Work> work(static_cast<std::size_t>(threads));
    Progress disabled;
    Progress& bar = progress != nullptr ? *progress : disabled;
    bar.beginStage("Filtering", rows);
    // The result is sized by the first thread while the others begin their
    // first bands (allocating and first touching it takes a while); a band
    // waits for it only before it writes its rows.
    std::atomic<bool> resultReady{false};
    auto sizeResult = [&] {
        struct Ready {
            std::atomic<bool>& flag;
            ~Ready() {
                flag.store(true, std::memory_order_release);
                flag.notify_all();
            }
        } ready{resultReady};
        f.result.resize(rows, cols);
    };
    // Each thread's scratch, made by the thread itself and released once the
    // team is idle, off the caller's path: freed by the threads as they
    // finish, the unmapping of all of it at once interrupts every thread
    // still running, and it takes the end of the run several ms.
    struct BandScratch {
        StructureRows structure;
        std::vector<StructInf> records;
        std::vector<float> kernels;
        RegionGrowingWorkspace growth;
        BandScratch(const SpeckleFilter& filter, int half, SimdLevel level)
            : structure(filter, half, level) {}
    };
    std::vector<std::unique_ptr<BandScratch>> scratch(static_cast<std::size_t>(threads));
    auto release = [&] {
        if (releaser_.joinable()) releaser_.join();
        try {
            releaser_ = std::thread([held = std::move(scratch)]() mutable { held.clear(); });
        } catch (const std::system_error&) {
            scratch.clear();  // no thread to spare: release it here
        }
    };
    try {
        workers.run([&](int t) {
            if (t >= threads) return;
            if (t == 0) sizeResult();
            std::unique_ptr<BandScratch>& own = scratch[static_cast<std::size_t>(t)];
            own = std::make_unique<BandScratch>(f, half_, simd);
            StructureRows& structure = own->structure;
            std::vector<StructInf>& records = own->records;
            std::vector<float>& kernels = own->kernels;
            RegionGrowingWorkspace& growth = own->growth;
            Work& mine = work[static_cast<std::size_t>(t)];
            const auto started = std::chrono::steady_clock::now();
            const double cpuStarted = threadCpuSeconds();
            for (int r0, r1; !workers.stopRequested() && claim(&r0, &r1);) {
                const std::size_t pixels = static_cast<std::size_t>(r1 - r0) * cols;
                records.resize(pixels);
                structure.estimate(r0, r1, records.data());
                RegionGrowingStats band;
                RegionGrowingStats* counters = settings_.countWork ? &band : nullptr;
                if (grower == RegionGrowerKind::kFast) {
                    // The fast grower forms the kernels itself, a tile row at a time.
                    const SeedRecords seeds{records.data(), f.hSquared, simd};
                    resultReady.wait(false, std::memory_order_acquire);
                    growRegionRowsFastFromRecords(setup, r0, r1, seeds, f.result.rowTable[r0],
                                                  counters, &growth);
                } else {
                    kernels.resize(pixels * items);
                    formKernelRows(records.data(), static_cast<int>(pixels), patchHalf, f.hSquared,
                                   kernels.data(), simd);
                    resultReady.wait(false, std::memory_order_acquire);
                    growRegionRowsPlainWith(simd, setup, r0, r1, kernels.data(),
                                                f.result.rowTable[r0], counters);
                }
                mine.grown.comparisons += band.comparisons;
                mine.grown.terms += band.terms;
                ++mine.bands;
                mine.largestBand = std::max(mine.largestBand, r1 - r0);
                bar.advance(r1 - r0);
            }
            const std::chrono::duration<double> busy = std::chrono::steady_clock::now() - started;
            mine.busySeconds = busy.count();
            mine.cpuSeconds = threadCpuSeconds() - cpuStarted;
        });
    } catch (...) {
        bar.interrupt();
        throw;
    }
    release();
    bar.finish();

    stats_ = EngineStats{};
    stats_.threads = threads;
    stats_.shortestThreadSeconds = work.empty() ? 0.0 : work[0].busySeconds;
    for (const Work& w : work) {
        stats_.shortestThreadSeconds = std::min(stats_.shortestThreadSeconds, w.busySeconds);
        stats_.longestThreadSeconds = std::max(stats_.longestThreadSeconds, w.busySeconds);
        stats_.threadCpuSeconds += w.cpuSeconds;
        stats_.comparisons += w.grown.comparisons;
        stats_.terms += w.grown.terms;
        stats_.bands += w.bands;
        stats_.bandRows = std::max(stats_.bandRows, w.largestBand);
    }
}

ValueRange valueRangeOn(ThreadTeam& team, const Matrix<double>& m) {
    const int cols = m.cols;
    const RowBlocks blocks = rowBlocksFor(m.rows, team.size());
    // Per block, its smallest and largest numbers, the earliest of equal ones.
    struct Extremes {
        double min = 0.0;
        double max = 0.0;
        bool any = false;
    };
    std::vector<Extremes> perBlock(static_cast<std::size_t>(blocks.count));
    forEachRowBlock(team, blocks, [&](int, int b, int r0, int r1) {
        Extremes e;
        for (int r = r0; r < r1; ++r) {
            const double* row = m.rowTable[r];
            for (int c = 0; c < cols; ++c) {
                const double x = row[c];
                if (x != x) continue;
                if (!e.any) {
                    e = Extremes{x, x, true};
                    continue;
                }
                if (x < e.min) e.min = x;
                if (x > e.max) e.max = x;
            }
        }
        perBlock[static_cast<std::size_t>(b)] = e;
    });
    // The scan from the first element, as the whole-matrix one: nothing
    // compares below or above a NaN there, and strict comparisons keep the
    // earliest of equal values.
    ValueRange range{m.data[0], m.data[0]};
    for (const Extremes& e : perBlock) {
        if (!e.any) continue;
        if (e.min < range.min) range.min = e.min;
        if (e.max > range.max) range.max = e.max;
    }
    return range;
}

int ParallelEngine::exportResult(const std::string& baseName) {
    const Matrix<double>& result = filter_.result;
    if (result.size() > 0) {
        const ValueRange range = valueRangeOn(team(), result);
        printResultRange(range.min, range.max);
    }
    Matrix<int> grey;
    grey.resize(result.rows, result.cols);
    if (grey.size() > 0) {
        const int cols = result.cols;
        ThreadTeam& workers = team();
        forEachRowBlock(workers, rowBlocksFor(result.rows, workers.size()),
                        [&](int, int, int r0, int r1) {
                            for (int r = r0; r < r1; ++r) {
                                const double* in = result.rowTable[r];
                                int* out = grey.rowTable[r];
                                for (int c = 0; c < cols; ++c) out[c] = greyLevel(in[c]);
                            }
                            // Pixels without input data are black.
                            maskNoData(grey, filter_.noData, r0, r1);
                        });
    }
    return writeGreyResult(grey, baseName);
}
