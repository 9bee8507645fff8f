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

#include "app/joint_run.h"
#include "app/run_record.h"
#include "app/run_steps.h"
#include "app/run_strategy.h"
#include "app/run_warnings.h"
#include "base/progress.h"
#include "base/safe_output_file.h"
#include "imageio/band_selection.h"
#include "imageio/gdal_raster.h"
#include "imageio/geotiff_layout.h"
#include "imageio/multiband_geotiff.h"
#include "imageio/output_type.h"

namespace run_steps {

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
    context->geoTiff.pixelType = options.outputType;
    if (geoTiffOut && options.outputType != OutputPixelType::kFloat32) {
        if (const std::string problem = outputTypeNoDataProblem(options.outputType, options.noData);
            !problem.empty()) {
            console.error("Error: " + problem + "!");
            return false;
        }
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

// The --json members of --ot (only when given, so that other runs' objects
// stay as they were).
std::string outputTypeJson(const OptionSettings& options) {
    return options.outputTypeGiven
               ? std::string(", \"output_type\": \"") + outputTypeName(options.outputType) + "\""
               : std::string();
}

// A band's own nodata value (the input's, or --nodata's) that the result's
// pixel type can not hold: refused once the band is open, before anything
// is filtered or written. False after the error line.
bool nodataFitsType(const RunContext& context, const RasterGeoreference& geo) {
    if (context.options.outputType == OutputPixelType::kFloat32) return true;
    const std::string problem = outputTypeNoDataProblem(context.options.outputType, geo.noData);
    if (problem.empty()) return true;
    context.console.error("Error: " + context.shownName + ": " + problem + "!");
    return false;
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
        warnings, outputTypeJson(options));
}

// The bands a named-form run on a GDAL raster reads, from its band options:
// empty for a run of one band (RunContext::band then names it). False
// after the error line.
bool selectBands(const RunContext& context, BandSelection* selection, std::vector<int>* bands) {
    const OptionSettings& options = context.options;
    std::string error;
    if (!parseBandOptions(options.bandOptions, selection, &error)) {
        context.console.error(error);
        return false;
    }
    if (!selection->all && selection->bands.size() <= 1) return true;
    // Only the raster knows how many bands it has: it is opened for that
    // alone, with the access rules of the run's own reading.
    GdalReadAccess access;
    access.allowNetwork = options.allowNetwork;
    access.runDirectoryBeside = !context.toPath;
    GdalRowReader probe;
    RasterGeoreference geo;
    if (!probe.open(context.parameters.fileName, 1, &geo, &error, {}, access) ||
        !resolveBands(*selection, geo.bandCount, context.shownName, bands, &error)) {
        context.console.error(error);
        return false;
    }
    error = bands->size() > 1 ? severalBandsOutputError(options) : std::string();
    if (!error.empty()) {
        context.console.error(error);
        return false;
    }
    return true;
}

// The processing record of several bands: the items every band shares go
// on the dataset, the others (the looks, the estimate, the parameters of
// each band's own preset row) on each band, after DESPECKLE_BAND, the
// input band it comes from.
void splitRecord(const std::vector<std::vector<std::string>>& perBand,
                 const std::vector<int>& bands, std::vector<std::string>* dataset,
                 std::vector<ResultBand>* result) {
    for (const std::string& item : perBand[0]) {
        bool shared = true;
        for (const auto& items : perBand)
            shared = shared && std::find(items.begin(), items.end(), item) != items.end();
        if (shared) dataset->push_back(item);
    }
    for (std::size_t k = 0; k < bands.size(); ++k) {
        std::vector<std::string>& own = (*result)[k].processingMetadata;
        own.push_back("DESPECKLE_BAND=" + std::to_string(bands[k]));
        for (const std::string& item : perBand[k])
            if (std::find(dataset->begin(), dataset->end(), item) == dataset->end())
                own.push_back(item);
    }
}

// A run of several bands into one GeoTIFF (-o): every band opened (and,
// in memory, read) first, so that every check comes before anything is
// written; then each band estimated (--looks auto) and filtered on its own,
// one after the other; the in-memory run writes them all at the end, the
// streamed one writes each band's rows as they come. The run's status.
int runBands(RunContext& base, const std::vector<int>& bands) {
    const OptionSettings& options = base.options;
    const Console& console = base.console;
    const std::size_t n = bands.size();
    std::vector<std::unique_ptr<RunContext>> contexts;
    std::vector<std::unique_ptr<RunStrategy>> strategies;
    std::vector<SpeckleModel> speckles(n, givenSpeckle(options));
    const bool streamed = streams(base.parameters, options);
    // Each band's warnings are of its own estimate pass.
    std::vector<std::unique_ptr<RunWarnings>> warnings;
    for (std::size_t k = 0; k < n; ++k) {
        contexts.push_back(std::make_unique<RunContext>(base));
        RunContext& context = *contexts.back();
        warnings.push_back(std::make_unique<RunWarnings>(options, base.shownName, true));
        context.estimateRows = warnings.back()->rows();
        context.band = bands[k];
        context.bandsHeld = streamed ? 1 : static_cast<int>(n);
        context.readersOpen = streamed ? static_cast<int>(n) : 1;
        strategies.push_back(streamed ? makeStreamedRun(context) : makeWholeImageRun(context));
        if (!strategies.back()->open() ||
            !nodataFitsType(context, strategies.back()->georeference()))
            return 1;
    }
    std::vector<std::vector<std::string>> records;
    for (std::size_t k = 0; k < n; ++k) {
        if (!readSpeckle(*strategies[k], contexts[k].get(), warnings[k].get(), &speckles[k]))
            return 1;
        records.push_back(
            processingMetadata(options, contexts[k]->chosen.filterParameters(), speckles[k]));
    }
    std::vector<ResultBand> resultBands(n);
    for (std::size_t k = 0; k < n; ++k) resultBands[k].source = strategies[k]->georeference();
    GeoTiffOptions geoTiff = base.geoTiff;
    geoTiff.processingMetadata.clear();
    splitRecord(records, bands, &geoTiff.processingMetadata, &resultBands);

    MultiBandGeoTiffFile file;
    std::string error;
    EngineStats stats;
    double seconds = 0.0;
    std::vector<FilterParameters> used(n);
    if (streamed) {
        const auto [height, width] = strategies[0]->shape();
        if (!file.create(options.output, height, width, resultBands, &error, geoTiff)) {
            console.error(error);
            return 1;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        used[k] = contexts[k]->chosen.filterParameters();
        double bandSeconds = 0.0;
        if (!strategies[k]->filterBand(used[k], &stats, &bandSeconds, &file,
                                       static_cast<int>(k) + 1))
            return 1;
        seconds += bandSeconds;
    }
    if (!streamed) {
        std::vector<ResultPixels> pixels;
        for (const auto& strategy : strategies) pixels.push_back(strategy->pixels());
        if (!writeMultiBandResult(file, options.output, resultBands, pixels, base.progress, &error,
                                  geoTiff)) {
            console.error(error);
            return 1;
        }
    } else {
        // As a single band's streamed run ends: its last stage is the
        // file's close (the blocks GDAL still holds).
        base.progress->beginStage("Writing", 1);
        if (!file.close(&error)) {
            base.progress->interrupt();
            console.error(error);
            return 1;
        }
        base.progress->advance(1);
        base.progress->finish();
    }
    if (!file.commit(&error)) {
        console.error(error);
        return 1;
    }
    strategies[n - 1]->printStats(stats, seconds, 0);
    if (!options.json) return 0;
    std::vector<std::string> warningLines;
    for (const auto& bandWarnings : warnings)
        for (const std::string& line : bandWarnings->lines()) warningLines.push_back(line);
    std::string list = "[";
    std::string members = ", \"bands\": [";
    for (std::size_t k = 0; k < n; ++k) {
        list += (k ? ", " : "") + std::to_string(bands[k]);
        members += (k ? ", " : "") + bandJson(bands[k], speckles[k], used[k]);
    }
    members += "]" + outputTypeJson(options);
    return printRunJson(base.shownName, options.output, "", list + "]", speckles[0], used[0],
                        options.domain, options.noData, seconds, strategies[n - 1]->streamPlan(),
                        warningLines, members)
               ? 0
               : 1;
}

}  // namespace run_steps

using namespace run_steps;

int runFilter(const RunParameters& parameters, const OptionSettings& options, Console& console) {
    // The named form's --verbose lines are its own (app/run_warnings.h), not
    // the classic form's run lines.
    console.showInfo = !options.named && !options.quiet;
    console.namedForm = options.named;
    if (options.joint) return runJoint(parameters, options, console);
    RunContext context(parameters, options, console);
    // The input as the user named it (a text matrix's reader name lacks its
    // ".bin").
    context.shownName = options.named ? options.inputName : parameters.fileName;
    context.toPath = options.named && options.outputGiven;
    context.input = splitInputPath(parameters.fileName);
    if (!prepareOutputs(&context)) return 1;
    Progress progress(progressWanted(options.progress) ? STDERR_FILENO : -1);
    context.progress = &progress;

    // The named form's band options on a GDAL raster: several bands go
    // their own way, one band takes the run of one band.
    BandSelection selection;
    selection.defaulted = true;
    if (options.named && parameters.inputKind == InputKind::kGdal) {
        std::vector<int> bands;
        if (!selectBands(context, &selection, &bands)) return 1;
        if (bands.size() > 1) return runBands(context, bands);
        if (bands.size() == 1) context.band = bands[0];
    }
    const std::unique_ptr<RunStrategy> strategy =
        streams(parameters, options) ? makeStreamedRun(context) : makeWholeImageRun(context);
    RunWarnings warnings(options, context.shownName, parameters.inputKind == InputKind::kGdal);
    context.estimateRows = warnings.rows();
    if (!strategy->open()) return 1;
    if (options.named && parameters.inputKind == InputKind::kGdal) {
        const RasterGeoreference& geo = strategy->georeference();
        if (const std::string taken = bandTakenLine(selection, geo.bandCount, context.shownName);
            !taken.empty())
            std::fprintf(stderr, "%s\n", taken.c_str());
        if ((options.floatOutput || context.toPath) && !nodataFitsType(context, geo)) return 1;
    }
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
