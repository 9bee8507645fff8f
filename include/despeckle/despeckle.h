// The despeckle library: filter one image, silently, in memory.
//
// This is the entry point that the command line, the helper programs, the
// benchmarks and bindings to other languages call. A call reads the image it
// is handed, never prints, never touches a file and never ends the process:
// bad parameters, an image it cannot filter and exhausted memory are thrown
// as despeckle::Error, whose what() is one line naming the problem.
//
// Example:
//   despeckle::FilterParameters p;
//   p.enl = 2; p.threshold = 0.4f; p.h = 0.75f; p.kernelRadius = 1.25f;
//   p.windowSize = 15; p.patchSize = 5;
//   despeckle::RunOptions options;
//   options.threads = 4;
//   despeckle::Image out = despeckle::filter(
//       despeckle::ImageView::of(pixels.data(), rows, cols), p, options);
//
// The headers of include/despeckle/ need the C++20 standard library only;
// every name is in namespace despeckle. Link with -ldespeckle (pkg-config
// despeckle) or, in CMake, find_package(despeckle CONFIG) and the target
// despeckle::despeckle (despeckle::despeckle_static for the static library).
//
// The result is the same to the bit for every thread count, band height and
// mode, and equals what the command line writes into its float result.
//
// Beyond the six numbers, FilterParameters carries minRegion (K: regions of
// fewer than K pixels are completed with the most similar ones of their
// window, which removes isolated speckle spikes; 1, the default, never
// completes) and passes (2: a guided second pass, whose similarities are the
// first pass's result's, with its own secondThreshold and secondEnl); K
// applies in both passes. The defaults give the classic filter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "despeckle/image.h"
#include "despeckle/parameters.h"
#include "despeckle/progress.h"
#include "despeckle/run_stats.h"
#include "despeckle/simd_level.h"
#include "despeckle/speckle_estimate.h"

