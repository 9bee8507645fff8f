// despeckle: the run driver.
//
// One invocation filters one image, in a fixed order: check the command line,
// load channel 0 (its size is checked against the padding and the machine's
// memory before the reader allocates for it), create and enter the run
// directory, set up the engine, run the three stages, export the result,
// go back to the starting directory. Every failure prints one line and ends
// the run with status 1; all but a failing export stop before anything is
// written. An allocation failure prints "\n Memory allocation Error ! " on
// standard error and ends with -1. Channel 0 comes from a BMP, a text matrix
// or, with --gdal, any raster GDAL reads; --float adds a float GeoTIFF to the
// BMP. The progress bar goes to standard error only; standard output carries
// exactly the run's lines, with or without it. The stages run on the parallel
// engine unless --reference asks for the straightforward ones.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "base/console_line.h"
#include "app/memory_budget.h"
#include "despeckle/despeckle.h"
#include "engine/parallel_engine.h"
#include "engine/thread_team.h"
#include "filter/structure_estimation.h"
#include "base/progress.h"
#include "app/run_paths.h"
#include "imageio/gdal_raster.h"
#include "imageio/read_image.h"
#include "imageio/result_export.h"
#include "matrix/matrix.h"

namespace {

// Prints one message line; text that the user gave stays on that line.
void printLine(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::printf("%s\n", consoleLine(line).c_str());
}

// Refuses, before the reader allocates anything for it, an image that the
// run could not filter: one whose padded copy would outgrow 32-bit indices,
// or that would need more memory than the machine has on the stages the run
// takes.
ImageSizeCheck runSizeCheck(const RunParameters& parameters, const OptionSettings& options) {
    const StagePath path{options.reference, options.threads};
    return [&parameters, path](int rows, int cols, int channels, std::string* error) {
        if (!parameters.paddedImageFits(rows, cols)) {
            *error = "Error: " + parameters.fileName + " is too large to filter: padded by " +
                     std::to_string(parameters.largestMargin()) +
                     " pixels on every side it would exceed " + std::to_string(INT32_MAX) +
                     " pixels!";
            return false;
        }
        return checkRunMemory(parameters.fileName,
                              estimateRunMemory(parameters, rows, cols, channels, path),
                              machineMemory(), error);
    };
}

// What a --gdal input brings besides its pixels.
struct RasterExtras {
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
};

// Fills `channels` from the input; false after printing the one error line.
bool loadInput(const RunParameters& parameters, const OptionSettings& options,
               Matrix<double> (&channels)[3], RasterExtras* extras, Progress* progress) {
    ImageRequest request;
    request.path = parameters.fileName;
    request.kind = options.gdal            ? ImageKind::kGdalRaster
                   : parameters.bmpInput ? ImageKind::kBmp
                                         : ImageKind::kTextMatrix;
    request.band = options.band;
    // The readers' own lines (the BMP reader's positions) are printed as they
    // are reported, before any error line.
    const ReaderLineSink printReaderLine = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
    };
    InputImage image;
    const ImageReadResult read =
        readImage(request, &image, runSizeCheck(parameters, options), progress, printReaderLine);
    if (!read.ok()) {
        printLine(read.error);
        return false;
    }
    // Only channel 0 feeds the filter.
    channels[0] = std::move(image.channel);
    channels[1] = Matrix<double>();
    channels[2] = Matrix<double>();
    extras->noData = std::move(image.noData);
    extras->geo = std::move(image.geo);
    return true;
}

// Prints the lines of a run before its filtering, in their historical
// order: the two values lines, then the banners of the three stages with the
// structure stage's report.
void printRunLines(const FilterParameters& parameters) {
    // R was a radius of the original design that no stage reads; the line stays.
    std::printf("R is %f.\n", 0.0);
    std::printf("\n The threshold is %f.\n", static_cast<double>(parameters.threshold));
    std::printf("Stage: parameter estimation.\n");
    for (const std::string& line : structureStageLines(parameters))
        std::printf("%s\n", line.c_str());
    std::printf("Stage: Kernel forming.\n");
    std::printf("Stage: Region Growing for ML.\n");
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
                  int threads, Progress* progress) {
    FloatGeoTiffFile floatFile;
    std::string error;
    if (floatOutput &&
        !writeFloatResult(floatFile, baseName + "_T1.tif", result, noData, geo, progress, &error)) {
        printLine(error);
        return 1;
    }
    ThreadTeam team(std::max(1, std::min(threads, result.rows)));
    const ValueRange range = valueRangeOn(team, result);
    printResultRange(range.min, range.max);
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
    const int written = writeGreyResult(grey, baseName);
    if (written != 0) return 1;
    if (floatOutput && !floatFile.commit(&error)) {
        printLine(error);
        return 1;
    }
    return 0;
}

