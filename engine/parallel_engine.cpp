#include "engine/parallel_engine.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/signal_cleanup.h"
#include "engine/thread_team.h"
#include "filter/directional_windows.h"
#include "filter/floor.h"
#include "filter/kernel_rows.h"
#include "filter/region_estimate.h"
#include "filter/scatterers.h"
#include "filter/structure_rows.h"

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

// Hands a pass's row counts on to the run's stage as its share of the
// stage's units: `units` over `total` rows, the deltas adding up to `units`
// exactly whatever the order of the counts.
class PassShare final : public ProgressSink {
  public:
    PassShare(ProgressSink& outer, std::int64_t units, std::int64_t total)
        : outer_(outer), units_(units), total_(std::max<std::int64_t>(1, total)) {}
    void beginStage(std::string_view, std::int64_t) override {}
    void advance(std::int64_t n) override {
        const std::int64_t before = done_.fetch_add(n);
        const std::int64_t delta = (before + n) * units_ / total_ - before * units_ / total_;
        if (delta > 0) outer_.advance(delta);
    }
    void finish() override {}
    void interrupt() override {}

  private:
    ProgressSink& outer_;
    std::int64_t units_;
    std::int64_t total_;
    std::atomic<std::int64_t> done_{0};
};

// An image-sized guide whose rows [first, last) the caller fills; the rows
// beyond are never read, and hold the image's values rather than whatever
// the allocation left.
Matrix<double> guideBeside(const Matrix<double>& image, int first, int last) {
    Matrix<double> guide;
    guide.rows = image.rows;
    guide.cols = image.cols;
    if (guide.allocate(image.rows, image.cols) != 0) throw std::bad_alloc();
    for (int r = 0; r < image.rows; ++r)
        if (r < first || r >= last)
            std::copy(image.rowTable[r], image.rowTable[r] + image.cols, guide.rowTable[r]);
    return guide;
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
    // The hardware threads this process may run on: under taskset or a
    // container's CPU set fewer than the machine has, and more threads than
    // those would only take turns.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count >= 1) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(hardware);
}

void forEachRowBlock(ThreadTeam& team, int rows, const std::function<void(int r0, int r1)>& body) {
    forEachRowBlock(team, rowBlocksFor(rows, team.size()),
                    [&](int, int, int r0, int r1) { body(r0, r1); });
}

ParallelEngine::ParallelEngine(const FilterParameters& parameters, const EngineSettings& settings)
    : parameters_(parameters),
      settings_(settings),
      threads_(resolveThreadCount(settings.threads)) {}

ParallelEngine::~ParallelEngine() {
    if (releaser_.joinable()) releaser_.join();
}

ThreadTeam& ParallelEngine::team(int rows) {
    // No step splits the image finer than into single rows.
    if (!team_) team_ = std::make_unique<ThreadTeam>(std::min(threads_, std::max(1, rows)));
    return *team_;
}

void ParallelEngine::raiseFloorTo(Matrix<double>& image, double floor) {
    ThreadTeam& workers = team(image.rows);
    forEachRowBlock(workers, rowBlocksFor(image.rows, workers.size()),
                    [&](int, int, int r0, int r1) { raiseRowsToFloor(image, floor, r0, r1); });
}

void ParallelEngine::raiseFloor(Matrix<double>& image) {
    ThreadTeam& workers = team(image.rows);
    const RowBlocks blocks = rowBlocksFor(image.rows, workers.size());
    std::vector<FloorScan> floors(static_cast<std::size_t>(workers.size()));
    forEachRowBlock(workers, blocks, [&](int t, int, int r0, int r1) {
        scanFloorRows(image, r0, r1, &floors[static_cast<std::size_t>(t)]);
    });
    FloorScan all;
    for (const FloorScan& f : floors) all.merge(f);
    const double floor = all.floor();
    forEachRowBlock(workers, blocks,
                    [&](int, int, int r0, int r1) { raiseRowsToFloor(image, floor, r0, r1); });
}

