// The run of the filter, one for every input and result: the outputs
// checked, the input read or opened (app/run_strategy.h: whole, or in
// strips), --looks auto's estimate and preset row, the run directory
// entered, the image filtered, the result written, the directory left, and
// the --json object printed.
#include "app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_record.h"
#include "app/run_strategy.h"
#include "app/run_warnings.h"
#include "base/progress.h"
#include "base/safe_output_file.h"
#include "imageio/gdal_raster.h"
#include "imageio/geotiff_layout.h"

namespace {

// Refuses, before anything is read, an output path that cannot take the
// result: a directory, or one whose folder does not exist or is not writable.
bool checkOutputPath(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "Error: the output " + path + " is a directory!";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "Error: the output folder " + folder + " of " + path + " does not exist!";
        return false;
    }
    if (access(folder.c_str(), W_OK) != 0) {
        *error = "Error: the output folder " + folder + " of " + path + " is not writable (" +
                 std::strerror(errno) + ")!";
        return false;
    }
    const std::string blocked = SafeOutputFile::blockedInStickyFolder(path);
    if (!blocked.empty()) {
        *error = "Error: the output " + path + " can not be replaced: " + blocked +
                 " belongs to another user in the sticky folder " + folder + "!";
        return false;
    }
    return true;
}

// The speckle as the options give it: the looks of --looks L (0 until
// --looks auto has estimated them) and the correlation of
// --speckle-correlation.
SpeckleModel givenSpeckle(const OptionSettings& options) {
    SpeckleModel model;
    model.looks = options.looks;
    model.correlation = options.speckleCorrelation;
    model.correlationGiven = options.speckleCorrelationGiven;
    return model;
}

// --looks auto: takes the image's estimate into `model` (the correlation
// too unless given) and the preset row of the estimated looks into
// `parameters`, as --looks with that number would. False after the error
// line when the estimate cannot stand for the image's speckle (too few
// homogeneous areas, looks or a correlation no speckle has).
bool adoptEstimate(const SpeckleEstimate& e, const OptionSettings& options,
                   const std::string& shownName, SpeckleModel* model, RunParameters* parameters,
                   const Console& console) {
    if (const std::string refusal = estimateRefusal(e); !refusal.empty()) {
        console.error("Error: " + shownName + " " + refusal + ": give --looks L!");
        return false;
    }
    // Read as --looks reads its number (single precision), so that the row is
    // the one --looks with the estimate picks.
    model->looks = static_cast<double>(static_cast<float>(e.looks));
    model->looksEstimated = true;
    model->estimate = e;
    if (!model->correlationGiven) {
        model->correlation = std::max(0.0, e.lag1());
        model->correlationEstimated = true;
    }
    std::string error;
    if (!applyPreset(*model, options, parameters, &error)) {
        console.error(error);
        return false;
    }
    return true;
}

// Whether the run streams: the named form's BMP and GDAL inputs into any
// result, and the classic form's GDAL runs. What stays in memory: text
// matrices (their reader needs every value anyway), the classic form's BMP
// input (its reader's lines and errors are pinned as they are) and the
// whole-image oracle (--reference).
bool streams(const RunParameters& parameters, const OptionSettings& options) {
    if (options.reference) return false;
    switch (parameters.inputKind) {
        case InputKind::kGdal:
            return true;
        case InputKind::kBmp:
            return options.named;
        case InputKind::kText:
            return false;
    }
    return false;
}

// The checks and settings of the results before anything is read: -o's
// path, the GeoTIFF's layout and record, GDAL's library and the creation
// options. False after the one error line.
bool prepareOutputs(RunContext* context) {
    const OptionSettings& options = context->options;
    const Console& console = context->console;
    const bool geoTiffOut =
        options.floatOutput || (context->toPath && outputExtension(options.output) != ".bmp");
    std::string error;
    if (context->toPath) {
        // An earlier result's side files (overviews, mask, statistics) go
        // as the new result takes its place.
        SafeOutputFile::setCompanionSuffixes(rasterCompanionSuffixes());
        if (!checkOutputPath(options.output, &error)) {
            console.error(error);
            return false;
        }
    }
    // The classic form's GeoTIFF keeps its historical layout; the named
    // form's is tiled, compressed and records how it was made.
    if (options.named) {
        context->geoTiff.product = true;
        context->geoTiff.creationOptions = options.creationOptions;
        context->geoTiff.processingMetadata = processingMetadata(
            options, context->parameters.filterParameters(), givenSpeckle(options));
    }
    // GDAL is loaded only by the runs that use it, and before anything is
    // read, so that a broken installation does not surface after the work.
    if ((context->parameters.inputKind == InputKind::kGdal || geoTiffOut) &&
        !loadGdalSupport(&error)) {
        console.error(error);
        return false;
    }
    // A creation option GDAL refuses fails now, not after the filtering.
    if (geoTiffOut && options.named) {
        const std::string target =
            context->toPath ? options.output : context->input.baseName + "_T1.tif";
        if (!checkGeoTiffOptions(target, context->geoTiff, &error)) {
            console.error(error);
            return false;
        }
    }
    return true;
}

