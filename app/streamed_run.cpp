// The streamed run: the input read strip by strip (twice: the floor, then the
// filter), the result written as its rows are final, into -o's path or the
// run directory's "<base>_T1.bmp" (and "_T1.tif" with --float). Its standard
// output is that of the in-memory run.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/memory_budget.h"
#include "app/multiband_rows.h"
#include "app/run_record.h"
#include "app/run_strategy.h"
#include "imageio/bmp_rows.h"
#include "imageio/gdal_raster.h"
#include "imageio/result_export.h"
#include "imageio/row_sources.h"

namespace {

// An input's rows as the library reads them: a failure is its one line,
// thrown as the library's Error.
class LibraryRows final : public despeckle::RowSource {
  public:
    explicit LibraryRows(ImageRowSource& rows) : rows_(rows) {}
    int rows() const override { return rows_.rows(); }
    int cols() const override { return rows_.cols(); }
    bool hasNoData() const override { return rows_.hasNoData(); }
    void read(int r0, int r1, double* values, unsigned char* noData) override {
        std::string error;
        if (!rows_.read(r0, r1, values, noData, &error)) throw despeckle::Error(error);
    }

  private:
    ImageRowSource& rows_;
};

// The result's files as the library writes them, failing as LibraryRows does.
class LibraryResultRows final : public despeckle::RowSink {
  public:
    explicit LibraryResultRows(ResultRows& rows) : rows_(rows) {}
    void write(int r0, int r1, const double* values, const unsigned char* noData) override {
        std::string error;
        if (!rows_.write(r0, r1, values, noData, &error)) throw despeckle::Error(error);
    }

  private:
    ResultRows& rows_;
};

class StreamedRun final : public RunStrategy, public StackChannel {
  public:
    explicit StreamedRun(RunContext& context)
        : context_(context),
          bmpOut_(!context.toPath || outputExtension(context.options.output) == ".bmp"),
          threads_(context.options.threads),
          streamProgress_(*context.progress,
                          [this] { printRunLines(filterParameters_, context_.console); }) {}

    bool open() override;

    bool estimate(SpeckleEstimate* estimate) override;

    bool checkChosen() override {
        std::string error;
        if (fits(input_.rows->rows(), input_.rows->cols(), &error)) return true;
        context_.console.error(error);
        return false;
    }

    bool filter(const FilterParameters& parameters, EngineStats* stats, double* seconds) override;
    int write() override;

    std::pair<int, int> shape() const override {
        return {input_.rows->rows(), input_.rows->cols()};
    }
    const RasterGeoreference& georeference() const override { return input_.geo; }
    bool filterBand(const FilterParameters& parameters, EngineStats* stats, double* seconds,
                    MultiBandGeoTiffFile* file, int position) override;

    // Only a run that wrote its result has the lines.
    void printStats(const EngineStats& stats, double seconds, int status) const override {
        if (status != 0 || !context_.options.stats) return;
        ::printStats(&stats, seconds);
        printStreamStats(plan_);
    }

    const despeckle::StreamPlan* streamPlan() const override { return &plan_; }
    bool removesFailedRunDirectory() const override { return true; }

    StackChannel* stackChannel() override { return this; }
    despeckle::RowSource& channelRows() override {
        if (!channelSource_) channelSource_ = std::make_unique<LibraryRows>(*input_.rows);
        return *channelSource_;
    }
    despeckle::RowSink& resultSink(const FilterParameters& parameters, MultiBandGeoTiffFile* file,
                                   int position) override;
    bool closeResult(std::string* error) override { return sink_->closeGeoTiff(error); }
    bool commitResult(std::string* error) override { return sink_->commitGeoTiff(error); }

  private:
    bool fits(int rows, int cols, std::string* error) const;
    ImageSizeCheck sizeCheck() const {
        return
            [this](int rows, int cols, int, std::string* error) { return fits(rows, cols, error); };
    }

