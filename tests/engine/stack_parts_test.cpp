// A stack in parts: its floors merged over blocks, its tiles and its
// streamed strips give the whole stack's result to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "despeckle/despeckle.h"
#include "engine/allocation_count.h"
#include "engine/api_scene.h"

namespace {

using despeckle_test::oneLook;
using despeckle_test::scene;

// One configuration of a stack, from which stackOf builds the pixels, flags and options. The tests
// that compare floors, tiles and strips with the whole stack run through the full table below; the
// others take one entry by index, and may change a field of their copy before building from it.
struct PartsCase {
    std::string name;
    int channels;
    int aggregate;
    float scattererLooks;  // 0: no scatterer class
    despeckle::StackScatterers scatterers;
    bool noData;  // holes in every channel, a corner without data in all
    bool intensity;
};

// Tests pick entries by position, so the order matters. Entry 0 has two channels and no flags,
// entry 3 must keep its nodata because the one-channel tests read flags[0], and entry 4 is the
// basis of the memory test. New cases belong at the end.
const PartsCase kCases[] = {
    {"two channels, plain", 2, 0, 0.0f, despeckle::StackScatterers::kGuide, false, false},
    {"three, aggregated, guide's targets", 3, 1, 3.0f, despeckle::StackScatterers::kGuide, false,
     false},
    {"three, union's targets, nodata", 3, 0, 3.0f, despeckle::StackScatterers::kUnion, true, false},
    {"two, aggregated, nodata, intensity", 2, 1, 0.0f, despeckle::StackScatterers::kGuide, true,
     true},
    {"four, union, aggregated, nodata", 4, 1, 4.0f, despeckle::StackScatterers::kUnion, true,
     false},
    {"three, own classes, aggregated, nodata", 3, 1, 3.0f, despeckle::StackScatterers::kChannel,
     true, false},
};

// Owns the pixels and flags that views, flag pointers and VectorSource objects refer to, so it
// must outlive them, and its vectors must not be resized while they are in use.
struct Stack {
    int rows = 0;
    int cols = 0;
    std::vector<std::vector<double>> values;
    // One byte per pixel, laid out row by row like the values; nonzero marks a pixel without data.
    std::vector<std::vector<unsigned char>> flags;  // empty without nodata
    FilterParameters parameters;
    despeckle::RunOptions options;
    despeckle::StackOptions stack;  // its noData set by the caller, per part