// The named form's one reading of the speckle before the filter: --looks
// auto's estimate, which picks the preset row (and its memory is checked
// again) before anything is written, and the warnings (app/run_warnings.h)
// of --looks L or auto. False after the error line.
bool readSpeckle(RunStrategy& strategy, RunContext* context, RunWarnings* warnings,
                 SpeckleModel* speckle) {
    const OptionSettings& options = context->options;
    if (!options.looksAuto && !warnings->wanted()) return true;
    SpeckleEstimate estimate;
    if (!strategy.estimate(&estimate)) return false;
    verboseLine(options, speckleLine(estimate));
    warnings->check(estimate);
    if (!options.looksAuto) return true;
    if (!adoptEstimate(estimate, options, context->shownName, speckle, &context->chosen,
                       context->console) ||
        !strategy.checkChosen())
        return false;
    if (options.named)
        context->geoTiff.processingMetadata =
            processingMetadata(options, context->chosen.filterParameters(), *speckle);
    return true;
}

// The --json object of a run that wrote its result; false after its error line.
bool printJson(const RunContext& context, const RunStrategy& strategy, const SpeckleModel& speckle,
               const FilterParameters& parameters, double seconds,
               const std::vector<std::string>& warnings) {
    const OptionSettings& options = context.options;
    const InputPath& input = context.input;
    const std::string where =
        input.directory + "/" + input.baseName + "_TANOVEX/" + input.baseName + "_T1";
    return printRunJson(
        context.shownName, context.toPath ? options.output : where + ".bmp",
        !context.toPath && options.floatOutput ? where + ".tif" : "",
        context.parameters.inputKind == InputKind::kGdal ? std::to_string(options.band) : "null",
        speckle, parameters, options.domain, options.noData, seconds, strategy.streamPlan(),
        warnings);
}

}  // namespace

int runFilter(const RunParameters& parameters, const OptionSettings& options, Console& console) {
    // The named form's --verbose lines are its own (app/run_warnings.h), not
    // the classic form's run lines.
    console.showInfo = !options.named && !options.quiet;
    console.namedForm = options.named;
    RunContext context(parameters, options, console);
    // The input as the user named it (a text matrix's reader name lacks its
    // ".bin").
    context.shownName = options.named ? options.inputName : parameters.fileName;
    context.toPath = options.named && options.outputGiven;
    context.input = splitInputPath(parameters.fileName);
    if (!prepareOutputs(&context)) return 1;
    Progress progress(progressWanted(options.progress) ? STDERR_FILENO : -1);
    context.progress = &progress;

    const std::unique_ptr<RunStrategy> strategy =
        streams(parameters, options) ? makeStreamedRun(context) : makeWholeImageRun(context);
    RunWarnings warnings(options, context.shownName, parameters.inputKind == InputKind::kGdal);
    context.estimateRows = warnings.rows();
    if (!strategy->open()) return 1;
    SpeckleModel speckle = givenSpeckle(options);
    if (options.named && !readSpeckle(*strategy, &context, &warnings, &speckle)) return 1;

    std::optional<RunDirectory> directory;
    std::string error;
    if (!context.toPath) {
        directory.emplace(context.input);
        if (!directory->enter(&error)) {
            console.error(error);
            return 1;
        }
    }
    const FilterParameters filterParameters = context.chosen.filterParameters();
    verboseLine(options,
                settingLine(filterParameters, options, parameters.inputKind == InputKind::kGdal));
    EngineStats stats;
    double seconds = 0.0;
    const bool filtered = strategy->filter(filterParameters, &stats, &seconds);
    const int status = filtered ? strategy->write() : 1;
    if (filtered) strategy->printStats(stats, seconds, status);
    if (status == 0 && strategy->streamPlan() != nullptr)
        verboseLine(options, stripsLine(*strategy->streamPlan()));
    if (directory &&
        !directory->leave(status != 0 && strategy->removesFailedRunDirectory(), &error)) {
        console.error(error);
        return 1;
    }
    if (status != 0) return status;
    if (options.json &&
        !printJson(context, *strategy, speckle, filterParameters, seconds, warnings.lines()))
        return 1;
    return 0;
}
