// What differs between a run that holds the image whole and one that streams
// it: how the input is read, estimated, filtered and written. The run itself
// (app/run.cpp) is the same for both and asks its strategy for each step.
//
//   WholeImageRun  reads channel 0 whole (imageio/read_image.h), filters it
//                  in memory and exports the result at once;
//   StreamedRun    reads the input strip by strip (imageio/row_sources.h),
//                  twice (the floor, then the filter), and writes the result
//                  as its rows are final, so that the memory follows the
//                  width, not the height.
//
// The standard output of the two is the same, line for line.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "app/command_line.h"
#include "app/console.h"
#include "app/run_paths.h"
#include "app/run_warnings.h"
#include "base/progress.h"
#include "despeckle/despeckle.h"
#include "engine/parallel_engine.h"
#include "filter/filter_parameters.h"
#include "filter/speckle_estimate.h"
#include "imageio/gdal_raster.h"
#include "imageio/multiband_geotiff.h"
#include "imageio/read_image.h"

// What a run's steps share.
struct RunContext {
    RunContext(const RunParameters& given, const OptionSettings& settings, const Console& lines)
        : parameters(given),
          options(settings),
          console(lines),
          chosen(given),
          band(settings.band) {}

    const RunParameters& parameters;  // as the command line gives them
    const OptionSettings& options;
    const Console& console;
    std::string shownName;  // the input as the user named it
    bool toPath = false;    // the named form's -o: the result exactly there
    Progress* progress = nullptr;
    InputPath input;  // the run directory's parts, when there is one
    // The parameters of the run: those given, or the preset row that
    // --looks auto picks once the image is read.
    RunParameters chosen;
    // How a GeoTIFF result is laid out and what it records.
    GeoTiffOptions geoTiff;
    // The input band this run reads (1-based), and how many bands of a
    // several-band result the run holds at once in memory (the in-memory
    // run reads them all before it filters any).
    int band = 1;
    int bandsHeld = 1;
    // The bands' readers a streamed run of several bands keeps open at once
    // (each holding its raster block), one band filtered at a time.
    int readersOpen = 1;
    // The estimate pass's rows for the warnings (app/run_warnings.h), or null.
    EstimateRows* estimateRows = nullptr;
};

// What a joint run (app/joint_run.h) asks of each channel's streamed run:
// the input's rows as the library reads them, and the sink of its result,
// which the joint filter of all channels writes.
class StackChannel {
  public:
    virtual ~StackChannel() = default;
    // The input's rows. REQUIRES: open() succeeded.
    virtual despeckle::RowSource& channelRows() = 0;
    // The sink of the result filtered with `parameters`: band `position` of
    // `file` (created already), or with `file` null the run's own GeoTIFF at
    // -o's path, created with the first rows and kept under its temporary
    // name until commitResult.
    virtual despeckle::RowSink& resultSink(const FilterParameters& parameters,
                                           MultiBandGeoTiffFile* file, int position) = 0;
    // The own GeoTIFF closed, then renamed into place: every channel is
    // closed before the first is renamed, so that a failure leaves none.
    // False with the one line.
    virtual bool closeResult(std::string* error) = 0;
    virtual bool commitResult(std::string* error) = 0;
};

class RunStrategy {
  public:
    virtual ~RunStrategy() = default;
    // Reads or opens the input, with every check that comes before the run
    // directory. False after the one error line.
    virtual bool open() = 0;
    // --looks auto: the image's speckle. False after the one error line.
    virtual bool estimate(SpeckleEstimate* estimate) = 0;
    // The size and memory checks again, for the parameters --looks auto
    // chose (RunContext::chosen). False after the one error line.
    virtual bool checkChosen() = 0;
    // Prints the run lines and filters with `parameters`; `*seconds` is the
    // filter's time. False after the one error line, with nothing written.
    virtual bool filter(const FilterParameters& parameters, EngineStats* stats,
                        double* seconds) = 0;
    // Writes the result where the run puts it: the run's status, 0 or 1
    // after the one error line.
    virtual int write() = 0;
    // The input's rows and columns. REQUIRES: open() succeeded.
    virtual std::pair<int, int> shape() const = 0;
    // The georeference of the band read. REQUIRES: open() succeeded.
    virtual const RasterGeoreference& georeference() const = 0;
    // One band of a several-band result, in place of filter() and write():
    // a streamed run writes its rows into band `position` of `file` (created
    // already) as they come; an in-memory run keeps its result for pixels()
    // and leaves `file` alone. False after the one error line.
    virtual bool filterBand(const FilterParameters& parameters, EngineStats* stats, double* seconds,
                            MultiBandGeoTiffFile* file, int position) = 0;
    // The in-memory run's result after filterBand (nothing for a streamed run).
    virtual ResultPixels pixels() const { return {}; }
    // The --stats lines of a run whose writing ended with `status`.
    virtual void printStats(const EngineStats& stats, double seconds, int status) const = 0;
    // The strips of a streamed run, for the --json object (null in memory).
    virtual const despeckle::StreamPlan* streamPlan() const { return nullptr; }
    // The run as a channel of a joint run; null for an in-memory run.
    virtual StackChannel* stackChannel() { return nullptr; }
    // Whether a run directory that the run made goes again when the run
    // fails: a streamed run's does; an in-memory run's stays, as it always
    // has.
    virtual bool removesFailedRunDirectory() const = 0;
};

std::unique_ptr<RunStrategy> makeWholeImageRun(RunContext& context);
std::unique_ptr<RunStrategy> makeStreamedRun(RunContext& context);

// The input as the readers take it, whole or in strips: the path, the
// reader its kind picks, and the options every reader heeds.
ImageRequest imageRequestOf(const RunContext& context);

// The library's options of a run of the command line.
despeckle::RunOptions libraryOptions(const OptionSettings& options, int threads,
                                     ProgressSink* progress, EngineStats* stats);

// Prints the lines of a run before its filtering, in their historical
// order: the two values lines, then the banners of the three stages with the
// structure stage's report.
void printRunLines(const FilterParameters& parameters, const Console& console);

// Calls `filtering` (a call of the library) and reports its failure as the
// run's one error line; false then. Exhausted memory unwinds further, like
// every other allocation failure of a run (main reports it).
template <typename Filtering>
bool runLibrary(Filtering filtering, const std::string& shownName, const Console& console) {
    try {
        filtering();
        return true;
    } catch (const despeckle::OutOfMemory&) {
        throw std::bad_alloc();
    } catch (const despeckle::NegativeIntensity& e) {
        console.error(negativeIntensityLine(shownName, e.what(), console.namedForm));
    } catch (const despeckle::Error& e) {
        // The row sources' and sinks' lines come whole; the library's own
        // are worded as phrases.
        const std::string what = e.what();
        console.error(what.rfind("Error: ", 0) == 0 ? what : "Error: " + what + "!");
    }
    return false;
}
