// despeckle: the run driver.
//
// One invocation filters one image, in a fixed order: check the command line,
// load channel 0, check its size against the padding, create and enter the
// run directory, set up the engine, run the three stages, export the result,
// go back to the starting directory. Every failure prints one line and ends
// the run with status 1; all but a failing export stop before anything is
// written. An allocation failure prints "\n Memory allocation Error ! " on
// standard error and ends with -1. Channel 0 comes from a BMP, a text matrix
// or, with --gdal, any raster GDAL reads; --float adds a float GeoTIFF to the
// BMP. The progress bar goes to standard error only; standard output carries
// exactly the run's lines, with or without it.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/progress.h"
#include "app/run_paths.h"
#include "app/speckle_filter.h"
#include "imageio/bmp_reader.h"
#include "imageio/gdal_raster.h"
#include "imageio/text_reader.h"
#include "matrix/matrix.h"

namespace {

void printLine(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::printf("%s\n", line.c_str());
}

// What a --gdal input brings besides its pixels.
struct RasterExtras {
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
};

// Fills `channels` from the input; false after printing the one error line.
bool loadInput(const RunParameters& parameters, const OptionSettings& options,
               Matrix<double> (&channels)[3], RasterExtras* extras, Progress* progress) {
    std::string error;
    if (options.gdal) {
        if (!readGdalRaster(parameters.fileName, options.band, channels[0], &extras->noData,
                            &extras->geo, progress, &error)) {
            printLine(error);
            return false;
        }
    } else if (parameters.bmpInput) {
        std::FILE* file = std::fopen(parameters.fileName.c_str(), "rb");
        if (file == nullptr) {
            const int reason = errno;
            std::printf("Error: file can not open! (%s: %s)\n", parameters.fileName.c_str(),
                        std::strerror(reason));
            return false;
        }
        readBmp(channels, file, parameters.fileName, &error);  // closes the file
        if (!error.empty()) {
            printLine(error);
            return false;
        }
    } else if (!readTextMatrix(parameters.fileName, channels[0], &error)) {
        printLine(error);
        return false;
    }
    if (channels[0].rows <= 0 || channels[0].cols <= 0) {
        printLine("Error for matrix!");
        return false;
    }
    return true;
}

// Sets the engine's parameters and copies channel 0 into its image, printing
// the two values lines on the way.
void setUpEngine(const RunParameters& parameters, const Matrix<double>& channel,
                 SpeckleFilter* engine) {
    engine->enl = parameters.enl;
    engine->similarityPower = 2.0f * parameters.enl;
    engine->patchSize = parameters.patchSize;
    engine->windowSize = parameters.windowSize;
    std::printf("R is %f.\n", engine->R);
    engine->gradientRadius = 1;
    engine->kernelRadius = parameters.kernelRadius;
    engine->rows = channel.rows;
    engine->cols = channel.cols;
    engine->image.resize(engine->rows, engine->cols);
    for (int i = 0; i < engine->rows; ++i)
        for (int j = 0; j < engine->cols; ++j)
            engine->image.rowTable[i][j] = channel.rowTable[i][j];
    engine->raiseFloor();
    engine->hSquared = parameters.h * parameters.h;
    engine->threshold = parameters.threshold;
    std::printf("\n The threshold is %f.\n", static_cast<double>(engine->threshold));
}

// The reference stages report as one unit each: they are whole-image calls.
void runStages(SpeckleFilter* engine, Progress* progress) {
    const int windowHalf = engine->windowSize / 2;
    const int patchHalf = engine->patchSize / 2;
    std::printf("Stage: parameter estimation.\n");
    progress->beginStage("Structure estimation", 1);
    engine->estimateStructure();
    progress->finish();
    std::printf("Stage: Kernel forming.\n");
    progress->beginStage("Kernel forming", 1);
    engine->formKernels(patchHalf, engine->patchSize);
    progress->finish();
    std::printf("Stage: Region Growing for ML.\n");
    progress->beginStage("Region growing", 1);
    engine->growRegions(windowHalf, patchHalf);
    progress->finish();
}

// Writes the float GeoTIFF (with --float) and the BMP. The GeoTIFF is written
// completely under its temporary name first and takes its name only after the
// BMP has taken its own, so a failure while writing either leaves both earlier
// results as they were. Only a rename of the GeoTIFF that fails after that
// (its name is checked for a directory beforehand) leaves the new BMP beside
// the earlier GeoTIFF. Returns the run's status.
int exportResults(SpeckleFilter& engine, const std::string& baseName, bool floatOutput,
                  const RasterGeoreference& geo, Progress* progress) {
    FloatGeoTiffFile floatFile;
    std::string error;
    if (floatOutput && !writeFloatResult(floatFile, baseName + "_T1.tif", engine.result,
                                         engine.noData, geo, progress, &error)) {
        printLine(error);
        return 1;
    }
    if (engine.exportResult(baseName) != 0) return 1;
    if (floatOutput && !floatFile.commit(&error)) {
        printLine(error);
        return 1;
    }
    return 0;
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
    Progress progress(progressWanted(options.progress) ? STDERR_FILENO : -1);

    Matrix<double> channels[3];
    RasterExtras extras;
    if (!loadInput(parameters, options, channels, &extras, &progress)) return 1;
    // The stages pad the image; the padded copy must stay addressable by
    // 32-bit indices, which is checked before anything is allocated for it.
    if (!parameters.paddedImageFits(channels[0].rows, channels[0].cols)) {
        std::printf(
            "Error: %s is too large to filter: padded by %d pixels on every side it would "
            "exceed %d pixels!\n",
            parameters.fileName.c_str(), parameters.largestMargin(), INT32_MAX);
        return 1;
    }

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
    // The engine lives from here until after the return to the starting
    // directory.
    SpeckleFilter engine;
    setUpEngine(parameters, channels[0], &engine);
    engine.noData = std::move(extras.noData);
    runStages(&engine, &progress);
    const int status =
        exportResults(engine, input.baseName, options.floatOutput, extras.geo, &progress);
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