namespace despeckle {

// The library's version, as "major.minor.patch".
const char* version();

// The vector instruction set that the banded engine's loops use on this
// processor (the result is the same on every level).
SimdLevel simdLevel();

// A failure of a call: what() is one line, for example
// "windowSize must be an odd integer from 1 to 46339 (it is 4)".
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Memory ran out for the image, the result or the stages' working data.
class OutOfMemory : public Error {
  public:
    using Error::Error;
};

// The run was stopped through RunOptions::cancel.
class Cancelled : public Error {
  public:
    Cancelled() : Error("the run was cancelled") {}
};

// An intensity (power) value below zero, which has no amplitude.
class NegativeIntensity : public Error {
  public:
    NegativeIntensity(int row, int col, double value)
        : Error("a negative intensity (" + std::to_string(value) + ") at row " +
                std::to_string(row) + ", column " + std::to_string(col)),
          row(row),
          col(col),
          value(value) {}
    int row;
    int col;
    double value;
};

// What the values are. The filter's estimate is the root mean square of a
// region, the maximum-likelihood amplitude: amplitudes are filtered as they
// are; intensities (power, amplitude squared) are filtered as their square
// roots and the result squared back, so that it is intensity too.
enum class Domain { kAmplitude, kIntensity };

enum class Mode {
    // The banded parallel engine: bounded scratch, all cores.
    kBanded,
    // The straightforward whole-image stages on one thread (the oracle that
    // the engine is tested against): several times slower, some 300 bytes
    // per pixel; the same result.
    kReference,
};

struct RunOptions {
    Mode mode = Mode::kBanded;
    Domain domain = Domain::kAmplitude;  // kIntensity: negative values throw NegativeIntensity
    int threads = 0;                     // worker threads of kBanded; 0: one per hardware thread
    int bandRows = 0;                    // seed rows per band of kBanded; 0: chosen by the engine
    // rows * cols flags, row-major, non-zero where the image has no data:
    // those pixels enter the filter as 0 (and so at the floor, as the
    // command line's readers pass them) and leave it as noDataValue.
    // Null: every pixel has data.
    const unsigned char* noData = nullptr;
    double noDataValue = std::numeric_limits<double>::quiet_NaN();
    // Told the stages' progress (kBanded: one stage, "Filtering", counted in
    // rows; kReference: the three stages, one unit each). May be null.
    ProgressSink* progress = nullptr;
    // Checked between bands: once set, the call throws Cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Count the patch comparisons and terms into stats (a few per cent slower).
    bool countWork = false;
    // Filled with what the engine did (kBanded); may be null.
    RunStats* stats = nullptr;
    // The floor to raise the image to instead of its own smallest positive
    // value: a tile of a larger image is raised to the whole image's floor
    // (floorOf), as a whole-image run would raise it.
    std::optional<double> floor;
    // filterStream: result rows per strip; 0: the most that keep the strips
    // within kStreamBudget (see planStream).
    int stripRows = 0;
    // filterStream: read the next strip and write the last one's result on
    // a thread of their own while the engine filters the current strip
    // (two input and two result strips in memory); false: one strip of
    // each, read, filtered and written one after the other. The same bits.
    bool overlapIo = true;
    // filterStream: nodata pixels reach the sink as noDataValue; false: as
    // the filter left them (they entered as 0), their flags set all the
    // same, for a caller that masks them itself and reads the rest (the
    // command line's range line counts every pixel).
    bool markNoData = true;
};

// The floor of an image as the filter finds it: its smallest positive value
// after the conversion of `options.domain` (square roots for intensities),
// pixels flagged in `options.noData` left out; 0 when there is none. The
// floors of parts of an image merge by their minimum (0 counting as none).
double floorOf(const ImageView& image, const RunOptions& options = {});

// The halo a tile needs on every side for its result to be that of the whole
// image: max(directionalHalf + 1, windowHalf + patchHalf) for one pass
// (FilterParameters::passMargin), twice that for two. A structure record
// reads the contrasts of its 3 x 3 neighbourhood, each from the directional
// windows around it; a seed's growth reads the pixels of its search window
// and their patches; the second pass reads the first pass's result over the
// same margin, which reads the input over another.
int tileHalo(const FilterParameters& parameters);

// One tile of a larger image, with the data around it that the tile's
// result depends on.
struct Tile {
    // Rows [dataRow, dataRow + data.rows) and columns [dataCol, dataCol +
    // data.cols) of the whole image: the tile and at least tileHalo() pixels
    // around it on every side, or up to the image's border where it is
    // nearer.
    ImageView data;
    int dataRow = 0;
    int dataCol = 0;
    int imageRows = 0;  // the whole image
    int imageCols = 0;
    // The tile, rows [row, row + rows) and columns [col, col + cols) of the
    // whole image, inside the data.
    int row = 0;
    int col = 0;
    int rows = 0;
    int cols = 0;
    // The whole image's floorOf (with the same domain and nodata).
    double floor = 0.0;
};

// The tile's part of the whole image's result, tile.rows x tile.cols, to the
// bit as filter() of the whole image gives it. options.noData, when given,
// holds one flag per pixel of tile.data; options.floor is ignored (the
// tile's floor is used). Throws Error when the data does not cover the tile
// and its halo.
Image filterTile(const Tile& tile, const FilterParameters& parameters,
                 const RunOptions& options = {});

// The speckle's equivalent number of looks and its lag-1 and lag-2
// intensity correlation along rows and columns, estimated from the image's
// most homogeneous blocks (blocks of 32, 16 and 8 pixels, the lowest
// cluster of their coefficients of variation, corrected for the texture
// that the correlation at lags 3 and 4 shows).
// options.domain says whether the values are amplitudes (squared for the
// estimate) or intensities; pixels flagged in options.noData and
// non-finite or negative values leave their blocks out. The other options
// are ignored. tooFewBlocks is set when the image has fewer homogeneous
// blocks than the estimate needs. Throws Error for a view without data or
// with a row stride shorter than its width.
SpeckleEstimate estimateSpeckle(const ImageView& image, const RunOptions& options = {});

// "" when the parameters satisfy what FilterParameters REQUIRES, otherwise
// the one line that names the first one that does not.
std::string checkParameters(const FilterParameters& parameters);

// The filtered image, rows x cols, in double precision.
// Throws Error for bad parameters, an empty or oversized image, a view
// without data or with a row stride shorter than its width, and exhausted
// memory; Cancelled when cancelled.
Image filter(const ImageView& image, const FilterParameters& parameters,
             const RunOptions& options = {});

// The same for an image the caller hands over: its buffer becomes the
// filter's working copy (the floor is raised in it), so no copy is made.
// The image is left empty.
Image filter(Image&& image, const FilterParameters& parameters, const RunOptions& options = {});

// Streaming: a scene of any height through the filter in memory that
// depends on its width and the threads only.
//
// filterStream reads the image from a RowSource twice: once for its floor
// (floorOf, in strips), then in strips of result rows, each with tileHalo()
// rows of data above and below it (clipped to the image), which the engine
// filters with the whole image's floor over the strip's own rows only. A
// strip with its halo is a tile the width of the image (see Tile), so every
// result row is, to the bit, the row filter() gives for the whole image.
// The result rows go to a RowSink in order.

// Where filterStream reads the image. Row r is row r of the whole image.
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual int rows() const = 0;
    virtual int cols() const = 0;
    // Whether read() fills nodata flags (RunOptions::noData, row by row).
    virtual bool hasNoData() const { return false; }
    // Fills `values` with rows [r0, r1), (r1 - r0) * cols() of them, row
    // after row, in the filter's values (RunOptions::domain); nodata pixels
    // may hold anything, they enter the filter as 0. When hasNoData(),
    // `noData` receives one flag per value (non-zero: no data); otherwise it
    // is null. Rows may be asked for more than once and in any order, never
    // beyond the image. Throws Error, whose what() is one line, when the
    // rows cannot be read.
    virtual void read(int r0, int r1, double* values, unsigned char* noData) = 0;
};