std::int64_t ParallelEngine::bandScratchBytes(const FilterParameters& parameters, int rows,
                                              int cols, int bandRows, RegionGrowerKind grower) {
    const std::int64_t records = std::int64_t{bandRows} * cols * std::int64_t{sizeof(StructInf)};
    const std::int64_t structure =
        StructureRows::scratchBytes(cols, bandRows, parameters.directionalHalf());
    // The fast grower forms the kernels a tile row at a time in buffers of a
    // fixed size, unless the window or patch sends it the plain way, which
    // reads the band's kernels at once.
    const bool tiled = grower == RegionGrowerKind::kFast &&
                       fastGrowerFormsKernelsPerTile(parameters.windowSize, parameters.patchSize);
    // The second pass's grower holds the rows of the averaged image beside
    // those of the guide.
    const std::int64_t rowCopies = parameters.passes == 2 ? 2 : 1;
    const std::int64_t growth =
        tiled ? fastGrowerTileBytes(parameters.windowSize, parameters.patchSize) +
                    rowCopies * fastGrowerRowsBytes(parameters, cols)
              : std::int64_t{bandRows} * cols * parameters.patchSize * parameters.patchSize *
                        std::int64_t{sizeof(float)} +
                    plainGrowerScratchBytes(parameters, rows, cols, bandRows);
    return records + structure + growth;
}

int ParallelEngine::threadsWithinBudget(const FilterParameters& parameters, int rows, int cols,
                                        int threads, RegionGrowerKind grower) {
    const std::int64_t fit = kScratchBudget / bandScratchBytes(parameters, rows, cols, 1, grower);
    return static_cast<int>(std::clamp<std::int64_t>(fit, 1, threads));
}

BandHeights ParallelEngine::chooseBandHeights(const FilterParameters& parameters, int rows,
                                              int cols, const EngineSettings& settings,
                                              int threads) {
    if (settings.bandRows >= 1) return BandHeights{settings.bandRows, settings.bandRows};
    const std::int64_t perThread = settings.scratchBudget / threads;
    int largest = 1;
    while (largest < kLargestBand &&
           bandScratchBytes(parameters, rows, cols, largest + 1, settings.grower) <= perThread)
        ++largest;
    return BandHeights{largest, std::min(largest, kSmallestBand)};
}

bool ParallelEngine::run(const Matrix<double>& image, Matrix<double>& result,
                         ProgressSink* progress) {
    return run(image, 0, image.rows, result, progress);
}

bool ParallelEngine::run(const Matrix<double>& image, int rowBegin, int rowEnd,
                         Matrix<double>& result, ProgressSink* progress) {
    const int rangeRows = rowEnd - rowBegin;
    Progress disabled;
    ProgressSink& bar = progress != nullptr ? *progress : disabled;
    bar.beginStage("Filtering", rangeRows);
    stats_ = EngineStats{};
    bool complete = false;
    try {
        if (parameters_.scatterers()) {
            // The scatterers and the guide over the rows the pass reads.
            const int margin = parameters_.passMargin() - parameters_.scattererMargin();
            const int first = std::max(0, rowBegin - margin);
            const int last = std::min(image.rows, rowEnd + margin);
            Matrix<unsigned char> mask;
            mask.rows = image.rows;
            mask.cols = image.cols;
            if (mask.allocate(image.rows, image.cols) != 0) throw std::bad_alloc();
            Matrix<double> guide = guideBeside(image, first, last);
            const ScattererTest test =
                scattererTestFor(parameters_.scattererLooks, parameters_.scattererFalseAlarm);
            forEachRowBlock(team(image.rows), last - first, [&](int r0, int r1) {
                findScatterers(image, test, first + r0, first + r1, mask, guide);
            });
            complete = runPass(parameters_, guide, image, rowBegin, rowEnd, result, rangeRows,
                               rowBegin, bar, &mask);
        } else if (parameters_.passes != 2) {
            complete = runPass(parameters_, image, image, rowBegin, rowEnd, result, rangeRows,
                               rowBegin, bar);
        } else {
            // The first pass over the rows the second one reads, into the guide.
            const int margin = parameters_.passMargin();
            const int first = std::max(0, rowBegin - margin);
            const int last = std::min(image.rows, rowEnd + margin);
            Matrix<double> guide = guideBeside(image, first, last);
            FilterParameters firstPass = parameters_;
            firstPass.passes = 1;
            PassShare firstShare(bar, rangeRows / 2, last - first);
            PassShare secondShare(bar, rangeRows - rangeRows / 2, rangeRows);
            complete =
                runPass(firstPass, image, image, first, last, guide, image.rows, 0, firstShare) &&
                runPass(parameters_.secondPass(), guide, image, rowBegin, rowEnd, result, rangeRows,
                        rowBegin, secondShare);
        }
    } catch (...) {
        bar.interrupt();
        throw;
    }
    if (complete)
        bar.finish();
    else
        bar.interrupt();
    return complete;
}