    // Without nodata this returns an empty list, not a list of null pointers, so the noData of the
    // options it is assigned to stays empty.
    std::vector<const unsigned char*> allFlags() const {
        std::vector<const unsigned char*> f;
        for (const auto& v : flags) f.push_back(v.data());
        return f;
    }
};

// Builds the same stack each time for the same arguments, because the seeds depend on the channel
// alone. The change in channel 1 scales with the shape: for 23 x 19 it covers rows 7 to 10 and
// columns 2 to 5. A test may therefore build with any shape, but its expected numbers must follow
// that shape.
Stack stackOf(const PartsCase& k, int rows, int cols) {
    Stack s;
    s.rows = rows;
    s.cols = cols;
    for (int c = 0; c < k.channels; ++c) {
        // Each channel has its own seed, 70 for channel 0, 71 for channel 1 and so on, so a mix-up
        // of channels shows up as differing pixels.
        std::vector<double> v = scene(rows, cols, 70u + static_cast<std::uint32_t>(c));
        // A change only channel 1 shows.
        if (c == 1)
            for (int r = rows / 3; r < rows / 2; ++r)
                for (int x = 2; x < cols / 3; ++x) v[static_cast<std::size_t>(r) * cols + x] *= 4;
        // Squaring comes after the change in channel 1, so the factor of 4 in amplitude becomes 16
        // in intensity.
        if (k.intensity)
            for (double& x : v) x = x * x;
        s.values.push_back(v);
        if (!k.noData) continue;
        // The channel number shifts the pattern of holes: in row 5, column 10 is a hole in channel
        // 0 (25 + 30 = 55) and column 6 in channel 1 (25 + 18 + 1 = 44). The corner widens by one
        // column per channel, so its first 5 rows x 6 columns lack data in all channels, while the
        // columns next to it lack data in some of them only. The pixel values under the flags are
        // left as they are.
        std::vector<unsigned char> f(v.size());
        for (int r = 0; r < rows; ++r)
            for (int x = 0; x < cols; ++x)
                f[static_cast<std::size_t>(r) * cols + x] =
                    (r * 5 + x * 3 + c) % 11 == 0 || (r < 5 && x < 6 + c);
        s.flags.push_back(f);
    }
    s.parameters = oneLook(7, 3);
    s.parameters.aggregate = k.aggregate;
    // With 0 looks both scatterer parameters keep their defaults, so the two are set together or
    // not at all.
    if (k.scattererLooks > 0.0f) {
        s.parameters.scattererLooks = k.scattererLooks;
        s.parameters.scattererFalseAlarm = 1e-3f;
    }
    s.options.domain = k.intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
    // The value must compare equal to itself, since expectSameBits uses ==; a NaN here would fail
    // on the first pixel without data. A negative value also stands apart from the scene's
    // amplitudes and intensities.
    s.options.noDataValue = -3.25;
    s.options.threads = 3;
    s.stack.scatterers = k.scatterers;
    s.stack.channelScattererLooks = 1.0f;
    return s;
}

// The result the parts are measured against: the stack filtered in one call, with flags that cover
// the full image.
std::vector<std::vector<double>> wholeResult(const Stack& s) {
    std::vector<despeckle::Image> in;
    for (const auto& v : s.values) {
        // The pixels are copied into images because filterStack is handed the vector by move; the
        // Stack itself stays intact for the tiles and strips cut from it later.
        despeckle::Image image(s.rows, s.cols);
        std::copy(v.begin(), v.end(), image.data());
        in.push_back(std::move(image));
    }
    despeckle::StackOptions so = s.stack;
    so.noData = s.allFlags();
    const std::vector<despeckle::Image> out =
        despeckle::filterStack(std::move(in), s.parameters, s.options, so);
    std::vector<std::vector<double>> r;
    for (const despeckle::Image& image : out)
        r.emplace_back(image.data(), image.data() + image.size());
    return r;
}

// A failed ASSERT leaves this function only, so the calling test goes on with its next case. The
// text in what has to name the case, or a failure could not be traced to it.
void expectSameBits(const std::vector<std::vector<double>>& got,
                    const std::vector<std::vector<double>>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t c = 0; c < want.size(); ++c) {
        ASSERT_EQ(got[c].size(), want[c].size()) << what;
        // Signs are compared on their own because 0.0 == -0.0 holds. Equal signs here and equal
        // values in the next loop together mean equal bits for numbers; a NaN fails even against a
        // NaN.
        for (std::size_t k = 0; k < want[c].size(); ++k)
            ASSERT_EQ(std::signbit(got[c][k]), std::signbit(want[c][k]))
                << what << ", channel " << c << ", pixel " << k;
        for (std::size_t k = 0; k < want[c].size(); ++k)
            ASSERT_EQ(got[c][k], want[c][k]) << what << ", channel " << c << ", pixel " << k;
    }
}

// Rows [r0, r1) x columns [c0, c1) of every channel (and its flags), copied.
struct Block {
    // The copy is packed, with rows of exactly cols pixels. Nothing outside the block lies in
    // these buffers, so a result that needs a pixel beyond the block cannot pick it up from the
    // surrounding image.
    std::vector<std::vector<double>> values;
    std::vector<std::vector<unsigned char>> flags;
    int rows = 0;
    int cols = 0;
    // The views point into values and own nothing, so the block must live as long as they are
    // used; calling this on a temporary block would leave them dangling.
    std::vector<despeckle::ImageView> views() const {
        std::vector<despeckle::ImageView> v;
        for (const auto& x : values) v.push_back(despeckle::ImageView::of(x.data(), rows, cols));
        return v;
    }
    std::vector<const unsigned char*> flagPointers() const {
        std::vector<const unsigned char*> f;
        for (const auto& x : flags) f.push_back(x.data());
        return f;
    }
};

