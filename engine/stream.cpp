// filterStream (include/despeckle/despeckle.h): the banded engine over strips
// of rows read from a source, each strip a full-width tile with its halo, so
// that only the strips and the engine's scratch are ever held.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/signal_cleanup.h"
#include "despeckle/despeckle.h"
#include "engine/api_support.h"
#include "engine/run_settings.h"
#include "filter/floor.h"

namespace despeckle {

namespace {

// The strip's values as filter() makes its working copy: nodata pixels 0,
// intensities their roots (a negative one refused with its place in the
// whole image).
void prepareStrip(Matrix<double>& strip, const unsigned char* noData, int firstRow, Domain domain) {
    const std::size_t pixels = static_cast<std::size_t>(strip.rows) * strip.cols;
    if (noData != nullptr)
        for (std::size_t k = 0; k < pixels; ++k)
            if (noData[k] != 0) strip.data[k] = 0.0;
    if (domain != Domain::kIntensity) return;
    for (std::size_t k = 0; k < pixels; ++k) {
        const double x = strip.data[k];
        if (x < 0.0)
            throw NegativeIntensity(
                firstRow + static_cast<int>(k / static_cast<std::size_t>(strip.cols)),
                static_cast<int>(k % static_cast<std::size_t>(strip.cols)), x);
        strip.data[k] = std::sqrt(x);
    }
}

// One job at a time on a thread of its own, kept for the whole call (a new
// thread per strip would get a fresh heap arena each time and leave the
// buffers it freed in the old ones): the strip's reading and the last
// strip's writing, while the caller's thread runs the engine. wait() hands
// on what the job threw. The destructor waits too, so that a run that
// unwinds never frees a buffer the job still uses.
class Background {
  public:
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return !job_; });
            stop_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    void start(std::function<void()> job) {
        wait();
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
        }
        ready_.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !job_; });
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

  private:
    void serve() {
        signal_cleanup::blockInThisThread();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stop_ || job_; });
            if (!job_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                job_();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            job_ = nullptr;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable done_;
    std::function<void()> job_;
    std::exception_ptr failure_;
    bool stop_ = false;
    std::thread thread_;
};

// An input strip: image rows [d0, d1) as the engine reads them (prepared
// and, in the second pass, raised to the floor), with their nodata flags.
struct InputStrip {
    Matrix<double> values;
    std::vector<unsigned char> flags;
    int d0 = 0;
    int d1 = 0;
};

}  // namespace

StreamPlan planStream(const FilterParameters& parameters, int rows, int cols, bool noData,
                      const RunOptions& options) {
    if (rows < 1 || cols < 1)
        throw Error("the image must have at least one row and one column (it has " +
                    std::to_string(rows) + " x " + std::to_string(cols) + ")");
    if (options.threads < 0 || options.bandRows < 0)
        throw Error("threads and bandRows must not be negative");
    if (options.stripRows < 0)
        throw Error("stripRows must not be negative (it is " + std::to_string(options.stripRows) +
                    ")");
    StreamPlan plan;
    plan.halo = tileHalo(parameters);
    plan.buffers = options.overlapIo ? 2 : 1;
    const std::int64_t halo = plan.halo;
    const std::int64_t inPerRow = std::int64_t{cols} * (sizeof(double) + (noData ? 1 : 0));
    const std::int64_t outPerRow = std::int64_t{cols} * sizeof(double);
    std::int64_t strip;
    if (options.stripRows > 0) {
        strip = options.stripRows;
    } else {
        const std::int64_t left = kStreamBudget / plan.buffers - 2 * halo * inPerRow;
        strip = std::max<std::int64_t>(left / (inPerRow + outPerRow), 0);
        const std::int64_t threads = resolveThreadCount(options.threads);
        strip = std::max<std::int64_t>({strip, threads * kSmallestBand, 1});
    }
    strip = std::min<std::int64_t>(strip, rows);
    // The engine pads a strip with its data as an image of its own: the
    // padded strip must have fewer than 2^31 pixels, as filter() demands of
    // a whole image.
    const std::int64_t margin = parameters.largestPadding();
    const std::int64_t paddedCols = cols + 2 * margin;
    const std::int64_t dataRowsFit = INT32_MAX / paddedCols - 2 * margin;
    if (dataRowsFit < std::min<std::int64_t>(rows, 1 + 2 * halo))
        throw Error("the image of " + std::to_string(rows) + " x " + std::to_string(cols) +
                    " pixels is too wide to filter: a strip of one row with its halo of " +
                    std::to_string(halo) + " rows, padded by " + std::to_string(margin) +
                    " pixels on every side, would exceed " + std::to_string(INT32_MAX) + " pixels");
    if (rows > dataRowsFit) strip = std::min(strip, dataRowsFit - 2 * halo);
    plan.stripRows = static_cast<int>(strip);
    plan.dataRows = static_cast<int>(std::min<std::int64_t>(rows, strip + 2 * halo));
    plan.stripBytes = plan.buffers * (plan.dataRows * inPerRow + strip * outPerRow);
    return plan;
}