// Where filterStream hands the result.
class RowSink {
  public:
    virtual ~RowSink() = default;
    // Result rows [r0, r1), row after row: called in order from row 0 to the
    // last, every row exactly once. Nodata pixels hold
    // RunOptions::noDataValue and, when the source has nodata, their flags
    // are set in `noData` (one per value); otherwise `noData` is null. The
    // buffers are valid during the call only. May throw Error (the run then
    // ends with it).
    virtual void write(int r0, int r1, const double* values, const unsigned char* noData) = 0;
};

// Memory for a stream's input and result strips together, all the buffers
// of RunOptions::overlapIo included: strips of about 100 rows of 32768
// columns, 1900 of 4096; more would not make the run faster (the strips'
// halo rows, read twice, are a few per cent of them) but would take from
// the 1 GiB that a scene of 32768 columns is to stay within.
inline constexpr std::int64_t kStreamBudget = std::int64_t{128} << 20;

// The engine's band scratch in a stream, all threads together (a whole-image
// run has kScratchBudget): with the strips, the GDAL cache and the writer's
// blocks a scene of 32768 columns stays within 1 GiB on any thread count,
// and bands of 32768 columns are still 10 rows high on 15 threads.
inline constexpr std::int64_t kStreamScratchBudget = std::int64_t{320} << 20;

// How filterStream cuts an image of rows x cols.
struct StreamPlan {
    // Result rows per strip (the last may be shorter): options.stripRows
    // when set, otherwise the most whose input strips (stripRows + 2 * halo
    // rows of doubles and flags) and result strips (stripRows rows of
    // doubles), `buffers` of each, fit kStreamBudget, and at least
    // threads * kSmallestBand rows (so that every thread gets a band) and
    // 1; never more than `rows`, nor more than a strip the engine can pad.
    int stripRows = 1;
    int halo = 0;  // tileHalo(parameters)
    // Input rows of a strip at its largest: stripRows + 2 * halo, clipped
    // to the image.
    int dataRows = 1;
    // Input and result strips of each kind held at once: 2 with
    // RunOptions::overlapIo (one being filtered, one being read or
    // written), otherwise 1.
    int buffers = 2;
    // The input and result strips at their largest, all buffers.
    std::int64_t stripBytes = 0;
    // Rows held at once: buffers * (dataRows + stripRows).
    std::int64_t rowsInFlight() const {
        return std::int64_t{buffers} * (std::int64_t{dataRows} + stripRows);
    }
};