    RunContext& context_;
    const bool bmpOut_;  // a BMP is among the results
    const int threads_;
    // GDAL's block of a raster input, which the run holds throughout; known
    // once the shape has passed, when the check is asked again with it.
    double rasterBlock_ = 0.0;
    StreamInput input_;
    FilterParameters filterParameters_;
    StreamProgress streamProgress_;
    despeckle::RunOptions runOptions_;
    // The temporaries lie in the run directory: they go before the run
    // leaves it (after write(), or a failed filter()).
    std::unique_ptr<ResultRows> sink_;
    despeckle::StreamPlan plan_;
    // A joint run's source and sink of this channel.
    std::unique_ptr<LibraryRows> channelSource_;
    std::unique_ptr<despeckle::RowSink> channelSink_;
};

despeckle::RowSink& StreamedRun::resultSink(const FilterParameters& parameters,
                                            MultiBandGeoTiffFile* file, int position) {
    filterParameters_ = parameters;
    if (file != nullptr) {
        channelSink_ = std::make_unique<MultiBandRows>(
            *file, position, input_.isGdal ? &input_.gdal : nullptr, input_.geo.noData.has_value());
    } else {
        ResultRows::Targets targets;
        targets.geoTiff = context_.options.output;
        sink_ = std::make_unique<ResultRows>(targets, input_.rows->rows(), input_.rows->cols(),
                                             input_.geo, context_.geoTiff,
                                             input_.isGdal ? &input_.gdal : nullptr);
        channelSink_ = std::make_unique<LibraryResultRows>(*sink_);
    }
    return *channelSink_;
}

// The size and memory checks of a streamed run, for RunContext::chosen.
bool StreamedRun::fits(int rows, int cols, std::string* error) const {
    const RunParameters& chosen = context_.chosen;
    if (!chosen.paddedImageFits(std::min(rows, 1), cols)) {
        *error = "Error: " + chosen.fileName + " is too wide to filter!";
        return false;
    }
    if (bmpOut_ && !BmpRowWriter::fits(rows, cols)) {
        *error = "Error: " + chosen.fileName + " of " + std::to_string(cols) + " x " +
                 std::to_string(rows) +
                 " pixels is too large for a BMP result (a BMP file has less than 2 GiB)!";
        return false;
    }
    const double writer = resultWriterMemory(context_.options, rows, cols, true);
    // The other bands' readers of a several-band run hold their blocks too.
    const double otherReaders = (context_.readersOpen - 1) * rasterBlock_;
    return checkRunMemory(
        chosen.fileName,
        estimateStreamMemory(chosen, rows, cols, threads_, rasterBlock_, writer) + otherReaders,
        machineMemory(), error, rasterBlock_ + otherReaders, writer);
}

bool StreamedRun::open() {
    const OptionSettings& options = context_.options;
    ImageRequest request = imageRequestOf(context_);
    request.blockCheck = [this](int rows, int cols, double blockBytes, std::string* refusal) {
        rasterBlock_ = blockBytes;
        return fits(rows, cols, refusal);
    };
    std::string error;
    if (!openImageRows(request, sizeCheck(), context_.console.infoSink(), context_.shownName,
                       options.named && options.domain == InputDomain::kAmplitude, &input_,
                       &error)) {
        context_.console.error(error);
        return false;
    }
    input_.rows->progress = &streamProgress_;
    return true;
}

// --looks auto reads the input once more, strip by strip, for the estimate;
// not counted as the run's reading: the progress begins with the filter's
// first pass.
bool StreamedRun::estimate(SpeckleEstimate* estimate) {
    LibraryRows source(*input_.rows);
    SpeckleStatistics statistics(source.cols(), context_.options.domain == InputDomain::kAmplitude);
    const int strip = SpeckleStatistics::kStripRows;
    std::vector<double> values(static_cast<std::size_t>(strip) * source.cols());
    std::vector<unsigned char> noData(values.size());
    input_.rows->progress = nullptr;
    if (!runLibrary(
            [&] {
                for (int r0 = 0; r0 < source.rows(); r0 += strip) {
                    const int r1 = std::min(source.rows(), r0 + strip);
                    source.read(r0, r1, values.data(),
                                source.hasNoData() ? noData.data() : nullptr);
                    statistics.addRows(values.data(), r1 - r0,
                                       source.hasNoData() ? noData.data() : nullptr);
                    if (context_.estimateRows)
                        context_.estimateRows->addRows(source.rows(), source.cols(),
                                                       input_.geo.noData.has_value(), values.data(),
                                                       r1 - r0);
                }
            },
            context_.shownName, context_.console))
        return false;
    input_.rows->progress = &streamProgress_;
    *estimate = statistics.estimate();
    return true;
}

bool StreamedRun::filter(const FilterParameters& parameters, EngineStats* stats, double* seconds) {
    const OptionSettings& options = context_.options;
    filterParameters_ = parameters;
    runOptions_ = libraryOptions(options, threads_, &streamProgress_, stats);
    // The writers mask nodata pixels by their flags; the range line counts
    // them with the values the filter gave them, as the in-memory run does.
    runOptions_.markNoData = false;
    ResultRows::Targets targets;
    if (context_.toPath) {
        (bmpOut_ ? targets.bmp : targets.geoTiff) = options.output;
    } else {
        targets.bmp = context_.input.baseName + "_T1.bmp";
        if (options.floatOutput) targets.geoTiff = context_.input.baseName + "_T1.tif";
    }
    sink_ =
        std::make_unique<ResultRows>(targets, input_.rows->rows(), input_.rows->cols(), input_.geo,
                                     context_.geoTiff, input_.isGdal ? &input_.gdal : nullptr);
    LibraryRows source(*input_.rows);
    LibraryResultRows sink(*sink_);
    const auto start = std::chrono::steady_clock::now();
    streamProgress_.beginReading(input_.rows->rows());
    if (!runLibrary([&] { despeckle::filterStream(source, sink, filterParameters_, runOptions_); },
                    context_.shownName, context_.console)) {
        streamProgress_.interrupt();
        sink_.reset();
        return false;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}

// One band of a several-band GeoTIFF: the rows go into the file as they
// come, one band after the other, so that the memory is that of one band.
bool StreamedRun::filterBand(const FilterParameters& parameters, EngineStats* stats,
                             double* seconds, MultiBandGeoTiffFile* file, int position) {
    filterParameters_ = parameters;
    runOptions_ = libraryOptions(context_.options, threads_, &streamProgress_, stats);
    runOptions_.markNoData = false;
    LibraryRows source(*input_.rows);
    MultiBandRows sink(*file, position, input_.isGdal ? &input_.gdal : nullptr,
                       input_.geo.noData.has_value());
    const auto start = std::chrono::steady_clock::now();
    streamProgress_.beginReading(input_.rows->rows());
    if (!runLibrary([&] { despeckle::filterStream(source, sink, filterParameters_, runOptions_); },
                    context_.shownName, context_.console)) {
        streamProgress_.interrupt();
        return false;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    plan_ = despeckle::planStream(filterParameters_, input_.rows->rows(), input_.rows->cols(),
                                  input_.rows->hasNoData(), runOptions_);
    return true;
}

int StreamedRun::write() {
    Progress* progress = context_.progress;
    progress->beginStage("Writing", 1);
    std::string error;
    if (!sink_->finish(context_.console.infoSink(), bmpOut_, &error)) {
        progress->interrupt();
        context_.console.error(error);
        sink_.reset();
        return 1;
    }
    progress->advance(1);
    progress->finish();
    sink_.reset();
    plan_ = despeckle::planStream(filterParameters_, input_.rows->rows(), input_.rows->cols(),
                                  input_.rows->hasNoData(), runOptions_);
    return 0;
}

}  // namespace

std::unique_ptr<RunStrategy> makeStreamedRun(RunContext& context) {
    return std::make_unique<StreamedRun>(context);
}
