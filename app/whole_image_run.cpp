// The in-memory run: channel 0 read whole (its size checked against the
// padding and the machine's memory before the reader allocates for it),
// filtered by the library in memory, and exported at once: the 8-bit BMP
// (with --float a float GeoTIFF beside it) in the run directory, or the one
// file -o names.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/memory_budget.h"
#include "app/run_record.h"
#include "app/run_strategy.h"
#include "base/console_line.h"
#include "engine/thread_team.h"
#include "imageio/read_image.h"
#include "imageio/result_export.h"
#include "imageio/row_sources.h"
#include "matrix/matrix.h"

namespace {

// Refuses, before the reader allocates anything for it, an image that the
// run could not filter: one whose padded copy would outgrow 32-bit indices,
// or that would need more memory than the machine has on the stages the run
// takes. When the banded run needs too much on the threads asked for but
// fits on fewer, `*threads` becomes the most that fit and a note says so.
// `readerBytes` is what the reader holds beside the image while loading, as
// far as it is known when the check is asked.
ImageSizeCheck runSizeCheck(const RunParameters& parameters, const OptionSettings& options,
                            int* threads, const double& readerBytes, int bandsHeld) {
    return [&parameters, &options, threads, &readerBytes, bandsHeld](
               int rows, int cols, int channels, std::string* error) {
        if (!parameters.paddedImageFits(rows, cols)) {
            *error = "Error: " + parameters.fileName + " is too large to filter: padded by " +
                     std::to_string(parameters.largestMargin()) +
                     " pixels on every side it would exceed " + std::to_string(INT32_MAX) +
                     " pixels!";
            return false;
        }
        const double machine = machineMemory();
        const StagePath path{options.reference, *threads};
        const double writer = resultWriterMemory(options, rows, cols, false);
        // The other bands of a several-band run are held beside this one.
        const double otherBands = heldBandsMemory(bandsHeld - 1, rows, cols);
        const double need =
            estimateRunMemory(parameters, rows, cols, channels, path, readerBytes, writer) +
            otherBands;
        if (checkRunMemory(parameters.fileName, need, machine, error, readerBytes, writer))
            return true;
        if (options.reference) return false;
        const int asked = std::min(resolveThreadCount(*threads), std::max(1, rows));
        for (int fewer = asked - 1; fewer >= 1; --fewer) {
            std::string ignored;
            if (checkRunMemory(parameters.fileName,
                               estimateRunMemory(parameters, rows, cols, channels,
                                                 StagePath{false, fewer}, readerBytes, writer) +
                                   otherBands,
                               machine, &ignored)) {
                std::fprintf(stderr,
                             "Note: filtering %s on %d threads instead of %d: more would need "
                             "more memory than this machine has.\n",
                             consoleLine(parameters.fileName).c_str(), fewer, asked);
                *threads = fewer;
                error->clear();
                return true;
            }
        }
        return false;
    };
}

// The grey levels of the BMP, computed on `team`, to the bit as on one
// thread; prints the range line first.
Matrix<int> greyLevelsOn(ThreadTeam& team, const Matrix<double>& result,
                         const std::vector<unsigned char>& noData, const Console& console) {
    const ValueRange range = valueRangeOn(team, result);
    if (console.showInfo) printResultRange(range.min, range.max);
    Matrix<int> grey;
    grey.resize(result.rows, result.cols);
    forEachRowBlock(team, result.rows, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const double* in = result.rowTable[r];
            int* out = grey.rowTable[r];
            for (int c = 0; c < result.cols; ++c) out[c] = greyLevel(in[c]);
        }
        // Pixels without input data are black.
        maskNoData(grey, noData, r0, r1);
    });
    return grey;
}