// Throws Error for an empty image, one too wide for a strip of a single
// row, and negative options.stripRows or threads.
StreamPlan planStream(const FilterParameters& parameters, int rows, int cols, bool noData,
                      const RunOptions& options = {});

// Filters the image of `source` into `sink`, with the result of filter() to
// the bit, in memory that does not depend on the image's height (the plan's
// strip bytes, the engine's scratch within kStreamScratchBudget and its
// threads). With options.overlapIo the source and the sink are called from
// a thread of the call's own while the engine filters, never two calls at
// once and the sink's in order. Options as filter() takes them, with these
// differences:
//   - Mode::kBanded only: kReference throws Error;
//   - options.noData is ignored: the source flags its nodata;
//   - options.floor, when given, is used and the first pass is skipped;
//   - options.stripRows sets the strip height;
//   - progress: one stage, "Filtering", over all rows, begun after the first
//     pass;
//   - cancel is checked between bands and between strips;
//   - stats: the strips' runs together (bands, work and times summed,
//     threads and band rows at their largest).
// A negative intensity throws NegativeIntensity naming its row and column in
// the whole image before any row reaches the sink (unless options.floor
// skips the first pass). Errors of the source and the sink pass through
// unchanged; the sink then holds the rows written before, in order.
void filterStream(RowSource& source, RowSink& sink, const FilterParameters& parameters,
                  const RunOptions& options = {});

// Stacks: C co-registered channels of one scene (the dates of a time series,
// the polarisations of one acquisition) filtered jointly. Each seed's region
// is grown once, on the guide of the stack (the amplitude of the channels'
// mean intensity, its scatterer class from the guide or from every channel),
// and every channel is estimated over that same region: the similarity sees
// about C times the channels' looks while each channel keeps its own values,
// so a change that only some channels show stays in them wherever the guide
// separates it. The joint setting of C channels of L looks (stackSettingFor)
// is not the single-channel one: its ENL is the guide's.

// Which scatterer class the stack's regions respect: the scatterer test on
// the guide at parameters.scattererLooks (C L for C channels of L looks);
// the union of every channel's own test at channelScattererLooks; or both,
// each channel's own targets its own (kChannel: a pixel that is a target of
// one date alone keeps its value on that date and is averaged like any
// other pixel on the others, the guide's targets are kept on every date).
enum class StackScatterers { kGuide, kUnion, kChannel };

struct StackOptions {
    StackScatterers scatterers = StackScatterers::kGuide;
    float channelScattererLooks = 0.0f;  // kUnion's and kChannel's test: the channels' own looks
    // Empty, or one entry per channel: null (every pixel has data) or
    // rows * cols flags, row-major, non-zero where that channel has no data.
    // A pixel without data in channel c is left out of channel c everywhere
    // (of the guide at that pixel, of c's means and weights) and leaves the
    // filter as RunOptions::noDataValue in c; the other channels still use
    // it; a pixel without data in every channel joins no region. With
    // RunOptions::noData set instead, its flags hold for every channel.
    std::vector<const unsigned char*> noData;
};

struct StackSetting {
    FilterParameters parameters;
    StackOptions options;
};

// The recommended setting for `channels` channels of `looks` looks each:
// the tuned joint rows (C 2, 4, 8, 16 and L 1, 4; the measured C and L at or
// below the stack's); one channel takes the single-channel preset of `looks`
// (its faster row when `faster`; the joint rows have one setting each).
// Throws Error unless looks > 0 and channels >= 1.
StackSetting stackSettingFor(double looks, int channels, bool faster = false);

