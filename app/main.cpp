// despeckle: the run driver.
//
// One invocation filters one image, in a fixed order: check the command line,
// load channel 0 (its size is checked against the padding and the machine's
// memory before the reader allocates for it), create and enter the run
// directory, set up the engine, run the three stages, export the result,
// go back to the starting directory. Every failure prints one line and ends
// the run with status 1; all but a failing export stop before anything is
// written. An allocation failure prints "\n Memory allocation Error ! " on
// standard error and ends with -1.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console_line.h"
#include "app/memory_budget.h"
#include "app/run_paths.h"
#include "app/speckle_filter.h"
#include "imageio/bmp_reader.h"
#include "imageio/input_file.h"
#include "imageio/text_reader.h"
#include "matrix/matrix.h"

namespace {

// Prints one message line; text that the user gave stays on that line.
void printLine(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::printf("%s\n", consoleLine(line).c_str());
}

// Refuses, before the reader allocates anything for it, an image that the
// run could not filter: one whose padded copy would outgrow 32-bit indices,
// or that would need more memory than the machine has.
ImageSizeCheck runSizeCheck(const RunParameters& parameters) {
    return [&parameters](int rows, int cols, int channels, std::string* error) {
        if (!parameters.paddedImageFits(rows, cols)) {
            *error = "Error: " + parameters.fileName + " is too large to filter: padded by " +
                     std::to_string(parameters.largestMargin()) +
                     " pixels on every side it would exceed " + std::to_string(INT32_MAX) +
                     " pixels!";
            return false;
        }
        return checkRunMemory(parameters.fileName,
                              estimateRunMemory(parameters, rows, cols, channels), machineMemory(),
                              error);
    };
}

// Fills `channels` from the input; false after printing the one error line.
bool loadInput(const RunParameters& parameters, Matrix<double> (&channels)[3]) {
    std::string error;
    const ImageSizeCheck sizeCheck = runSizeCheck(parameters);
    if (parameters.bmpInput) {
        const InputFile input = openInputFile(parameters.fileName);
        if (input.notRegular) {
            printLine("Error: " + parameters.fileName + " is not a regular file!");
            return false;
        }
        if (input.file == nullptr) {
            printLine("Error: file can not open! (" + parameters.fileName + ": " +
                      std::strerror(input.error) + ")");
            return false;
        }
        // readBmp closes the file.
        readBmp(channels, input.file, parameters.fileName, &error, sizeCheck);
        if (!error.empty()) {
            printLine(error);
            return false;
        }
    } else if (!readTextMatrix(parameters.fileName, channels[0], &error, sizeCheck)) {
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

void runStages(SpeckleFilter* engine) {
    const int windowHalf = engine->windowSize / 2;
    const int patchHalf = engine->patchSize / 2;
    std::printf("Stage: parameter estimation.\n");
    engine->estimateStructure();
    std::printf("Stage: Kernel forming.\n");
    engine->formKernels(patchHalf, engine->patchSize);
    std::printf("Stage: Region Growing for ML.\n");
    engine->growRegions(windowHalf, patchHalf);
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

    Matrix<double> channels[3];
    if (!loadInput(parameters, channels)) return 1;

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
    runStages(&engine);
    const int status = engine.exportResult(input.baseName) == 0 ? 0 : 1;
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