// The --stats line, on standard error so that standard output stays that of
// every run: the work of the filter, its time (floor and stages) and the
// peak resident memory of the process so far.
void printStats(const EngineStats* engineStats, double seconds) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long long peakKiB = usage.ru_maxrss;
    if (engineStats == nullptr) {
        std::fprintf(stderr, "despeckle stats: reference seconds=%.3f peak_rss_kib=%lld\n", seconds,
                     peakKiB);
        return;
    }
    const EngineStats& s = *engineStats;
    std::fprintf(stderr,
                 "despeckle stats: threads=%d band_rows=%d bands=%d comparisons=%lld "
                 "terms=%lld seconds=%.3f thread_seconds=%.3f..%.3f cpu_seconds=%.3f "
                 "peak_rss_kib=%lld\n",
                 s.threads, s.bandRows, s.bands, static_cast<long long>(s.comparisons),
                 static_cast<long long>(s.terms), seconds, s.shortestThreadSeconds,
                 s.longestThreadSeconds, s.threadCpuSeconds, peakKiB);
}

int run(const std::vector<std::string>& args) {
    const CommandLine commandLine = parseCommandLine(args);
    switch (commandLine.action) {
        case CommandLine::Action::kFail:
            printLine(commandLine.error);
            return 1;
        case CommandLine::Action::kShowHelp:
            std::fputs(helpText().c_str(), stdout);
            return 0;
        case CommandLine::Action::kShowVersion:
            std::printf("despeckle %s\n", DESPECKLE_VERSION);
            return 0;
        case CommandLine::Action::kRun:
            break;
    }
    const RunParameters& parameters = commandLine.parameters;
    const OptionSettings& options = commandLine.options;
    // GDAL is loaded only by the runs that use it, and before anything is
    // read, so that a broken installation does not surface after the work.
    if (options.gdal || options.floatOutput) {
        std::string error;
        if (!loadGdalSupport(&error)) {
            printLine(error);
            return 1;
        }
    }
    Progress progress(progressWanted(options.progress) ? STDERR_FILENO : -1);

    Matrix<double> channels[3];
    RasterExtras extras;
    if (!loadInput(parameters, options, channels, &extras, &progress)) return 1;

    const InputPath input = splitInputPath(parameters.fileName);
    const StartingDirectory start;
    if (!start.recorded()) {
        printLine("Error: can not record the working directory!");
        return 1;
    }
    if (!enterRunDirectory(input)) {
        printLine("Error: can not create the run directory " + runDirectoryPath(input) + "!");
        return 1;
    }
    const FilterParameters filterParameters = parameters.filterParameters();
    printRunLines(filterParameters);
    despeckle::RunOptions runOptions;
    runOptions.mode = options.reference ? despeckle::Mode::kReference : despeckle::Mode::kBanded;
    runOptions.threads = options.threads;
    runOptions.countWork = options.stats;
    runOptions.progress = &progress;
    EngineStats stats;
    runOptions.stats = &stats;
    const auto filterStart = std::chrono::steady_clock::now();
    Matrix<double> result;
    try {
        result = despeckle::filter(std::move(channels[0]), filterParameters, runOptions);
    } catch (const despeckle::OutOfMemory&) {
        // Reported as every other allocation failure of a run.
        reportAllocationFailure();
    } catch (const despeckle::Error& e) {
        // The parameters and the image's size were checked before it was
        // read, so this is not expected; it is still one line, not a crash.
        printLine(std::string("Error: ") + e.what() + "!");
        return 1;
    }
    const std::chrono::duration<double> filterTime = std::chrono::steady_clock::now() - filterStart;
    const int exportThreads = options.reference ? 1 : resolveThreadCount(options.threads);
    const int status = exportResults(result, extras.noData, input.baseName, options.floatOutput,
                                     extras.geo, exportThreads, &progress);
    if (options.stats) printStats(options.reference ? nullptr : &stats, filterTime.count());
    if (!start.restore()) {
        printLine("Error: can not return to the starting directory!");
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        // Per-pixel arrays and the stages' working data report exhaustion by
        // throwing; it ends the run the same way as a failed matrix buffer.
        reportAllocationFailure();
    }
}
