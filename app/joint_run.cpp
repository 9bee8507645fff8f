#include "app/joint_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/run_record.h"
#include "app/run_steps.h"
#include "app/run_strategy.h"
#include "app/run_warnings.h"
#include "base/progress.h"
#include "base/signal_cleanup.h"
#include "imageio/band_selection.h"

namespace {

using namespace run_steps;

// One channel of the stack: its own run of one input (or band) and what
// that run was given. Never moved once made: the context and the warnings
// refer to the parameters and options.
struct Channel {
    RunParameters parameters;
    OptionSettings options;
    std::unique_ptr<RunContext> context;
    std::unique_ptr<RunWarnings> warnings;
    std::unique_ptr<RunStrategy> strategy;
    SpeckleModel speckle;
    int band = 0;  // the input band of a run of bands, 0 for a run of files

    StackChannel& stack() { return *strategy->stackChannel(); }
};

// The output directory of a run of files, without trailing slashes.
std::string directoryOf(const std::string& output) {
    std::string dir = output;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The directory that takes the results: made when missing (itself only, not
// its parents), refused when it is something else. `*made` tells that the
// run made it; an interrupt then removes it with the temporaries in it
// (`*slot`, its entry among the cleanup signals' entries). False after the
// error line.
bool prepareDirectory(const std::string& dir, const Console& console, bool* made, int* slot) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        console.error("Error: the output directory " + dir + " of --joint is not a directory!");
        return false;
    }
    // Made and registered with the cleanup signals held, so that an
    // interrupt never finds it made but not registered.
    const signal_cleanup::Deferral held;
    if (mkdir(dir.c_str(), 0777) != 0) {
        console.error("Error: the output directory " + dir + " can not be created (" +
                      std::strerror(errno) + ")!");
        return false;
    }
    *made = true;
    *slot = signal_cleanup::add(AT_FDCWD, dir, true);
    return true;
}

// A result that would replace one of the inputs: the line, "" when none does.
std::string overwritesInput(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat out {};
    if (stat(output.c_str(), &out) != 0) return "";
    for (const std::string& input : inputs) {
        struct stat in {};
        if (stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return "Error: the result " + output + " would replace the input " + input +
                   ": --joint never overwrites an input!";
    }
    return "";
}

bool sameGcps(const std::vector<GroundControlPoint>& a, const std::vector<GroundControlPoint>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].pixel != b[k].pixel || a[k].line != b[k].line || a[k].x != b[k].x ||
            a[k].y != b[k].y || a[k].z != b[k].z)
            return false;
    return true;
}

// Whether two inputs lie on one grid: the same geotransform and projection
// (or the same GCPs and their system), compared as the files hold them.
bool sameGrid(const RasterGeoreference& a, const RasterGeoreference& b) {
    return a.geoTransform == b.geoTransform && a.projection == b.projection &&
           sameGcps(a.gcps, b.gcps) && a.gcpProjection == b.gcpProjection;
}

std::string sizeText(std::pair<int, int> shape) {
    return std::to_string(shape.second) + " x " + std::to_string(shape.first);
}

// The channels' shapes and grids against the first's. False after the line.
bool checkStack(const std::vector<std::unique_ptr<Channel>>& channels, bool files,
                const Console& console) {
    const Channel& first = *channels[0];
    for (std::size_t c = 1; c < channels.size(); ++c) {
        const Channel& other = *channels[c];
        if (other.strategy->shape() != first.strategy->shape()) {
            console.error("Error: " + other.context->shownName + " is " +
                          sizeText(other.strategy->shape()) + " pixels and " +
                          first.context->shownName + " " + sizeText(first.strategy->shape()) +
                          ": the inputs of --joint must be of one size!");
            return false;
        }
        if (files && !sameGrid(other.strategy->georeference(), first.strategy->georeference())) {
            console.error("Error: " + other.context->shownName + " is not on the grid of " +
                          first.context->shownName +
                          " (its geotransform, projection or GCPs differ): the inputs of "
                          "--joint must be co-registered!");
            return false;
        }
    }
    return true;
}

// The joint filter over the whole channels at once (--reference): each
// source read whole, filterStack, each result handed to its sink in one
// piece, nodata flags as the stream hands them.
void filterWholeStack(const std::vector<despeckle::RowSource*>& sources,
                      const std::vector<despeckle::RowSink*>& sinks,
                      const FilterParameters& parameters, const despeckle::RunOptions& options,
                      despeckle::StackOptions stack) {
    const int rows = sources[0]->rows();
    const int cols = sources[0]->cols();
    const std::size_t count = static_cast<std::size_t>(rows) * cols;
    std::vector<despeckle::Image> channels;
    std::vector<std::vector<unsigned char>> flags(sources.size());
    stack.noData.clear();
    for (std::size_t c = 0; c < sources.size(); ++c) {
        despeckle::Image image(rows, cols);
        if (sources[c]->hasNoData()) flags[c].resize(count);
        sources[c]->read(0, rows, image.data(), flags[c].empty() ? nullptr : flags[c].data());
        channels.push_back(std::move(image));
        stack.noData.push_back(flags[c].empty() ? nullptr : flags[c].data());
    }
    std::vector<despeckle::Image> results =
        despeckle::filterStack(std::move(channels), parameters, options, stack);
    for (std::size_t c = 0; c < sinks.size(); ++c)
        sinks[c]->write(0, rows, results[c].data(), flags[c].empty() ? nullptr : flags[c].data());
}