// Writes the float GeoTIFF (with --float) and the BMP. The GeoTIFF is written
// completely under its temporary name first and takes its name only after the
// BMP has taken its own, so a failure while writing either leaves both earlier
// results as they were. Only a rename of the GeoTIFF that fails after that
// (its name is checked for a directory beforehand) leaves the new BMP beside
// the earlier GeoTIFF. The range and the grey levels of the BMP are computed
// on `threads` threads (one for a reference run), to the bit as on one; the
// result has at least one pixel.
// Returns the run's status.
int exportResults(const Matrix<double>& result, const std::vector<unsigned char>& noData,
                  const std::string& baseName, bool floatOutput, const RasterGeoreference& geo,
                  const GeoTiffOptions& geoTiff, int threads, Progress* progress,
                  const Console& console) {
    FloatGeoTiffFile floatFile;
    std::string error;
    if (floatOutput && !writeFloatResult(floatFile, baseName + "_T1.tif", result, noData, geo,
                                         progress, &error, geoTiff)) {
        console.error(error);
        return 1;
    }
    ThreadTeam team(std::max(1, std::min(threads, result.rows)));
    Matrix<int> grey = greyLevelsOn(team, result, noData, console);
    if (writeGreyResult(grey, baseName, console.infoSink(), console.errorSink()) != 0) return 1;
    if (floatOutput && !floatFile.commit(&error)) {
        console.error(error);
        return 1;
    }
    return 0;
}

// Writes the result exactly at `path` (-o): a float32 GeoTIFF for .tif and
// .tiff, the 8-bit BMP for .bmp. Returns the run's status.
int exportTo(const std::string& path, const Matrix<double>& result,
             const std::vector<unsigned char>& noData, const RasterGeoreference& geo,
             const GeoTiffOptions& geoTiff, int threads, Progress* progress,
             const Console& console) {
    std::string error;
    if (outputExtension(path) == ".bmp") {
        ThreadTeam team(std::max(1, std::min(threads, result.rows)));
        const Matrix<int> grey = greyLevelsOn(team, result, noData, console);
        if (!writeGreyBmpAt(grey, path, console.infoSink(), &error)) {
            console.error(error);
            return 1;
        }
        return 0;
    }
    FloatGeoTiffFile file;
    if (!writeFloatResult(file, path, result, noData, geo, progress, &error, geoTiff) ||
        !file.commit(&error)) {
        console.error(error);
        return 1;
    }
    return 0;
}

// Channel 0 of the input, as the library filters it.
class WholeImageRun final : public RunStrategy {
  public:
    explicit WholeImageRun(RunContext& context)
        : context_(context), threads_(context.options.threads) {}

    bool open() override { return load() && refuseNegative(); }

    bool estimate(SpeckleEstimate* estimate) override {
        despeckle::RunOptions estimateOptions;
        estimateOptions.domain = context_.options.domain == InputDomain::kIntensity
                                     ? despeckle::Domain::kIntensity
                                     : despeckle::Domain::kAmplitude;
        estimateOptions.noData = noData_.empty() ? nullptr : noData_.data();
        *estimate = despeckle::estimateSpeckle(
            despeckle::ImageView::of(image_.data, image_.rows, image_.cols), estimateOptions);
        if (context_.estimateRows)
            context_.estimateRows->addRows(image_.rows, image_.cols, geo_.noData.has_value(),
                                           image_.data, image_.rows);
        return true;
    }

    bool checkChosen() override {
        std::string error;
        const double readerGone = 0.0;  // the image is in memory, the reader closed
        if (runSizeCheck(context_.chosen, context_.options, &threads_, readerGone,
                         context_.bandsHeld)(image_.rows, image_.cols, 1, &error))
            return true;
        context_.console.error(error);
        return false;
    }

    bool filter(const FilterParameters& parameters, EngineStats* stats, double* seconds) override {
        printRunLines(parameters, context_.console);
        const despeckle::RunOptions runOptions =
            libraryOptions(context_.options, threads_, context_.progress, stats);
        const auto start = std::chrono::steady_clock::now();
        if (!runLibrary(
                [&] { result_ = despeckle::filter(std::move(image_), parameters, runOptions); },
                context_.shownName, context_.console))
            return false;
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return true;
    }

    int write() override {
        const OptionSettings& options = context_.options;
        const int threads = options.reference ? 1 : resolveThreadCount(threads_);
        if (context_.toPath)
            return exportTo(options.output, result_, noData_, geo_, context_.geoTiff, threads,
                            context_.progress, context_.console);
        return exportResults(result_, noData_, context_.input.baseName, options.floatOutput, geo_,
                             context_.geoTiff, threads, context_.progress, context_.console);
    }

