/*
 * Translates the command line's settings into the forms that the image readers and the filter
 * library take, and prints the lines that come before filtering. Both translations only copy
 * values and pointers: nothing is opened, read or checked here.
 */
#include "app/run_strategy.h"

#include <cstdio>

#include "filter/structure_estimation.h"

ImageRequest imageRequestOf(const RunContext& context) {
    ImageRequest request;
    request.path = context.parameters.fileName;
    switch (context.parameters.inputKind) {
        case InputKind::kText:
            request.kind = ImageKind::kTextMatrix;
            break;
        case InputKind::kBmp:
            request.kind = ImageKind::kBmp;
            break;
        case InputKind::kGdal:
            request.kind = ImageKind::kGdalRaster;
            break;
    }
    // Taken from the context and not from the options: it begins as the options' band, but the
    // context's value is the one this run reads.
    request.band = context.band;
    request.allowNetwork = context.options.allowNetwork;
    request.noData = context.options.noData;
    // The run directory goes beside the input unless the result has a path.
    request.runDirectoryBeside = !context.toPath;
    return request;
}

despeckle::RunOptions libraryOptions(const OptionSettings& options, int threads,
                                     ProgressSink* progress, EngineStats* stats) {
    despeckle::RunOptions runOptions;
    runOptions.mode = options.reference ? despeckle::Mode::kReference : despeckle::Mode::kBanded;
    runOptions.domain = options.domain == InputDomain::kIntensity ? despeckle::Domain::kIntensity
                                                                  : despeckle::Domain::kAmplitude;
    runOptions.threads = threads;
    runOptions.countWork = options.stats;
    // Both pointers are passed on without taking ownership, so their targets must outlive the
    // library call that uses these options.
    runOptions.progress = progress;
    runOptions.stats = stats;
    return runOptions;
}

void printRunLines(const FilterParameters& parameters, const Console& console) {
    if (!console.showInfo) return;
    // R was a radius of the original design that no stage reads; the line stays.
    std::printf("R is %f.\n", 0.0);
    std::printf("\n The threshold is %f.\n", static_cast<double>(parameters.threshold));
    std::printf("Stage: parameter estimation.\n");
    // The report's lines belong between the first banner and the next, and get their line ends
    // here.
    for (const std::string& line : structureStageLines(parameters))
        std::printf("%s\n", line.c_str());
    std::printf("Stage: Kernel forming.\n");
    std::printf("Stage: Region Growing for ML.\n");
}
