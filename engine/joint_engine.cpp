/*
 * Filters a stack of co-registered channels in one pass, with similarities measured on a single
 * guide formed from all of them. JointEngine::run first prepares whole-image inputs, each finished
 * before the next reads it: floored channels, the joint guide, the optional scatterer masks, the
 * mirrored similarity guide. It then hands bands of seed rows to the worker threads, which read
 * those shared inputs and write either straight into the results or into per-chunk records that
 * are gathered afterwards. The static sizing functions turn the memory budgets into band heights
 * and chunk lengths. A run changes the caller's channels in place and uses the engine's own team
 * and stats, so one engine serves one run at a time.
 */
#include "engine/joint_engine.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "engine/thread_team.h"
#include "filter/directional_windows.h"
#include "filter/floor.h"
#include "filter/joint_rows.h"
#include "filter/kernel_rows.h"
#include "filter/mirror_padding.h"
#include "filter/region_estimate.h"
#include "filter/scatterers.h"
#include "filter/structure_rows.h"

namespace {

// Turns a nonzero return of allocate into std::bad_alloc, so that run can build its matrices
// without checking each one and leave through its single catch block.
Matrix<double> allocated(int rows, int cols) {
    Matrix<double> m;
    m.rows = rows;
    m.cols = cols;
    if (m.allocate(rows, cols) != 0) throw std::bad_alloc();
    return m;
}

// The same contract as allocated, for byte masks. Callers that accumulate into a mask clear it
// themselves first, as the union branch of run does.
Matrix<unsigned char> allocatedMask(int rows, int cols) {
    Matrix<unsigned char> m;
    m.rows = rows;
    m.cols = cols;
    if (m.allocate(rows, cols) != 0) throw std::bad_alloc();
    return m;
}

// The smallest positive value of `image`, its rows scanned in blocks.
double floorOfRows(ThreadTeam& workers, const Matrix<double>& image) {
    std::mutex merging;
    FloorScan all;
    // Each block scans into a FloorScan of its own and takes the lock once, for the merge alone,
    // so the threads do not contend per pixel.
    forEachRowBlock(workers, image.rows, [&](int r0, int r1) {
        FloorScan block;
        scanFloorRows(image, r0, r1, &block);
        // A minimum does not depend on the order the blocks merge in.
        std::lock_guard<std::mutex> lock(merging);
        all.merge(block);
    });
    return all.floor();
}

// True when channel c has no data at (y, x). An empty nodata list, a list shorter than the
// channels and a null entry all mean that the channel is complete, so callers may index by channel
// without testing first.
bool missing(const JointNodata& nodata, std::size_t c, int y, int x) {
    return c < nodata.size() && nodata[c] != nullptr && nodata[c]->rowTable[y][x] != 0;
}

// A thread's scratch for its bands.
struct JointBandScratch {
    // The structure scratch is bound to one guide and one set of windows when built, so an
    // instance serves a single run. The vectors are resized for each band and keep their capacity
    // from one band to the next.
    StructureRows structure;
    std::vector<StructInf> records;
    std::vector<float> kernels;
    JointRowsScratch growth;
    JointBandScratch(const Matrix<double>& guide, const DirectionalWindows& windows,
                     SimdLevel level)
        : structure(guide, windows, level) {}
};

}  // namespace

JointEngine::JointEngine(const FilterParameters& parameters, const JointOptions& options,
                         const EngineSettings& settings)
    : parameters_(parameters), options_(options), settings_(settings), base_(parameters, settings) {
    // Refused at construction, so run can assume that one guide carries the similarities of all
    // channels.
    if (options.similarity != JointSimilarity::kGuide)
        throw std::invalid_argument("the banded joint engine runs the guide's similarity only");
}

std::int64_t JointEngine::bandScratchBytes(const FilterParameters& parameters, int cols,
                                           int bandRows, int channels) {
    // Widened before multiplying, so a large band cannot overflow int. The kernels take patchSize
    // squared floats per pixel: 4 rows of 1000 columns with a patch of 7 need 4000 * 49 * 4 =
    // 784000 bytes for them alone.
    const std::int64_t pixels = std::int64_t{bandRows} * cols;
    return pixels * std::int64_t{sizeof(StructInf)} +
           StructureRows::scratchBytes(cols, bandRows, parameters.directionalHalf()) +
           pixels * parameters.patchSize * parameters.patchSize * std::int64_t{sizeof(float)} +
           JointRowsScratch::bytes(parameters.windowHalf(), parameters.patchSize, channels);
}