std::int64_t ParallelEngine::passExtraBytes(const FilterParameters& parameters, int rows,
                                            int cols) {
    const std::int64_t pixels = std::int64_t{rows} * cols;
    std::int64_t bytes = parameters.scatterers() ? pixels * (8 + 1) : 0;
    if (parameters.aggregate != 0) {
        const std::int64_t seedRows =
            std::min<std::int64_t>(rows, aggregationChunkRows(parameters, rows, cols) +
                                             2 * std::int64_t{parameters.windowHalf()});
        bytes += seedRows * cols * RegionRecords::bytesPerSeed(parameters.windowHalf());
    }
    return bytes;
}

int ParallelEngine::aggregationChunkRows(const FilterParameters& parameters, int rows, int cols) {
    const std::int64_t perRow =
        std::int64_t{cols} * RegionRecords::bytesPerSeed(parameters.windowHalf());
    const std::int64_t fit =
        kAggregationBudget / perRow - 2 * std::int64_t{parameters.windowHalf()};
    return static_cast<int>(
        std::clamp<std::int64_t>(fit, kSmallestAggregationChunk, std::max(1, rows)));
}

bool ParallelEngine::runPass(const FilterParameters& p, const Matrix<double>& image,
                             const Matrix<double>& values, int rowBegin, int rowEnd,
                             Matrix<double>& result, int resultRows, int resultFirstRow,
                             ProgressSink& bar, const Matrix<unsigned char>* scatterers) {
    if (p.aggregate == 0)
        return runBands(p, image, values, rowBegin, rowEnd, result, resultRows, resultFirstRow, bar,
                        scatterers, nullptr);
    // Chunk by chunk of result rows: the regions of every seed whose window
    // reaches the chunk, then each pixel's gather over them.
    if (result.rows != resultRows || result.cols != image.cols) {
        Matrix<double> fresh;
        fresh.rows = resultRows;
        fresh.cols = image.cols;
        if (fresh.allocate(resultRows, image.cols) != 0) throw std::bad_alloc();
        result = std::move(fresh);
    }
    const int rows = image.rows;
    const int half = p.windowHalf();
    const int chunk = aggregationChunkRows(p, rows, image.cols);
    RegionRecords records;
    Matrix<double> unused;
    for (int c0 = rowBegin; c0 < rowEnd; c0 += chunk) {
        const int c1 = std::min(rowEnd, c0 + chunk);
        const int s0 = std::max(0, c0 - half);
        const int s1 = std::min(rows, c1 + half);
        records.reset(s0, s1 - s0, image.cols, half);
        PassShare share(bar, c1 - c0, s1 - s0);
        if (!runBands(p, image, values, s0, s1, unused, 0, 0, share, scatterers, &records))
            return false;
        forEachRowBlock(team(rows), c1 - c0, [&](int r0, int r1) {
            for (int i = c0 + r0; i < c0 + r1; ++i) {
                double* out = result.rowTable[i - resultFirstRow];
                for (int j = 0; j < image.cols; ++j) out[j] = records.aggregate(i, j, rows);
            }
        });
    }
    return true;
}