// The bounds are half open and are not clipped here: callers pass ranges already cut to the stack.
// Without nodata the block has no flag vectors either, which keeps flagPointers empty.
Block blockOf(const Stack& s, int r0, int r1, int c0, int c1) {
    Block b;
    b.rows = r1 - r0;
    b.cols = c1 - c0;
    for (std::size_t c = 0; c < s.values.size(); ++c) {
        std::vector<double> v;
        std::vector<unsigned char> f;
        for (int r = r0; r < r1; ++r)
            for (int x = c0; x < c1; ++x) {
                // The index is that of the whole stack, so it steps by s.cols and not by the
                // block's width: row 2, column 3 of a stack 19 wide is pixel 41.
                const std::size_t k = static_cast<std::size_t>(r) * s.cols + x;
                v.push_back(s.values[c][k]);
                if (!s.flags.empty()) f.push_back(s.flags[c][k]);
            }
        b.values.push_back(v);
        if (!s.flags.empty()) b.flags.push_back(f);
    }
    return b;
}

// The floors of a stack cut into blocks of `side` pixels: the channels'
// floors of every block merged, then the guide's of every block with them.
despeckle::StackFloors floorsInBlocks(const Stack& s, int side) {
    const std::size_t count = s.values.size();
    despeckle::StackFloors floors;
    floors.channels.assign(count, 0.0);
    // Keeps the smallest positive floor. Zero stands for no floor yet in the total and for nothing
    // to add in a part, as with a block without any data: parts 0, 5, 3, 7 take the total through
    // 0, 5, 3, 3. The order of the blocks therefore does not matter.
    auto merge = [](double& into, double part) {
        if (part > 0.0 && (into == 0.0 || part < into)) into = part;
    };
    // The blocks are kept because they are walked twice.
    std::vector<Block> blocks;
    for (int r0 = 0; r0 < s.rows; r0 += side)
        for (int c0 = 0; c0 < s.cols; c0 += side)
            blocks.push_back(
                blockOf(s, r0, std::min(s.rows, r0 + side), c0, std::min(s.cols, c0 + side)));
    for (const Block& b : blocks) {
        despeckle::StackOptions so;
        so.noData = b.flagPointers();
        // Only the channels' floors of this part are merged. Its guide floor is passed over, since
        // the guide's floor is taken in the second walk with floors that hold for the whole stack.
        const despeckle::StackFloors part = despeckle::stackFloorsOf(b.views(), s.options, so);
        for (std::size_t c = 0; c < count; ++c) merge(floors.channels[c], part.channels[c]);
    }
    // This loop must not be joined with the one above: each block's guide floor is asked for with
    // the channels' floors merged over all blocks, and these are final only once the first loop
    // has ended.
    for (const Block& b : blocks) {
        despeckle::StackOptions so;
        so.noData = b.flagPointers();
        merge(floors.guide,
              despeckle::stackGuideFloorOf(b.views(), floors.channels, s.options, so));
    }
    return floors;
}

TEST(StackFloors, BlocksMergeToTheWholeStacksFloors) {
    for (const PartsCase& k : kCases) {
        const Stack s = stackOf(k, 23, 19);
        despeckle::StackOptions so;
        so.noData = s.allFlags();
        std::vector<despeckle::ImageView> views;
        for (const auto& v : s.values) views.push_back(despeckle::ImageView::of(v.data(), 23, 19));
        const despeckle::StackFloors whole = despeckle::stackFloorsOf(views, s.options, so);
        // Blocks of 1 make 437 single pixels, and blocks of 4 leave 3 rows and 3 columns over at
        // the edges; in the cases with nodata, both sizes give some blocks that lie wholly in the
        // empty corner. A side of 23 gives the whole stack as one block.
        for (int side : {1, 4, 23}) {
            const despeckle::StackFloors parts = floorsInBlocks(s, side);
            EXPECT_EQ(parts.channels, whole.channels) << k.name << ", blocks of " << side;
            EXPECT_EQ(parts.guide, whole.guide) << k.name << ", blocks of " << side;
        }
        // Guards the comparisons above, which would also pass if both sides were zero.
        EXPECT_GT(whole.guide, 0.0) << k.name;
    }
}