namespace {

// The two passes of a stream over its strips: the input strips and result
// strips (two of each with RunOptions::overlapIo) and the job that reads and
// writes them beside the engine.
class StripPasses {
  public:
    StripPasses(RowSource& source, RowSink& sink, const RunOptions& options, const StreamPlan& plan)
        : source_(source),
          sink_(sink),
          options_(options),
          rows_(source.rows()),
          cols_(source.cols()),
          hasNoData_(source.hasNoData()),
          halo_(plan.halo),
          stripRows_(plan.stripRows),
          dataRowsMax_(plan.dataRows),
          overlap_(plan.buffers == 2) {}

    // First pass: the floor, merged over the strips as over row blocks, the
    // next strip read while the last one is scanned.
    double scanFloor();
    // Second pass: every strip filtered by `engine` over `floor`, its result
    // handed to the sink; the engine's work summed into `*stats`.
    void filterStrips(ParallelEngine& engine, double floor, ProgressSink* progress,
                      EngineStats* stats);

  private:
    void checkCancel() const {
        if (options_.cancel != nullptr && options_.cancel->load()) throw Cancelled();
    }
    void readStrip(InputStrip& in, int d0, int d1, const double* floor);
    void writeStrip(Matrix<double>& out, const InputStrip& in, int s0, int s1);
    // Result rows [s0, s1) of strip k, and the data rows [d0, d1) it reads.
    std::pair<int, int> resultRows(int k) const {
        return {k * stripRows_, std::min(rows_, (k + 1) * stripRows_)};
    }
    std::pair<int, int> dataRows(int k) const {
        const auto [s0, s1] = resultRows(k);
        return {std::max(0, s0 - halo_), std::min(rows_, s1 + halo_)};
    }

