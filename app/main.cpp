// despeckle: the command line's entry point.
//
// One invocation filters one image, in a fixed order (app/run.cpp): check the
// command line, check the outputs, load channel 0 (its size is checked
// against the padding and the machine's memory before the reader allocates
// for it) or open it for reading in strips, create and enter the run
// directory, run the three stages, write the result, go back to the starting
// directory. Every failure prints one line and ends the run with status 1;
// all but a failing export stop before anything is written. An allocation
// failure prints "\n Memory allocation Error ! " on standard error and ends
// with -1. Channel 0 comes from a BMP, a text matrix or any raster GDAL
// reads (the command line decides which: InputKind); --float adds a float
// GeoTIFF to the BMP. The progress bar goes to standard error only; standard
// output carries exactly the run's lines, with or without it. The stages run
// on the parallel engine unless --reference asks for the straightforward
// ones.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console.h"
#include "app/run.h"
#include "base/signal_cleanup.h"
#include "imageio/result_export.h"

namespace {

int run(const std::vector<std::string>& args) {
    const CommandLine commandLine = parseCommandLine(args);
    Console console;
    console.errorsToStderr = commandLine.errorsToStderr || errorsToStderr(args);
    switch (commandLine.action) {
        case CommandLine::Action::kFail:
            console.error(commandLine.error);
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
    return runFilter(commandLine.parameters, commandLine.options, console);
}

}  // namespace

int main(int argc, char** argv) {
    // An interrupted run removes its temporary files (and a run directory it
    // made) and ends with 128 + the signal.
    signal_cleanup::install();
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        // Matrices, per-pixel arrays and the stages' working data report
        // exhaustion by throwing; by now the unwinding has removed every
        // temporary file of the run.
        printAllocationFailure();
        return -1;
    }
}