// The processing items a joint run adds to each channel's record.
void addJointItems(std::vector<std::string>* items, int channels, double looks) {
    items->push_back("DESPECKLE_JOINT_CHANNELS=" + std::to_string(channels));
    items->push_back("DESPECKLE_JOINT_LOOKS=" + shortestFloat(static_cast<float>(looks)));
}

int runChannels(const RunParameters& parameters, const OptionSettings& options, Console& console,
                const std::string& directory, Progress& progress) {
    const bool files = options.bandOptions.empty();
    std::vector<std::unique_ptr<Channel>> channels;
    // A channel whose run is the input's own: its parameters and options
    // those of the single-input run, its result at its path.
    auto addChannel = [&](const std::string& input, const std::string& output, int band) {
        auto channel = std::make_unique<Channel>();
        channel->parameters = parameters;
        channel->options = options;
        channel->parameters.fileName = input;
        if (files)
            channel->parameters.inputKind = outputExtension(input) == ".bmp" && !options.gdal
                                                ? InputKind::kBmp
                                                : InputKind::kGdal;
        channel->options.inputName = input;
        channel->options.output = output;
        channel->band = band;
        channel->context =
            std::make_unique<RunContext>(channel->parameters, channel->options, console);
        RunContext& context = *channel->context;
        context.shownName = input;
        context.toPath = true;
        context.input = splitInputPath(input);
        context.progress = &progress;
        if (band > 0) context.band = band;
        channels.push_back(std::move(channel));
        return &context;
    };
    std::vector<int> bands;
    if (files) {
        for (const std::string& input : options.jointInputs) {
            const std::string output = directory + "/" + jointOutputName(input);
            RunContext* context = addChannel(input, output, 0);
            if (!prepareOutputs(context)) return 1;
            if (const std::string line = overwritesInput(output, options.jointInputs);
                !line.empty()) {
                console.error(line);
                return 1;
            }
        }
    } else {
        RunContext base(parameters, options, console);
        base.shownName = options.inputName;
        base.toPath = true;
        base.progress = &progress;
        if (!prepareOutputs(&base)) return 1;
        if (const std::string line = overwritesInput(options.output, {parameters.fileName});
            !line.empty()) {
            console.error(line);
            return 1;
        }
        BandSelection selection;
        if (!selectBands(base, &selection, &bands)) return 1;
        if (bands.empty()) bands.push_back(base.band);
        for (int band : bands) {
            RunContext* context = addChannel(parameters.fileName, options.output, band);
            context->geoTiff = base.geoTiff;
        }
    }
    const int count = static_cast<int>(channels.size());
    for (auto& channel : channels) {
        RunContext& context = *channel->context;
        // Every channel's reader is open throughout the joint filter.
        context.readersOpen = count;
        const bool gdal = channel->parameters.inputKind == InputKind::kGdal;
        channel->warnings =
            std::make_unique<RunWarnings>(channel->options, context.shownName, gdal);
        context.estimateRows = channel->warnings->rows();
        channel->strategy = makeStreamedRun(context);
        if (!channel->strategy->open()) return 1;
        if (gdal && !nodataFitsType(context, channel->strategy->georeference())) return 1;
        if (files && gdal) {
            BandSelection selection;
            selection.defaulted = true;
            if (const std::string taken = bandTakenLine(
                    selection, channel->strategy->georeference().bandCount, context.shownName);
                !taken.empty())
                std::fprintf(stderr, "%s\n", taken.c_str());
        }
    }
    if (!checkStack(channels, files, console)) return 1;

    // Each channel's speckle as its own run reads it; the setting is that
    // of the fewest looks among them (the noisiest channel decides).
    for (auto& channel : channels) {
        channel->speckle = givenSpeckle(options);
        if (!readSpeckle(*channel->strategy, channel->context.get(), channel->warnings.get(),
                         &channel->speckle))
            return 1;
    }
    std::size_t noisiest = 0;
    for (std::size_t c = 1; c < channels.size(); ++c)
        if (channels[c]->speckle.looks < channels[noisiest]->speckle.looks) noisiest = c;
    const double looks = channels[noisiest]->speckle.looks;
    FilterParameters used = channels[0]->context->chosen.filterParameters();
    despeckle::StackOptions stack;
    if (count > 1) {
        // One channel keeps the single-input run's setting, to the bit.
        std::string error;
        RunParameters joint = parameters;
        try {
            const despeckle::StackSetting setting =
                despeckle::stackSettingFor(looks, count, options.fast);
            stack = setting.options;
            if (!applyJointOverrides(setting.parameters, looks, count, options, &joint, &error)) {
                console.error(error);
                return 1;
            }
        } catch (const despeckle::Error& e) {
            console.error(std::string("Error: ") + e.what() + "!");
            return 1;
        }
        used = joint.filterParameters();
        for (auto& channel : channels) {
            static_cast<FilterParameters&>(channel->context->chosen) = used;
            if (!channel->strategy->checkChosen()) return 1;
        }
    }
    verboseLine(options,
                settingLine(used, options, channels[0]->parameters.inputKind == InputKind::kGdal));

    // The records: each channel's own, with the stack's items.
    std::vector<std::vector<std::string>> records;
    for (auto& channel : channels) {
        records.push_back(processingMetadata(channel->options, used, channel->speckle));
        addJointItems(&records.back(), count, looks);
        if (files) channel->context->geoTiff.processingMetadata = records.back();
    }
    MultiBandGeoTiffFile file;
    std::string error;
    if (!files) {
        std::vector<ResultBand> resultBands(channels.size());
        for (std::size_t c = 0; c < channels.size(); ++c)
            resultBands[c].source = channels[c]->strategy->georeference();
        GeoTiffOptions geoTiff = channels[0]->context->geoTiff;
        geoTiff.processingMetadata.clear();
        splitRecord(records, bands, &geoTiff.processingMetadata, &resultBands);
        const auto [rows, cols] = channels[0]->strategy->shape();
        if (!file.create(options.output, rows, cols, resultBands, &error, geoTiff)) {
            console.error(error);
            return 1;
        }
    }

    std::vector<despeckle::RowSource*> sources;
    std::vector<despeckle::RowSink*> sinks;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        sources.push_back(&channels[c]->stack().channelRows());
        sinks.push_back(&channels[c]->stack().resultSink(used, files ? nullptr : &file,
                                                         static_cast<int>(c) + 1));
    }
    EngineStats stats;
    despeckle::RunOptions runOptions = libraryOptions(options, options.threads, &progress, &stats);
    // The writers mask nodata pixels by their flags.
    runOptions.markNoData = false;
    const auto start = std::chrono::steady_clock::now();
    if (!runLibrary(
            [&] {
                if (options.reference)
                    filterWholeStack(sources, sinks, used, runOptions, stack);
                else
                    despeckle::filterStackStream(sources, sinks, used, runOptions, stack);
            },
            options.inputName, console)) {
        progress.interrupt();
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Every result closed before the first is renamed: a failure leaves none.
    progress.beginStage("Writing", count);
    bool written = true;
    if (files) {
        for (auto& channel : channels) {
            written = written && channel->stack().closeResult(&error);
            if (written) progress.advance(1);
        }
        // The renames with the cleanup signals held: an interrupt leaves all
        // the results or none.
        const signal_cleanup::Deferral held;
        for (std::size_t c = 0; written && c < channels.size(); ++c) {
            if (channels[c]->stack().commitResult(&error)) continue;
            written = false;
            for (std::size_t k = 0; k < c; ++k) std::remove(channels[k]->options.output.c_str());
        }
    } else {
        written = file.close(&error) && file.commit(&error);
        if (written) progress.advance(count);
    }
    if (!written) {
        progress.interrupt();
        console.error(error);
        return 1;
    }
    progress.finish();
    if (options.stats) printStats(options.reference ? nullptr : &stats, seconds);
    if (!options.json) return 0;

    std::vector<std::string> warningLines;
    std::string members = ", \"joint\": {\"channels\": " + std::to_string(count) +
                          ", \"looks\": " + shortestFloat(static_cast<float>(looks)) +
                          "}, \"channels\": [";
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const Channel& channel = *channels[c];
        for (const std::string& line : channel.warnings->lines()) warningLines.push_back(line);
        members += (c ? ", " : "") + channelJson(channel.context->shownName, channel.options.output,
                                                 channel.band > 0 ? std::to_string(channel.band)
                                                                  : std::string("null"),
                                                 channel.speckle);
    }
    members += "]" + outputTypeJson(options);
    std::string bandList = "null";
    if (!files) {
        bandList = "[";
        for (std::size_t c = 0; c < bands.size(); ++c)
            bandList += (c ? ", " : "") + std::to_string(bands[c]);
        bandList += "]";
    }
    return printRunJson(options.inputName, files ? directory : options.output, "", bandList,
                        channels[noisiest]->speckle, used, options.domain, options.noData, seconds,
                        nullptr, warningLines, members)
               ? 0
               : 1;
}

}  // namespace

int runJoint(const RunParameters& parameters, const OptionSettings& options, Console& console) {
    Progress progress(progressWanted(options.progress) ? STDERR_FILENO : -1);
    const bool files = options.bandOptions.empty();
    const std::string directory = files ? directoryOf(options.output) : std::string();
    bool made = false;
    int slot = -1;
    if (files && !prepareDirectory(directory, console, &made, &slot)) return 1;
    // The channels (and their temporaries) are gone before the directory
    // the run made goes with its failure.
    const int status = runChannels(parameters, options, console, directory, progress);
    if (made) {
        const signal_cleanup::Deferral held;
        if (status != 0) rmdir(directory.c_str());
        signal_cleanup::forget(slot);
    }
    return status;
}