// Tiles of tileRows x tileCols, each with the data of its halo, assembled.
std::vector<std::vector<double>> tiledResult(const Stack& s, int tileRows, int tileCols,
                                             const despeckle::StackFloors& floors) {
    // The halo depends on the parameters, so it is asked for per stack. A smaller one would leave
    // out pixels that the tile's border needs.
    const int halo = despeckle::tileHalo(s.parameters);
    std::vector<std::vector<double>> out(
        s.values.size(), std::vector<double>(static_cast<std::size_t>(s.rows) * s.cols));
    for (int r0 = 0; r0 < s.rows; r0 += tileRows)
        for (int c0 = 0; c0 < s.cols; c0 += tileCols) {
            const int r1 = std::min(s.rows, r0 + tileRows);
            const int c1 = std::min(s.cols, c0 + tileCols);
            // The halo is cut at the image's edges, and dataRow, dataCol and the image's size tell
            // the filter where the data lies. With a halo of 4, a tile of rows 5 to 9 would get
            // rows 1 to 13, while a tile starting at row 0 would get nothing above it.
            const int d0 = std::max(0, r0 - halo), d1 = std::min(s.rows, r1 + halo);
            const int e0 = std::max(0, c0 - halo), e1 = std::min(s.cols, c1 + halo);
            const Block b = blockOf(s, d0, d1, e0, e1);
            despeckle::StackTile tile;
            tile.data = b.views();
            tile.dataRow = d0;
            tile.dataCol = e0;
            tile.imageRows = s.rows;
            tile.imageCols = s.cols;
            tile.row = r0;
            tile.col = c0;
            tile.rows = r1 - r0;
            tile.cols = c1 - c0;
            // The floors are those of the whole stack. Floors taken from the tile's own data could
            // be higher than the stack's, and would then differ from tile to tile.
            tile.floors = floors;
            despeckle::StackOptions so = s.stack;
            so.noData = b.flagPointers();
            const std::vector<despeckle::Image> part =
                despeckle::filterStackTile(tile, s.parameters, s.options, so);
            // The result covers the tile without its halo, so its index starts at the tile's
            // corner: for a tile 7 wide at row 5, column 7, image pixel (6, 9) is element 1 * 7 +
            // 2 = 9 of the part.
            for (std::size_t c = 0; c < part.size(); ++c)
                for (int r = r0; r < r1; ++r)
                    for (int x = c0; x < c1; ++x)
                        out[c][static_cast<std::size_t>(r) * s.cols + x] =
                            part[c].data()[static_cast<std::size_t>(r - r0) * tile.cols + (x - c0)];
        }
    return out;
}

TEST(FilterStackTile, TilesGiveTheWholeStacksResult) {
    struct Tiling {
        int rows, cols;
    };
    // One-row and one-column tiles consist of border only, 5 x 7 leaves smaller tiles at the right
    // and bottom edges (3 rows, 5 columns), and 23 x 19 is the whole image as a single tile.
    const Tiling tilings[] = {{1, 19}, {5, 7}, {11, 1}, {23, 19}};
    for (const PartsCase& k : kCases) {
        const Stack s = stackOf(k, 23, 19);
        const std::vector<std::vector<double>> whole = wholeResult(s);
        // Blocks of 6 line up with none of the smaller tilings, so the floors are merged over a
        // different cut than the tiles use.
        const despeckle::StackFloors floors = floorsInBlocks(s, 6);
        for (const Tiling& t : tilings)
            expectSameBits(
                tiledResult(s, t.rows, t.cols, floors), whole,
                k.name + ", tiles of " + std::to_string(t.rows) + " x " + std::to_string(t.cols));
        // Only the mode changes, and the result is still compared with the whole stack filtered in
        // the default mode, so this checks the tiling and the agreement of the two modes at once.
        Stack reference = s;
        reference.options.mode = despeckle::Mode::kReference;
        expectSameBits(tiledResult(reference, 8, 9, floors), whole, k.name + ", reference tiles");
    }
}

TEST(FilterStackTile, OneChannelIsFilterTile) {
    PartsCase k = kCases[3];
    k.channels = 1;
    // Needs a case with nodata, as flags[0] is read below. A single image takes its flags through
    // the run options, a stack through the stack options.
    const Stack s = stackOf(k, 17, 15);
    const despeckle::StackFloors floors = floorsInBlocks(s, 17);
    despeckle::RunOptions one = s.options;
    one.noData = s.flags[0].data();
    const despeckle::Image want =
        despeckle::filter(despeckle::ImageView::of(s.values[0].data(), 17, 15), s.parameters, one);
    expectSameBits(tiledResult(s, 6, 4, floors),
                   {std::vector<double>(want.data(), want.data() + want.size())},
                   "one channel in tiles");
}