BandHeights JointEngine::chooseBandHeights(const FilterParameters& parameters, int cols,
                                           int channels, const EngineSettings& settings,
                                           int threads) {
    // A positive setting fixes the height: largest and smallest are equal and the scratch budget
    // is not consulted.
    if (settings.bandRows >= 1) return BandHeights{settings.bandRows, settings.bandRows};
    const std::int64_t perThread = settings.scratchBudget / std::max(1, threads);
    // Starts at one row without testing it, so a budget too small even for that still yields a
    // usable height. The loop tries one more row at a time and stops at the first height that
    // exceeds the thread's share or at kLargestBand.
    int largest = 1;
    while (largest < kLargestBand &&
           bandScratchBytes(parameters, cols, largest + 1, channels) <= perThread)
        ++largest;
    // The smallest height may not exceed the largest, which a tight budget can push below
    // kSmallestBand.
    return BandHeights{largest, std::min(largest, kSmallestBand)};
}

int JointEngine::aggregationChunkRows(const FilterParameters& parameters, int rows, int cols,
                                      int channels) {
    // Bytes of the records of one row of seeds, over all channels.
    const std::int64_t perRow =
        std::int64_t{cols} * channels * RegionRecords::bytesPerSeed(parameters.windowHalf());
    // A chunk also holds the records of the window half above and below it, so those rows come off
    // what the budget allows. With room for 100 seed rows and a window half of 10, the chunk gets
    // 80 result rows.
    const std::int64_t fit =
        kAggregationBudget / perRow - 2 * std::int64_t{parameters.windowHalf()};
    return static_cast<int>(
        std::clamp<std::int64_t>(fit, kSmallestAggregationChunk, std::max(1, rows)));
}