namespace {

// The result is sized by the first thread while the others begin their
// first bands (allocating and first touching it takes a while); a band
// waits for it only before it writes its rows.
class ResultSizing {
  public:
    // Makes `result` rows x cols unless it is so already or `needed` is
    // false. Not Matrix::resize, which ends the process when memory runs
    // out: the failure is reported to the caller once the threads are done.
    void size(Matrix<double>& result, int rows, int cols, bool needed) {
        struct Ready {
            std::atomic<bool>& flag;
            ~Ready() {
                flag.store(true, std::memory_order_release);
                flag.notify_all();
            }
        } ready{ready_};
        if (!needed || (result.rows == rows && result.cols == cols)) return;
        Matrix<double> fresh;
        fresh.rows = rows;
        fresh.cols = cols;
        if (fresh.allocate(rows, cols) != 0) {
            failed_.store(true, std::memory_order_relaxed);
            return;
        }
        result = std::move(fresh);
    }
    // Waits for size(); false when it failed.
    bool await() {
        ready_.wait(false, std::memory_order_acquire);
        return !failed_.load(std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(); }

  private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
};

// Each thread's scratch, made by the thread itself and released once the
// team is idle, off the caller's path (see releaseLater).
struct BandScratch {
    StructureRows structure;
    std::vector<StructInf> records;
    std::vector<float> kernels;
    RegionGrowingWorkspace growth;
    BandScratch(const Matrix<double>& image, const DirectionalWindows& windows, SimdLevel level)
        : structure(image, windows, level) {}
};

// Hands `scratch` to a thread of its own that frees it (after the last one,
// `releaser`, is done): freed by the threads as they finish, the unmapping
// of all of it at once interrupts every thread still running, and it takes
// the end of the run several ms.
void releaseLater(std::thread& releaser, std::vector<std::unique_ptr<BandScratch>>& scratch) {
    if (releaser.joinable()) releaser.join();
    try {
        releaser = std::thread([held = std::move(scratch)]() mutable {
            signal_cleanup::blockInThisThread();
            held.clear();
        });
    } catch (const std::system_error&) {
        scratch.clear();  // no thread to spare: release it here
    }
}

// What one thread did in a pass.
struct BandWork {
    RegionGrowingStats grown;
    int bands = 0;
    int largestBand = 0;
    double busySeconds = 0.0;
    double cpuSeconds = 0.0;
};

// The pass's counters: the threads' work summed, their times' range.
EngineStats passStats(const std::vector<BandWork>& work, int threads) {
    EngineStats pass;
    pass.threads = threads;
    pass.shortestThreadSeconds = work.empty() ? 0.0 : work[0].busySeconds;
    for (const BandWork& w : work) {
        pass.shortestThreadSeconds = std::min(pass.shortestThreadSeconds, w.busySeconds);
        pass.longestThreadSeconds = std::max(pass.longestThreadSeconds, w.busySeconds);
        pass.threadCpuSeconds += w.cpuSeconds;
        pass.comparisons += w.grown.comparisons;
        pass.terms += w.grown.terms;
        pass.bands += w.bands;
        pass.bandRows = std::max(pass.bandRows, w.largestBand);
    }
    return pass;
}

// The stages of one band, rows [r0, r1): the structure records, the kernels
// and the regions grown from them, into the result's rows (`result`, whose
// row 0 is image row `resultFirstRow`; null when the regions go to the
// setup's records instead). False when the result could not be sized.
struct BandStages {
    const RegionGrowingSetup& setup;
    Matrix<double>* result;
    int resultFirstRow;
    int cols;
    int patchHalf;
    std::size_t items;  // a kernel's weights
    float hSquared;
    SimdLevel simd;
    RegionGrowerKind grower;