// Serves one channel of a Stack as rows. It keeps no position, so ranges may be read again or in
// any order, and it holds a reference, so the Stack must outlive it.
class VectorSource final : public despeckle::RowSource {
  public:
    VectorSource(const Stack& s, std::size_t channel) : s_(s), channel_(channel) {}
    int rows() const override { return s_.rows; }
    int cols() const override { return s_.cols; }
    bool hasNoData() const override { return !s_.flags.empty(); }
    // Copies rows [r0, r1) to buffers the caller has sized. noData may be null, and must be null
    // when hasNoData() is false, since the stack then has no flags to copy from.
    void read(int r0, int r1, double* values, unsigned char* noData) override {
        const std::size_t first = static_cast<std::size_t>(r0) * s_.cols;
        const std::size_t count = static_cast<std::size_t>(r1 - r0) * s_.cols;
        std::copy_n(s_.values[channel_].begin() + static_cast<std::ptrdiff_t>(first), count,
                    values);
        if (noData != nullptr)
            std::copy_n(s_.flags[channel_].begin() + static_cast<std::ptrdiff_t>(first), count,
                        noData);
        ++reads;
    }
    int reads = 0;

  private:
    const Stack& s_;
    std::size_t channel_;
};

// Collects the rows of one channel. Each write must start where the last one ended, so a gap, a
// repeat or a swap fails the test; after a complete run next equals the number of rows.
class VectorSink final : public despeckle::RowSink {
  public:
    void write(int r0, int r1, const double* values, const unsigned char*) override {
        EXPECT_EQ(r0, next) << "rows out of order";
        next = r1;
        values_.insert(values_.end(), values, values + static_cast<std::size_t>(r1 - r0) * cols);
    }
    // Must be set before the first write: it gives the length of a row, and at 0 a write would
    // append nothing.
    int cols = 0;
    int next = 0;
    std::vector<double> values_;
};

std::vector<std::vector<double>> streamedResult(const Stack& s, int stripRows) {
    std::vector<VectorSource> sources;
    std::vector<VectorSink> sinks(s.values.size());
    // The sources are all in place before the next loop takes their addresses, because a growing
    // vector moves its elements and would leave earlier pointers dangling.
    for (std::size_t c = 0; c < s.values.size(); ++c) sources.emplace_back(s, c);
    std::vector<despeckle::RowSource*> in;
    std::vector<despeckle::RowSink*> out;
    for (std::size_t c = 0; c < s.values.size(); ++c) {
        sinks[c].cols = s.cols;
        in.push_back(&sources[c]);
        out.push_back(&sinks[c]);
    }
    despeckle::RunOptions options = s.options;
    options.stripRows = stripRows;
    // s.stack goes in with its noData empty, as the flags reach the stream through the sources,
    // strip by strip.
    despeckle::filterStackStream(in, out, s.parameters, options, s.stack);
    std::vector<std::vector<double>> r;
    for (const VectorSink& k : sinks) r.push_back(k.values_);
    return r;
}

TEST(FilterStackStream, StripsGiveTheWholeStacksResult) {
    for (const PartsCase& k : kCases) {
        const Stack s = stackOf(k, 37, 21);
        const std::vector<std::vector<double>> whole = wholeResult(s);
        // Neither 4 nor 13 divides 37, so these heights do not fit the image evenly: 4 leaves one
        // row over and 13 leaves 11.
        for (int strip : {1, 4, 13, 0})
            expectSameBits(streamedResult(s, strip), whole,
                           k.name + ", strips of " + std::to_string(strip));
    }
}

TEST(FilterStackStream, OneChannelIsFilterStream) {
    PartsCase k = kCases[3];
    k.channels = 1;
    const Stack s = stackOf(k, 29, 16);
    const std::vector<std::vector<double>> got = streamedResult(s, 5);
    despeckle::RunOptions one = s.options;
    one.noData = s.flags[0].data();
    // The yardstick is the whole image filtered in one call, so the stream is held to the
    // unstreamed result.
    const despeckle::Image want =
        despeckle::filter(despeckle::ImageView::of(s.values[0].data(), 29, 16), s.parameters, one);
    expectSameBits(got, {std::vector<double>(want.data(), want.data() + want.size())},
                   "one channel streamed");
}