bool JointEngine::run(std::vector<Matrix<double>>& channels, const JointNodata& nodata,
                      std::vector<Matrix<double>>& result, ProgressSink* progress,
                      const JointFloors* floors, int rowBegin, int rowEnd) {
    // Shape and count are read from the first channel, hence the need for at least one channel and
    // for equal shapes.
    const std::size_t count = channels.size();
    const int rows = channels.front().rows;
    const int cols = channels.front().cols;
    if (rowEnd < 0) rowEnd = rows;
    if (rowBegin < 0 || rowBegin >= rowEnd || rowEnd > rows)
        throw std::invalid_argument("JointEngine::run: the row range lies outside the image");
    // The floors are indexed by channel further down, so a count that differs would read past the
    // end.
    if (floors != nullptr && floors->channels.size() != count)
        throw std::invalid_argument("JointEngine::run: one floor per channel");
    // The stage is measured in result rows, and both paths below must advance the bar by this
    // total, however many seed rows they grow.
    const int resultRows = rowEnd - rowBegin;
    const FilterParameters& p = parameters_;
    Progress disabled;
    // A local Progress takes the place of a null sink, so the code below reports without testing
    // the pointer.
    ProgressSink& bar = progress != nullptr ? *progress : disabled;
    bar.beginStage("Filtering", resultRows);
    // Cleared before any work, so a run that throws does not leave the previous run's figures
    // behind.
    stats_ = EngineStats{};
    ThreadTeam& workers = base_.team(rows);
    try {
        // The working channels: nodata at 0 before the floor.
        for (std::size_t c = 0; c < count; ++c) {
            // Must precede the floor: otherwise the values stored at nodata pixels would enter the
            // search for the channel's smallest positive value.
            if (c < nodata.size() && nodata[c] != nullptr)
                forEachRowBlock(workers, rows, [&](int r0, int r1) {
                    for (int y = r0; y < r1; ++y)
                        for (int x = 0; x < cols; ++x)
                            if (nodata[c]->rowTable[y][x] != 0) channels[c].rowTable[y][x] = 0.0;
                });
            if (floors != nullptr)
                base_.raiseFloorTo(channels[c], floors->channels[c]);
            else
                base_.raiseFloor(channels[c]);
        }
        // Pointers into the caller's vector, used until the run ends; channels must not be resized
        // meanwhile.
        std::vector<const Matrix<double>*> values(count);
        for (std::size_t c = 0; c < count; ++c) values[c] = &channels[c];

        Matrix<double> raw = allocated(rows, cols);
        forEachRowBlock(workers, rows,
                        [&](int r0, int r1) { jointGuideRows(values, nodata, r0, r1, raw); });
        // Scanned only once the whole guide is formed. For a tile the caller passes the floor,
        // since the tile's own minimum may differ from that of the whole stack.
        const double guideFloor = floors != nullptr ? floors->guide : floorOfRows(workers, raw);
        base_.raiseFloorTo(raw, guideFloor);

        // The scatterer class and the guide of the similarities.
        const bool withScatterers = p.scatterers();
        // Declared outside the branch because similarityGuide and setup point at these matrices
        // until the last band is done.
        Matrix<unsigned char> mask;
        Matrix<double> scattererGuide;
        std::vector<Matrix<unsigned char>> ownMasks;  // kChannel
        double ownPixelRatio = 0.0;
        const Matrix<double>* similarityGuide = &raw;
        if (withScatterers) {
            mask = allocatedMask(rows, cols);
            scattererGuide = allocated(rows, cols);
            if (options_.scatterers == JointScatterers::kGuide) {
                const ScattererTest test =
                    scattererTestFor(p.scattererLooks, p.scattererFalseAlarm);
                forEachRowBlock(workers, rows, [&](int r0, int r1) {
                    findScatterers(raw, test, r0, r1, mask, scattererGuide);
                });
            } else if (options_.scatterers == JointScatterers::kChannel) {
                // The guide's targets, and every channel's own (see
                // jointFilter): the similarities' guide is the channels'
                // guides' root mean square with the guide's targets at the
                // guide's background.
                Matrix<double> guideTargets = allocated(rows, cols);
                // Two tests run in this branch: this one with the looks of the joint guide, the
                // one below with the looks of a single channel.
                const ScattererTest guideTest =
                    scattererTestFor(p.scattererLooks, p.scattererFalseAlarm);
                forEachRowBlock(workers, rows, [&](int r0, int r1) {
                    findScatterers(raw, guideTest, r0, r1, mask, guideTargets);
                });
                const ScattererTest test =
                    scattererTestFor(options_.channelScattererLooks, p.scattererFalseAlarm);
                std::vector<Matrix<double>> channelGuides(count);
                ownMasks.resize(count);
                for (std::size_t c = 0; c < count; ++c) {
                    channelGuides[c] = allocated(rows, cols);
                    ownMasks[c] = allocatedMask(rows, cols);
                    forEachRowBlock(workers, rows, [&](int r0, int r1) {
                        findScatterers(channels[c], test, r0, r1, ownMasks[c], channelGuides[c]);
                    });
                }
                // A second pass, begun once every channel has its mask and guide. The decision
                // reads the channel values and nodata, not the other masks, so clearing an entry
                // here cannot affect the verdict on another channel or row.
                forEachRowBlock(workers, rows, [&](int r0, int r1) {
                    for (std::size_t c = 0; c < count; ++c)
                        for (int y = r0; y < r1; ++y)
                            for (int x = 0; x < cols; ++x) {
                                // A reference into the mask, so the assignment below clears the
                                // entry itself.
                                unsigned char& m = ownMasks[c].rowTable[y][x];
                                if (m != 0 &&
                                    (missing(nodata, c, y, x) ||
                                     !standsOutOfTheOtherChannels(values, nodata, c, y, x))) {
                                    // Not the channel's own: the guide sees it as it is.
                                    m = 0;
                                    // The mask and the guide change together: an entry dropped
                                    // from the mask must not keep the replacement value that
                                    // findScatterers wrote for it.
                                    channelGuides[c].rowTable[y][x] = channels[c].rowTable[y][x];
                                }
                            }
                });
                std::vector<const Matrix<double>*> guides(count);
                for (std::size_t c = 0; c < count; ++c) guides[c] = &channelGuides[c];
                forEachRowBlock(workers, rows, [&](int r0, int r1) {
                    // The order within a block matters: the joint guide writes the rows, the
                    // guide's own targets then overwrite their pixels, and the floor comes last so
                    // that it applies to the final values.
                    jointGuideRows(guides, nodata, r0, r1, scattererGuide);
                    for (int y = r0; y < r1; ++y)
                        for (int x = 0; x < cols; ++x)
                            if (mask.rowTable[y][x] != 0)
                                scattererGuide.rowTable[y][x] = guideTargets.rowTable[y][x];
                    raiseEmptyRowsTo(scattererGuide, guideFloor, r0, r1);
                });
                // Stays 0 in the other modes, where ownMasks is empty as well.
                ownPixelRatio = test.pixelRatio;
            } else {
                const ScattererTest test =
                    scattererTestFor(options_.channelScattererLooks, p.scattererFalseAlarm);
                // Cleared first because the channels are combined into it by OR.
                std::fill(mask.data, mask.data + mask.size(), static_cast<unsigned char>(0));
                std::vector<Matrix<double>> channelGuides(count);
                // One mask serves all channels in turn: forEachRowBlock has finished with channel
                // c, its marks already merged, before the next channel overwrites it.
                Matrix<unsigned char> one = allocatedMask(rows, cols);
                for (std::size_t c = 0; c < count; ++c) {
                    channelGuides[c] = allocated(rows, cols);
                    forEachRowBlock(workers, rows, [&](int r0, int r1) {
                        findScatterers(channels[c], test, r0, r1, one, channelGuides[c]);
                        // A channel's tests at its nodata mark nothing.
                        for (int y = r0; y < r1; ++y)
                            for (int x = 0; x < cols; ++x)
                                if (!missing(nodata, c, y, x))
                                    mask.rowTable[y][x] |= one.rowTable[y][x];
                    });
                }
                std::vector<const Matrix<double>*> guides(count);
                for (std::size_t c = 0; c < count; ++c) guides[c] = &channelGuides[c];
                forEachRowBlock(workers, rows, [&](int r0, int r1) {
                    jointGuideRows(guides, nodata, r0, r1, scattererGuide);
                });
                forEachRowBlock(workers, rows, [&](int r0, int r1) {
                    raiseEmptyRowsTo(scattererGuide, guideFloor, r0, r1);
                });
            }
            similarityGuide = &scattererGuide;
        }
        Matrix<double> padded;
        // Padded only after the similarity guide has its final values, since the border is a copy
        // and would not follow later changes.
        padMirror(*similarityGuide, padded, p.patchHalf());

        // The setup holds pointers to locals of this run and is only read by the bands, so all
        // threads share one instance.
        JointRowsSetup setup = jointRowsSetupOf(p, rows, cols);
        setup.values = values;
        setup.nodata = nodata;
        setup.raw = &raw;
        setup.padded = &padded;
        setup.simd = settings_.simd;
        if (withScatterers) {
            setup.scatterers = &mask;
            // Taken from the guide's looks in every mode, including those whose channel tests use
            // channelScattererLooks.
            setup.scattererPixelRatio =
                scattererTestFor(p.scattererLooks, p.scattererFalseAlarm).pixelRatio;
            for (const Matrix<unsigned char>& m : ownMasks) setup.ownScatterers.push_back(&m);
            setup.ownPixelRatio = ownPixelRatio;
        }

        // Drops whatever the caller left in result. The rows are those of the requested range, so
        // image row i is stored at i - rowBegin.
        result.assign(count, Matrix<double>{});
        for (Matrix<double>& r : result) r = allocated(resultRows, cols);

        const int threads = workers.size();
        const BandHeights heights =
            chooseBandHeights(p, cols, static_cast<int>(count), settings_, threads);
        const DirectionalWindows windows = buildDirectionalWindows(p);
        // Kernel entries per pixel, one for each pixel of the patch.
        const std::size_t items = static_cast<std::size_t>(p.patchSize) * p.patchSize;
        // One slot per thread, filled by that thread at its first band call and kept for later
        // chunks, so the aggregation loop does not allocate scratch again.
        std::vector<std::unique_ptr<JointBandScratch>> scratch(static_cast<std::size_t>(threads));
        std::atomic<bool> cancelled{false};
        std::atomic<std::int64_t> comparisons{0};
        std::atomic<int> bands{0};
        std::atomic<int> largestBand{0};

        // The bands of seed rows [rowBegin, rowEnd) into `output`.
        auto runBands = [&](int rowBegin, int rowEnd, const JointRowsOutput& output, bool advance) {
            BandClaims claims(rowBegin, rowEnd, threads, heights);
            workers.run([&](int t) {
                std::unique_ptr<JointBandScratch>& own = scratch[static_cast<std::size_t>(t)];
                if (!own)
                    own = std::make_unique<JointBandScratch>(*similarityGuide, windows,
                                                             settings_.simd);
                // Each thread claims bands until none are left. Stop and cancel are tested between
                // bands only, so a band once begun is completed, and the delay before stopping is
                // about one band.
                for (int r0, r1; !workers.stopRequested() && claims.claim(&r0, &r1);) {
                    if (settings_.cancel != nullptr &&
                        settings_.cancel->load(std::memory_order_relaxed)) {
                        cancelled.store(true, std::memory_order_relaxed);
                        break;
                    }
                    const std::size_t pixels = static_cast<std::size_t>(r1 - r0) * cols;
                    // These steps depend on each other: the records feed the kernels, and the
                    // kernels feed the region growing. The buffers are sized from the claimed
                    // band, whose height may vary.
                    own->records.resize(pixels);
                    own->structure.estimate(r0, r1, own->records.data());
                    own->kernels.resize(pixels * items);
                    formKernelRows(own->records.data(), static_cast<int>(pixels), p.patchHalf(),
                                   p.hSquared(), own->kernels.data(), settings_.simd);
                    comparisons +=
                        growJointRows(setup, r0, r1, own->kernels.data(), output, own->growth);
                    ++bands;
                    // Keeps the maximum without a lock. A failed exchange reloads seen, so a
                    // thread with 12 rows that finds 8 retries until it stores 12 or sees a value
                    // of at least 12.
                    int seen = largestBand.load();
                    while (seen < r1 - r0 && !largestBand.compare_exchange_weak(seen, r1 - r0)) {
                    }
                    // Called from several workers at once, so the sink has to accept concurrent
                    // calls.
                    if (advance) bar.advance(r1 - r0);
                }
            });
            return !cancelled.load();
        };

        bool complete = true;
        if (p.aggregate == 0) {
            JointRowsOutput output;
            for (Matrix<double>& r : result) output.out.push_back(&r);
            // Tells the output which image row the first result row stands for: with rowBegin 100,
            // seed row 105 belongs in result row 5.
            output.outFirstRow = rowBegin;
            complete = runBands(rowBegin, rowEnd, output, true);
        } else {
            // Chunk by chunk of result rows: the regions of every seed whose
            // window reaches the chunk, then each pixel's gather over them.
            const int half = p.windowHalf();
            const int chunk = aggregationChunkRows(p, rows, cols, static_cast<int>(count));
            std::vector<RegionRecords> records(count);
            JointRowsOutput output;
            output.records = &records;
            // Each chunk regrows the seeds it shares with its neighbour. With a half of 10 and
            // chunks of 50 from row 100, the first takes seeds 90 to 159 and the second starts at
            // 140, so rows 140 to 159 run twice and count twice in the stats.
            for (int c0 = rowBegin; complete && c0 < rowEnd; c0 += chunk) {
                const int c1 = std::min(rowEnd, c0 + chunk);
                // Clipped to the image, not to the requested range: seeds outside the range still
                // contribute to result pixels near its ends.
                const int s0 = std::max(0, c0 - half);
                const int s1 = std::min(rows, c1 + half);
                for (RegionRecords& r : records) r.reset(s0, s1 - s0, cols, half);
                // The bands do not advance the bar here, because the seed rows outnumber the
                // result rows; the chunk reports its own rows after the gather.
                complete = runBands(s0, s1, output, false);
                // Leaves before the gather, as the records of a cancelled chunk are incomplete.
                if (!complete) break;
                // Starts after all bands of the chunk have ended, since a pixel gathers from seeds
                // of several bands. The blocks count from 0 within the chunk, so c0 is added to
                // get image rows and rowBegin subtracted to get result rows.
                forEachRowBlock(workers, c1 - c0, [&](int r0, int r1) {
                    for (std::size_t c = 0; c < count; ++c)
                        for (int i = c0 + r0; i < c0 + r1; ++i) {
                            double* out = result[c].rowTable[i - rowBegin];
                            for (int j = 0; j < cols; ++j)
                                out[j] = missing(nodata, c, i, j)
                                             ? 0.0
                                             : records[c].aggregate(i, j, rows);
                        }
                });
                bar.advance(c1 - c0);
            }
        }
        // Filled for a cancelled run too, with the work done up to that point.
        stats_.threads = threads;
        stats_.bands = bands.load();
        stats_.bandRows = largestBand.load();
        stats_.comparisons = settings_.countWork ? comparisons.load() : 0;
        // The result matrices already have their full size but only part of their content, so a
        // caller must not use them after false.
        if (!complete) {
            bar.interrupt();
            return false;
        }
    } catch (...) {
        // Covers allocation failures and whatever else the steps above throw: the progress stage
        // is closed as interrupted before the caller sees the exception.
        bar.interrupt();
        throw;
    }
    bar.finish();
    return true;
}