    bool run(int r0, int r1, BandScratch& own, ResultSizing& sizing,
             RegionGrowingStats* counters) const {
        const std::size_t pixels = static_cast<std::size_t>(r1 - r0) * cols;
        own.records.resize(pixels);
        own.structure.estimate(r0, r1, own.records.data());
        if (grower == RegionGrowerKind::kFast) {
            // The fast grower forms the kernels itself, a tile row at a time.
            const SeedRecords seeds{own.records.data(), hSquared, simd};
            if (!sizing.await()) return false;
            growRegionRowsFastFromRecords(setup, r0, r1, seeds, rowsOf(r0), counters, &own.growth);
        } else {
            own.kernels.resize(pixels * items);
            formKernelRows(own.records.data(), static_cast<int>(pixels), patchHalf, hSquared,
                           own.kernels.data(), simd);
            if (!sizing.await()) return false;
            growRegionRowsPlainWith(simd, setup, r0, r1, own.kernels.data(), rowsOf(r0), counters);
        }
        return true;
    }
    // Once the result is sized: where image row r0 goes.
    double* rowsOf(int r0) const {
        return result == nullptr ? nullptr : result->rowTable[r0 - resultFirstRow];
    }
};

}  // namespace

bool ParallelEngine::runBands(const FilterParameters& p, const Matrix<double>& image,
                              const Matrix<double>& values, int rowBegin, int rowEnd,
                              Matrix<double>& result, int resultRows, int resultFirstRow,
                              ProgressSink& bar, const Matrix<unsigned char>* scatterers,
                              RegionRecords* regions) {
    const int rows = image.rows;
    const int cols = image.cols;
    // The last run's scratch goes before this run makes its own, so that
    // runs back to back (a stream's strips) never hold two.
    if (releaser_.joinable()) releaser_.join();
    ThreadTeam& workers = team(rows);
    // The scratch as the whole run needs it (its second pass holds more);
    // the setup too sees the whole image, the bands only rows [rowBegin, rowEnd).
    const int budgetThreads =
        threadsWithinBudget(parameters_, rows, cols, workers.size(), settings_.grower);
    const BandHeights heights =
        chooseBandHeights(parameters_, rows, cols, settings_, budgetThreads);
    const int threads =
        std::min(budgetThreads, (rowEnd - rowBegin + heights.smallest - 1) / heights.smallest);
    const DirectionalWindows windows = buildDirectionalWindows(p);
    const std::atomic<bool>* cancel = settings_.cancel;
    std::atomic<bool> cancelled{false};

    RegionGrowingSetup setup = regionGrowingSetupOf(image, p);
    if (&values != &image) setup.values = &values;
    setup.scatterers = scatterers;
    if (scatterers != nullptr)
        setup.scattererPixelRatio =
            scattererTestFor(p.scattererLooks, p.scattererFalseAlarm).pixelRatio;
    setup.records = regions;
    const BandStages stages{setup,           regions != nullptr ? nullptr : &result,
                            resultFirstRow,  cols,
                            p.patchHalf(),   static_cast<std::size_t>(p.patchSize) * p.patchSize,
                            p.hSquared(),    settings_.simd,
                            settings_.grower};

    BandClaims claims(rowBegin, rowEnd, threads, heights);
    ResultSizing sizing;
    std::vector<BandWork> work(static_cast<std::size_t>(threads));
    std::vector<std::unique_ptr<BandScratch>> scratch(static_cast<std::size_t>(threads));
    workers.run([&](int t) {
        if (t >= threads) return;
        if (t == 0) sizing.size(result, resultRows, cols, regions == nullptr);
        std::unique_ptr<BandScratch>& own = scratch[static_cast<std::size_t>(t)];
        own = std::make_unique<BandScratch>(image, windows, settings_.simd);
        BandWork& mine = work[static_cast<std::size_t>(t)];
        const auto started = std::chrono::steady_clock::now();
        const double cpuStarted = threadCpuSeconds();
        for (int r0, r1; !workers.stopRequested() && claims.claim(&r0, &r1);) {
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
                cancelled.store(true, std::memory_order_relaxed);
                break;
            }
            RegionGrowingStats band;
            if (!stages.run(r0, r1, *own, sizing, settings_.countWork ? &band : nullptr)) break;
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

    releaseLater(releaser_, scratch);
    if (sizing.failed()) throw std::bad_alloc();
    stats_.add(passStats(work, threads));
    return !cancelled.load();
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