    RowSource& source_;
    RowSink& sink_;
    const RunOptions& options_;
    const int rows_;
    const int cols_;
    const bool hasNoData_;
    const int halo_;
    const int stripRows_;
    const int dataRowsMax_;
    const bool overlap_;
    // The second pass's floor, which the background job reads.
    double floor_ = 0.0;
    // Declared before the background job, so that the job is waited for
    // before any buffer it may use goes.
    InputStrip inputs_[2];
    Matrix<double> results_[2];
    Background io_;
};

// Reads rows [d0, d1) into `in`, ready for the engine (the floor raised when
// it is known).
void StripPasses::readStrip(InputStrip& in, int d0, int d1, const double* floor) {
    in.d0 = d0;
    in.d1 = d1;
    in.values.resize(d1 - d0, cols_);  // the same shape keeps its buffer
    unsigned char* flags = nullptr;
    if (hasNoData_) {
        in.flags.resize(static_cast<std::size_t>(dataRowsMax_) * cols_);
        flags = in.flags.data();
    }
    source_.read(d0, d1, in.values.data, flags);
    prepareStrip(in.values, flags, d0, options_.domain);
    if (floor != nullptr) raiseRowsToFloor(in.values, *floor, 0, in.values.rows);
}

// Result rows [s0, s1) in `out`, with the flags of the strip `in` they were
// filtered from, in the caller's values, to the sink.
void StripPasses::writeStrip(Matrix<double>& out, const InputStrip& in, int s0, int s1) {
    const std::size_t pixels = static_cast<std::size_t>(s1 - s0) * cols_;
    const unsigned char* resultFlags =
        hasNoData_ ? in.flags.data() + static_cast<std::size_t>(s0 - in.d0) * cols_ : nullptr;
    if (options_.domain == Domain::kIntensity)
        for (std::size_t k = 0; k < pixels; ++k) out.data[k] = out.data[k] * out.data[k];
    if (resultFlags != nullptr && options_.markNoData)
        for (std::size_t k = 0; k < pixels; ++k)
            if (resultFlags[k] != 0) out.data[k] = options_.noDataValue;
    sink_.write(s0, s1, out.data, resultFlags);
}

double StripPasses::scanFloor() {
    FloorScan scan;
    const int count = (rows_ + dataRowsMax_ - 1) / dataRowsMax_;
    auto bounds = [&](int k) {
        return std::pair<int, int>(k * dataRowsMax_, std::min(rows_, (k + 1) * dataRowsMax_));
    };
    readStrip(inputs_[0], 0, bounds(0).second, nullptr);
    for (int k = 0; k < count; ++k) {
        checkCancel();
        InputStrip& current = inputs_[overlap_ ? k % 2 : 0];
        if (overlap_ && k + 1 < count) {
            const auto [r0, r1] = bounds(k + 1);
            InputStrip& next = inputs_[(k + 1) % 2];
            io_.start([this, &next, r0 = r0, r1 = r1] { readStrip(next, r0, r1, nullptr); });
        }
        scanFloorRows(current.values, 0, current.values.rows, &scan);
        if (k + 1 < count) {
            if (overlap_) {
                io_.wait();
            } else {
                const auto [r0, r1] = bounds(k + 1);
                readStrip(current, r0, r1, nullptr);
            }
        }
    }
    return scan.floor();
}

// Strips k of result rows [s0, s1) with their data rows [d0, d1). While
// strip k is filtered, the background job writes the result of strip k - 1
// and then reads strip k + 1 into the input buffer that strip k - 1 is done
// with.
void StripPasses::filterStrips(ParallelEngine& engine, double floor, ProgressSink* progress,
                               EngineStats* stats) {
    floor_ = floor;
    const int count = (rows_ + stripRows_ - 1) / stripRows_;
    {
        const auto [d0, d1] = dataRows(0);
        readStrip(inputs_[0], d0, d1, &floor_);
    }
    for (int k = 0; k < count; ++k) {
        checkCancel();
        const int slot = overlap_ ? k % 2 : 0;
        const int other = overlap_ ? (k + 1) % 2 : 0;
        InputStrip& in = inputs_[slot];
        Matrix<double>& out = results_[slot];
        const auto [s0, s1] = resultRows(k);
        if (overlap_ && (k > 0 || k + 1 < count)) {
            io_.start([this, k, other, count] {
                if (k > 0) {
                    const auto [w0, w1] = resultRows(k - 1);
                    writeStrip(results_[other], inputs_[other], w0, w1);
                }
                if (k + 1 < count) {
                    const auto [d0, d1] = dataRows(k + 1);
                    readStrip(inputs_[other], d0, d1, &floor_);
                }
            });
        }
        if (!engine.run(in.values, s0 - in.d0, s1 - in.d0, out, progress)) throw Cancelled();
        stats->add(engine.stats());
        if (overlap_) {
            io_.wait();
        } else {
            writeStrip(out, in, s0, s1);
            if (k + 1 < count) {
                const auto [d0, d1] = dataRows(k + 1);
                readStrip(in, d0, d1, &floor_);
            }
        }
    }
    if (overlap_) {
        const int last = (count - 1) % 2;
        const auto [s0, s1] = resultRows(count - 1);
        writeStrip(results_[last], inputs_[last], s0, s1);
    }
}

}  // namespace

void filterStream(RowSource& source, RowSink& sink, const FilterParameters& parameters,
                  const RunOptions& options) {
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    if (options.mode != Mode::kBanded)
        throw Error("filterStream runs the banded engine only (Mode::kBanded)");
    const int rows = source.rows();
    const int cols = source.cols();
    const StreamPlan plan = planStream(parameters, rows, cols, source.hasNoData(), options);

    Progress disabled;
    ProgressSink& bar = options.progress != nullptr ? *options.progress : disabled;
    detail::StripProgress forward(bar);
    bool stageOpen = false;
    try {
        StripPasses passes(source, sink, options, plan);
        const double floor = options.floor ? *options.floor : passes.scanFloor();
        ParallelEngine engine(parameters, [&] {
            EngineSettings settings = engineSettingsOf(options);
            settings.scratchBudget = kStreamScratchBudget;
            return settings;
        }());
        // The team is made for the whole image, not for the first strip.
        engine.team(rows);
        EngineStats stats;
        bar.beginStage("Filtering", rows);
        stageOpen = true;
        passes.filterStrips(engine, floor, options.progress != nullptr ? &forward : nullptr,
                            &stats);
        bar.finish();
        stageOpen = false;
        if (options.stats != nullptr) *options.stats = stats;
    } catch (const std::bad_alloc&) {
        if (stageOpen) bar.interrupt();
        throw OutOfMemory("not enough memory to filter strips of " +
                          std::to_string(plan.stripRows) + " rows of an image of " +
                          std::to_string(rows) + " x " + std::to_string(cols) + " pixels");
    } catch (...) {
        if (stageOpen) bar.interrupt();
        throw;
    }
}

}  // namespace despeckle