// Counts the stage's rows, as the command line's bar does.
class CountingProgress final : public despeckle::ProgressSink {
  public:
    // A new stage replaces total but does not reset done, so rows reported in a second stage would
    // add to those of the first.
    void beginStage(std::string_view, std::int64_t total) override {
        ++stages;
        this->total = total;
    }
    void advance(std::int64_t n) override { done += n; }
    void finish() override { ++finished; }
    void interrupt() override {}
    int stages = 0;
    int finished = 0;
    std::int64_t total = 0;
    std::int64_t done = 0;
};

TEST(FilterStackStream, ReportsOneStageOverAllRows) {
    for (int aggregate : {0, 1}) {
        PartsCase k = kCases[0];
        k.aggregate = aggregate;
        const Stack s = stackOf(k, 31, 12);
        std::vector<VectorSource> sources{{s, 0}, {s, 1}};
        VectorSink a, b;
        a.cols = b.cols = s.cols;
        CountingProgress progress;
        despeckle::RunOptions options = s.options;
        options.stripRows = 6;
        options.progress = &progress;
        despeckle::filterStackStream({&sources[0], &sources[1]}, {&a, &b}, s.parameters, options,
                                     s.stack);
        EXPECT_EQ(progress.stages, 1);
        EXPECT_EQ(progress.finished, 1);
        // The scene has 31 rows, and a strip height of 6 leaves one over. Rows count once, with or
        // without aggregation: a stage that also counted its halo rows would end above 31.
        EXPECT_EQ(progress.total, 31);
        EXPECT_EQ(progress.done, 31);
    }
}

TEST(FilterStackStream, NegativeIntensityIsRefusedBeforeAnyRowIsWritten) {
    PartsCase k = kCases[0];
    k.intensity = true;
    Stack s = stackOf(k, 30, 10);
    // Row 27 of 30 is far beyond the first strip of 4 rows. A check made strip by strip would
    // already have let earlier rows out by then, which the sinks' next at the end would show.
    s.values[1][static_cast<std::size_t>(27) * 10 + 4] = -2.0;
    std::vector<VectorSource> sources{{s, 0}, {s, 1}};
    VectorSink a, b;
    a.cols = b.cols = s.cols;
    despeckle::RunOptions options = s.options;
    options.stripRows = 4;
    try {
        despeckle::filterStackStream({&sources[0], &sources[1]}, {&a, &b}, s.parameters, options,
                                     s.stack);
        // FAIL returns from the test, so the checks on the sinks below run only after the expected
        // exception. An exception of another type is not caught here and fails the test too.
        FAIL() << "no NegativeIntensity";
    } catch (const despeckle::NegativeIntensity& e) {
        EXPECT_EQ(e.row, 27);
        EXPECT_EQ(e.col, 4);
    }
    EXPECT_EQ(a.next, 0);
    EXPECT_EQ(b.next, 0);
}