// The filtered channels, in the order given, each rows x cols of the input.
// The channels' buffers become the working copies (they are left empty).
// Parameters as filter() checks them; with more than one channel passes must
// be 1 (the joint regions replace the guided second pass) and options.floor
// is not taken. One channel is filter() of it, to the bit (with its nodata
// flags from stack.noData or options.noData). options.mode kReference runs
// the whole-image joint stages on one thread; kBanded the bands on all
// threads, with the same bits. Throws Error for no channel, channels of
// different shapes, a noData list of another length than the channels, and
// what filter() throws for an image.
std::vector<Image> filterStack(std::vector<Image>&& channels, const FilterParameters& parameters,
                               const RunOptions& options = {}, const StackOptions& stack = {});

// A stack's floors: every channel is raised to its own (floorOf of the
// channel, its nodata left out), the guide to the smallest positive value
// of the mean intensity's amplitude over the floor-raised channels (the
// pixels without data in every channel take it). A whole-stack run finds
// them itself; a tile or strip of a larger stack is handed the whole
// stack's, as a single-channel tile is handed its floor.
struct StackFloors {
    std::vector<double> channels;
    double guide = 0.0;
};

// The floors of a stack, or of a part of one: each channel's floorOf (with
// options.domain and the channel's nodata flags from stack.noData, or
// options.noData for every channel), then the guide's with
// stackGuideFloorOf. Parts merge channel by channel by their minimum (0
// counting as none), as floorOf's do; the guide's floor of parts must be
// taken with the merged channel floors, so a stack in parts takes two
// passes: the channels' floors of every part, merged, then every part's
// stackGuideFloorOf with them, merged the same way. Throws Error for no
// channel, channels of different shapes or a noData list of another length.
StackFloors stackFloorsOf(const std::vector<ImageView>& channels, const RunOptions& options = {},
                          const StackOptions& stack = {});
double stackGuideFloorOf(const std::vector<ImageView>& channels,
                         const std::vector<double>& channelFloors, const RunOptions& options = {},
                         const StackOptions& stack = {});

// One tile of a larger stack: as Tile, with one view per channel (all of one
// shape) and the whole stack's floors.
struct StackTile {
    std::vector<ImageView> data;
    int dataRow = 0;
    int dataCol = 0;
    int imageRows = 0;
    int imageCols = 0;
    int row = 0;
    int col = 0;
    int rows = 0;
    int cols = 0;
    StackFloors floors;
};

// The tile's part of filterStack's result of the whole stack, every channel
// tile.rows x tile.cols, to the bit. The data must cover the tile and a halo
// of tileHalo(parameters) on every side (or up to the image's border).
// stack.noData (or options.noData), when given, holds flags per pixel of the
// tile's data. One channel is filterTile of it, with floors.channels[0].
std::vector<Image> filterStackTile(const StackTile& tile, const FilterParameters& parameters,
                                   const RunOptions& options = {}, const StackOptions& stack = {});

// Streaming of a stack: channel c read from sources[c] (all of one size,
// each flagging its own nodata) and its result rows handed to sinks[c], in
// order, to the bit filterStack's of the whole stack. Memory grows with the
// width, the channel count and the threads, never with the height. The
// sources are read in strips: once for the channels' floors, once more for
// the guide's when a channel has nodata or no positive value, then strip by
// strip with tileHalo() rows above and below. One channel is filterStream
// of it. options as filterStream takes them, but options.floor is not taken,
// overlapIo is not used (one strip of each channel at a time) and stack.noData
// is ignored (the sources flag their nodata).
void filterStackStream(const std::vector<RowSource*>& sources, const std::vector<RowSink*>& sinks,
                       const FilterParameters& parameters, const RunOptions& options = {},
                       const StackOptions& stack = {});

}  // namespace despeckle
