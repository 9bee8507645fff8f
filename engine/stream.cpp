// filterStream (include/despeckle/despeckle.h): the banded engine over strips
// of rows read from a source, each strip a full-width tile with its halo, so
// that only the strips and the engine's scratch are ever held.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "despeckle/despeckle.h"
#include "engine/run_settings.h"
#include "filter/floor.h"

namespace despeckle {

namespace {

// Passes the engine's row counts on to the caller's sink and nothing else:
// each strip's run begins and ends a stage of its own, and the caller is to
// see one stage over all rows.
class StripProgress final : public ProgressSink {
  public:
    explicit StripProgress(ProgressSink& outer) : outer_(outer) {}
    void beginStage(std::string_view, std::int64_t) override {}
    void advance(std::int64_t n) override { outer_.advance(n); }
    void finish() override {}
    void interrupt() override {}

  private:
    ProgressSink& outer_;
};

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

void addStats(EngineStats& all, const EngineStats& strip) {
    all.threads = std::max(all.threads, strip.threads);
    all.bandRows = std::max(all.bandRows, strip.bandRows);
    all.bands += strip.bands;
    all.comparisons += strip.comparisons;
    all.terms += strip.terms;
    all.shortestThreadSeconds += strip.shortestThreadSeconds;
    all.longestThreadSeconds += strip.longestThreadSeconds;
    all.threadCpuSeconds += strip.threadCpuSeconds;
}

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
    const std::int64_t halo = plan.halo;
    const std::int64_t inPerRow = std::int64_t{cols} * (sizeof(double) + (noData ? 1 : 0));
    const std::int64_t outPerRow = std::int64_t{cols} * sizeof(double);
    std::int64_t strip;
    if (options.stripRows > 0) {
        strip = options.stripRows;
    } else {
        const std::int64_t left = kStreamBudget - 2 * halo * inPerRow;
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
    const std::int64_t dataRows = std::min<std::int64_t>(rows, strip + 2 * halo);
    plan.stripBytes = dataRows * inPerRow + strip * outPerRow;
    return plan;
}

void filterStream(RowSource& source, RowSink& sink, const FilterParameters& parameters,
                  const RunOptions& options) {
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    if (options.mode != Mode::kBanded)
        throw Error("filterStream runs the banded engine only (Mode::kBanded)");
    const int rows = source.rows();
    const int cols = source.cols();
    const bool hasNoData = source.hasNoData();
    const StreamPlan plan = planStream(parameters, rows, cols, hasNoData, options);
    const int halo = plan.halo;
    const int stripRows = plan.stripRows;
    // The input strips are read at most this high in both passes.
    const int dataRowsMax = std::min(rows, stripRows + 2 * halo);

    Progress disabled;
    ProgressSink& bar = options.progress != nullptr ? *options.progress : disabled;
    StripProgress forward(bar);
    bool stageOpen = false;
    auto checkCancel = [&] {
        if (options.cancel != nullptr && options.cancel->load()) throw Cancelled();
    };
    try {
        Matrix<double> strip;
        Matrix<double> result;
        std::vector<unsigned char> flags;
        if (hasNoData) flags.resize(static_cast<std::size_t>(dataRowsMax) * cols);
        unsigned char* noData = hasNoData ? flags.data() : nullptr;

        // First pass: the floor, merged over the strips as over row blocks.
        double floor = 0.0;
        if (options.floor) {
            floor = *options.floor;
        } else {
            FloorScan scan;
            for (int r0 = 0; r0 < rows; r0 += dataRowsMax) {
                checkCancel();
                const int r1 = std::min(rows, r0 + dataRowsMax);
                strip.resize(r1 - r0, cols);  // the same shape keeps its buffer
                source.read(r0, r1, strip.data, noData);
                prepareStrip(strip, noData, r0, options.domain);
                scanFloorRows(strip, 0, strip.rows, &scan);
            }
            floor = scan.floor();
        }

        ParallelEngine engine(parameters, engineSettingsOf(options));
        // The team is made for the whole image, not for the first strip.
        engine.team(rows);
        EngineStats stats;

        // Second pass: strips of result rows [s0, s1) with their data rows
        // [d0, d1).
        bar.beginStage("Filtering", rows);
        stageOpen = true;
        const bool intensity = options.domain == Domain::kIntensity;
        for (int s0 = 0; s0 < rows; s0 += stripRows) {
            checkCancel();
            const int s1 = std::min(rows, s0 + stripRows);
            const int d0 = std::max(0, s0 - halo);
            const int d1 = std::min(rows, s1 + halo);
            strip.resize(d1 - d0, cols);
            source.read(d0, d1, strip.data, noData);
            prepareStrip(strip, noData, d0, options.domain);
            engine.raiseFloorTo(strip, floor);
            if (!engine.run(strip, s0 - d0, s1 - d0, result,
                            options.progress != nullptr ? &forward : nullptr))
                throw Cancelled();
            addStats(stats, engine.stats());
            const std::size_t pixels = static_cast<std::size_t>(s1 - s0) * cols;
            const unsigned char* resultFlags =
                hasNoData ? noData + static_cast<std::size_t>(s0 - d0) * cols : nullptr;
            if (intensity)
                for (std::size_t k = 0; k < pixels; ++k)
                    result.data[k] = result.data[k] * result.data[k];
            if (resultFlags != nullptr)
                for (std::size_t k = 0; k < pixels; ++k)
                    if (resultFlags[k] != 0) result.data[k] = options.noDataValue;
            sink.write(s0, s1, result.data, resultFlags);
        }
        bar.finish();
        stageOpen = false;
        if (options.stats != nullptr) *options.stats = stats;
    } catch (const std::bad_alloc&) {
        if (stageOpen) bar.interrupt();
        throw OutOfMemory("not enough memory to filter strips of " + std::to_string(stripRows) +
                          " rows of an image of " + std::to_string(rows) + " x " +
                          std::to_string(cols) + " pixels");
    } catch (...) {
        if (stageOpen) bar.interrupt();
        throw;
    }
}

}  // namespace despeckle