TEST(StackParts, RefuseWhatTheyCannotFilter) {
    const Stack s = stackOf(kCases[0], 12, 10);
    const Block b = blockOf(s, 0, 12, 0, 10);
    // A valid tile over the whole 12 x 10 image. The refusals change one thing each, so that the
    // message found belongs to that change.
    despeckle::StackTile tile;
    tile.data = b.views();
    tile.imageRows = 12;
    tile.imageCols = 10;
    tile.rows = 12;
    tile.cols = 10;
    tile.floors = despeckle::stackFloorsOf(b.views(), s.options);
    // Returns the text of the library's error. If nothing is thrown, the fallback text contains
    // none of the expected fragments, so the comparison fails and prints it.
    auto message = [](auto call) -> std::string {
        try {
            call();
        } catch (const despeckle::Error& e) {
            return e.what();
        }
        return "(nothing thrown)";
    };
    struct Refusal {
        std::string name;
        std::string expected;
        std::function<void()> call;
    };
    FilterParameters twoPasses = s.parameters;
    twoPasses.passes = 2;
    despeckle::StackTile shortFloors = tile;
    shortFloors.floors.channels.pop_back();
    despeckle::StackTile narrow = tile;
    // One column more than the image has, starting from column 0.
    narrow.cols = 11;
    std::vector<double> other(12 * 9, 1.0);
    std::vector<VectorSource> sources{{s, 0}, {s, 1}};
    VectorSink sink;
    despeckle::RunOptions reference = s.options;
    reference.mode = despeckle::Mode::kReference;
    // The calls capture by reference and may run twice, as a failed check calls again to print the
    // message; they must not use up their inputs.
    const Refusal refusals[] = {
        {"floors per channel", "2 channels",
         [&] { despeckle::filterStackTile(shortFloors, s.parameters, s.options); }},
        {"tile outside", "outside the image",
         [&] { despeckle::filterStackTile(narrow, s.parameters, s.options); }},
        {"two passes", "passes must be 1",
         [&] { despeckle::filterStackTile(tile, twoPasses, s.options); }},
        {"shapes", "one shape",
         [&] {
             despeckle::stackFloorsOf({tile.data[0], despeckle::ImageView::of(other.data(), 12, 9)},
                                      s.options);
         }},
        {"guide floors", "one floor per channel",
         [&] { despeckle::stackGuideFloorOf(tile.data, {1.0}, s.options); }},
        {"sinks", "needs as many sinks",
         [&] {
             despeckle::filterStackStream({&sources[0], &sources[1]}, {&sink}, s.parameters,
                                          s.options);
         }},
        {"reference stream", "banded engine only",
         [&] {
             despeckle::filterStackStream({&sources[0], &sources[1]}, {&sink, &sink}, s.parameters,
                                          reference);
         }},
        {"no channel", "at least one channel",
         [&] { despeckle::filterStackStream({}, {}, s.parameters, s.options); }},
    };
    for (const Refusal& r : refusals)
        EXPECT_NE(message(r.call).find(r.expected), std::string::npos)
            << r.name << ": " << message(r.call);
}

// Hands the rows on to nothing, so that the heap holds the stream's own
// buffers only.
class DiscardingSink final : public despeckle::RowSink {
  public:
    // Keeps the end of the last write, which shows afterwards that the stream reached the bottom
    // of the scene.
    void write(int, int r1, const double*, const unsigned char*) override { rows = r1; }
    int rows = 0;
};

// The stream's heap: the same for a scene four times as tall, and at most
// linear in the channels (twice the channels, at most 2.5 times the bytes).
TEST(FilterStackStream, MemoryGrowsWithTheChannelsNotTheHeight) {
    auto peakOf = [](int channels, int rows) {
        PartsCase k = kCases[4];  // union class, aggregated, nodata
        k.channels = channels;
        const Stack s = stackOf(k, rows, 160);
        std::vector<VectorSource> sources;
        for (int c = 0; c < channels; ++c) sources.emplace_back(s, static_cast<std::size_t>(c));
        std::vector<DiscardingSink> sinks(static_cast<std::size_t>(channels));
        std::vector<despeckle::RowSource*> in;
        std::vector<despeckle::RowSink*> out;
        for (int c = 0; c < channels; ++c) {
            in.push_back(&sources[static_cast<std::size_t>(c)]);
            out.push_back(&sinks[static_cast<std::size_t>(c)]);
        }
        despeckle::RunOptions options = s.options;
        // The strip height is fixed so that only the scene's height and the channels vary between
        // runs: 120 rows are 4 strips, 480 rows are 16.
        options.stripRows = 30;
        // Made after the stack, sources and sinks, so that their memory is already in place when
        // the measurement starts and does not count as the stream's.
        const despeckle_test::HeapPeak heap;
        despeckle::filterStackStream(in, out, s.parameters, options, s.stack);
        EXPECT_EQ(sinks.back().rows, rows);
        return heap.peakAbove();
    };
    const std::int64_t short2 = peakOf(2, 120);
    const std::int64_t tall2 = peakOf(2, 480);
    // The last check sets this peak against the bare pixels of the scene: 4 channels x 480 x 160
    // doubles of 8 bytes, or 2457600 bytes.
    const std::int64_t tall4 = peakOf(4, 480);
    EXPECT_LE(tall2, short2 + short2 / 10) << "2 channels: 120 rows " << short2 << ", 480 rows";
    EXPECT_LE(tall4, tall2 * 5 / 2) << "480 rows: 2 channels " << tall2 << ", 4 channels";
    // The whole stack of 480 rows would not fit in what the stream holds.
    EXPECT_LT(tall4, std::int64_t{4} * 480 * 160 * 8);
}

}  // namespace