    std::pair<int, int> shape() const override { return {image_.rows, image_.cols}; }
    const RasterGeoreference& georeference() const override { return geo_; }

    // Several bands: the result stays here until every band has one; the
    // run writes them all at once (writeMultiBandResult).
    bool filterBand(const FilterParameters& parameters, EngineStats* stats, double* seconds,
                    MultiBandGeoTiffFile*, int) override {
        return filter(parameters, stats, seconds);
    }

    ResultPixels pixels() const override { return {&result_, &noData_}; }

    // The line comes whatever the export's status.
    void printStats(const EngineStats& stats, double seconds, int) const override {
        if (context_.options.stats)
            ::printStats(context_.options.reference ? nullptr : &stats, seconds);
    }

    bool removesFailedRunDirectory() const override { return false; }

  private:
    bool load();
    bool refuseNegative() const;

    RunContext& context_;
    // The threads the run takes: those asked for, or fewer when the memory
    // check finds that only fewer fit.
    int threads_;
    Matrix<double> image_;
    std::vector<unsigned char> noData_;  // one flag per pixel, or empty
    RasterGeoreference geo_;
    Matrix<double> result_;
};

// Fills the image from the input; false after printing the one error line.
bool WholeImageRun::load() {
    const RunParameters& parameters = context_.parameters;
    const OptionSettings& options = context_.options;
    ImageRequest request = imageRequestOf(context_);
    // A raster's block, which GDAL decodes whole, is weighed once the shape
    // has passed: the same check again, with the block counted.
    double rasterBlock = 0.0;
    const ImageSizeCheck sizeCheck =
        runSizeCheck(parameters, options, &threads_, rasterBlock, context_.bandsHeld);
    request.blockCheck = [&](int rows, int cols, double blockBytes, std::string* error) {
        rasterBlock = blockBytes;
        return sizeCheck(rows, cols, 1, error);
    };
    // The readers' own lines (the BMP reader's positions) are printed as they
    // are reported, before any error line.
    InputImage image;
    const ImageReadResult read =
        readImage(request, &image, sizeCheck, context_.progress, context_.console.infoSink());
    if (!read.ok()) {
        context_.console.error(read.error);
        return false;
    }
    // Only channel 0 feeds the filter.
    image_ = std::move(image.channel);
    noData_ = std::move(image.noData);
    geo_ = std::move(image.geo);
    // GDAL's reader has applied --nodata itself; BMP and text inputs are
    // masked here, as the streamed run's BmpRows masks them.
    if (options.noData && request.kind != ImageKind::kGdalRaster) {
        noData_.assign(static_cast<std::size_t>(image_.size()), 0);
        flagGivenNoData(*options.noData, image_.data, noData_.data(),
                        static_cast<std::size_t>(image_.size()));
        geo_.noData = options.noData;
    }
    return true;
}

// Amplitudes are never negative: in the named form a negative value means
// data in decibels (or some other transform), which filtered as it is would
// come out as nonsense, so it is refused (the classic form raises such
// values to the floor, as it always has). Intensities are checked here too,
// before the run directory exists, so that a refused input leaves nothing
// behind (the library would refuse it too). False after the error line.
bool WholeImageRun::refuseNegative() const {
    const OptionSettings& options = context_.options;
    const bool intensity = options.domain == InputDomain::kIntensity;
    if (!intensity && !options.named) return true;
    for (std::int64_t k = 0; k < image_.size(); ++k) {
        if (image_.data[k] >= 0.0) continue;
        if (intensity) {
            const despeckle::NegativeIntensity negative(static_cast<int>(k / image_.cols),
                                                        static_cast<int>(k % image_.cols),
                                                        image_.data[k]);
            context_.console.error(
                negativeIntensityLine(context_.shownName, negative.what(), options.named));
        } else {
            context_.console.error(negativeAmplitudeLine(context_.shownName, image_.data[k],
                                                         k / image_.cols, k % image_.cols));
        }
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<RunStrategy> makeWholeImageRun(RunContext& context) {
    return std::make_unique<WholeImageRun>(context);
}
