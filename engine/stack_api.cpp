// The library's stack entry points (include/despeckle/despeckle.h): a stack
// whole (filterStack), a tile of one (filterStackTile) and a stack streamed
// in strips (filterStackStream), all through one joint run of prepared
// channels, so that a tile's or a strip's rows are the whole stack's to the
// bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "despeckle/despeckle.h"
#include "engine/api_support.h"
#include "engine/joint_engine.h"
#include "engine/parallel_engine.h"
#include "engine/run_settings.h"
#include "filter/floor.h"
#include "filter/joint_filter.h"
#include "filter/joint_presets.h"
#include "filter/presets.h"

namespace despeckle {

namespace {

using detail::allocateImage;
using detail::checkShape;
using detail::copyOf;

std::string shapeText(int rows, int cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// Error unless every channel has the first one's shape.
template <typename ShapeOf>
void checkOneShape(std::size_t count, ShapeOf shapeOf) {
    if (count == 0) throw Error("a stack needs at least one channel (it has none)");
    const auto [rows, cols] = shapeOf(0);
    for (std::size_t c = 1; c < count; ++c) {
        const auto [r, k] = shapeOf(c);
        if (r != rows || k != cols)
            throw Error("the channels of a stack must have one shape: channel " +
                        std::to_string(c) + " is " + shapeText(r, k) + " pixels, channel 0 " +
                        shapeText(rows, cols));
    }
}

// Each channel's nodata flags (null: all data), from the stack's list or
// the run's one mask for all.
std::vector<const unsigned char*> channelFlags(std::size_t count, const RunOptions& options,
                                               const StackOptions& stack) {
    if (!stack.noData.empty() && stack.noData.size() != count)
        throw Error("the stack's nodata has " + std::to_string(stack.noData.size()) +
                    " masks for " + std::to_string(count) + " channels (one per channel, or none)");
    if (!stack.noData.empty() && options.noData != nullptr)
        throw Error("nodata flags given twice: RunOptions::noData and StackOptions::noData");
    if (!stack.noData.empty()) return stack.noData;
    return std::vector<const unsigned char*>(count, options.noData);
}

// What prepareChannel does with a negative intensity: a run refuses it; a
// floor's scan places nothing there (as floorOf passes it over).
enum class Negatives { kRefuse, kAsZero };

// A channel as the joint stages read it: nodata pixels 0 and intensities
// their roots; a negative intensity is refused with its place in the whole
// image (the channel's rows begin at firstRow, its columns at firstCol), or
// taken as 0.
void prepareChannel(Matrix<double>& m, const unsigned char* flags, Domain domain, int firstRow,
                    int firstCol, Negatives negatives = Negatives::kRefuse) {
    const std::size_t pixels = static_cast<std::size_t>(m.rows) * m.cols;
    for (std::size_t k = 0; k < pixels; ++k) {
        double& x = m.data[k];
        // A channel's nodata is never read, whatever it holds.
        if (flags != nullptr && flags[k] != 0) {
            x = 0.0;
            continue;
        }
        if (domain != Domain::kIntensity) continue;
        if (x < 0.0) {
            if (negatives == Negatives::kAsZero) {
                x = 0.0;
                continue;
            }
            throw NegativeIntensity(
                firstRow + static_cast<int>(k / static_cast<std::size_t>(m.cols)),
                firstCol + static_cast<int>(k % static_cast<std::size_t>(m.cols)), x);
        }
        x = std::sqrt(x);
    }
}

// The channels' flags as the joint stages read them, copied into `masks`
// (rows x cols each): empty when no channel has flags.
JointNodata masksOf(const std::vector<const unsigned char*>& flags, int rows, int cols,
                    std::vector<Matrix<unsigned char>>& masks) {
    const std::size_t count = flags.size();
    const std::size_t pixels = static_cast<std::size_t>(rows) * cols;
    masks.assign(count, Matrix<unsigned char>{});
    JointNodata nodata;
    for (std::size_t c = 0; c < count; ++c) {
        if (flags[c] == nullptr) continue;
        if (nodata.empty()) nodata.assign(count, nullptr);
        Matrix<unsigned char>& m = masks[c];
        m.rows = rows;
        m.cols = cols;
        if (m.allocate(rows, cols) != 0) throw std::bad_alloc();
        std::copy(flags[c], flags[c] + pixels, m.data);
        nodata[c] = &m;
    }
    return nodata;
}

JointScatterers jointScatterersOf(StackScatterers s) {
    switch (s) {
        case StackScatterers::kUnion:
            return JointScatterers::kUnion;
        case StackScatterers::kChannel:
            return JointScatterers::kChannel;
        case StackScatterers::kGuide:
            break;
    }
    return JointScatterers::kGuide;
}

StackScatterers stackScatterersOf(JointScatterers s) {
    switch (s) {
        case JointScatterers::kUnion:
            return StackScatterers::kUnion;
        case JointScatterers::kChannel:
            return StackScatterers::kChannel;
        case JointScatterers::kGuide:
            break;
    }
    return StackScatterers::kGuide;
}

JointOptions jointOptionsOf(const FilterParameters& parameters, const StackOptions& stack) {
    JointOptions joint;
    joint.scatterers = jointScatterersOf(stack.scatterers);
    joint.channelScattererLooks = stack.channelScattererLooks;
    if (parameters.scatterers() && joint.scatterers != JointScatterers::kGuide &&
        !(joint.channelScattererLooks > 0.0f))
        throw Error(
            "channelScattererLooks must be positive for the channels' scatterer class "
            "(it is " +
            std::to_string(joint.channelScattererLooks) + ")");
    return joint;
}

// The checks of a stack of more than one channel that filter() has no part
// of.
void checkJoint(const FilterParameters& parameters, const RunOptions& options, std::size_t count) {
    if (options.threads < 0 || options.bandRows < 0)
        throw Error("threads and bandRows must not be negative");
    if (parameters.passes != 1)
        throw Error("passes must be 1 for a stack of " + std::to_string(count) +
                    " channels (its joint regions replace the guided second pass)");
    if (options.floor)
        throw Error("a stack raises each channel to its own floor: RunOptions::floor is not taken");
}

// The joint run of prepared channels (all rows x cols): result rows
// [rowBegin, rowEnd) of every channel, in amplitudes, 0 at a channel's
// nodata; with `floors` raised to those rather than the channels' own.
std::vector<Matrix<double>> runJoint(std::vector<Matrix<double>>& work,
                                     const std::vector<const unsigned char*>& flags,
                                     const FilterParameters& parameters, const RunOptions& options,
                                     const JointOptions& joint, const JointFloors* floors,
                                     int rowBegin, int rowEnd) {
    const int rows = work.front().rows;
    const int cols = work.front().cols;
    std::vector<Matrix<unsigned char>> masks;
    const JointNodata nodata = masksOf(flags, rows, cols, masks);
    std::vector<Matrix<double>> result;
    if (options.mode == Mode::kReference) {
        Progress disabled;
        ProgressSink& bar = options.progress != nullptr ? *options.progress : disabled;
        if (options.cancel != nullptr && options.cancel->load()) throw Cancelled();
        bar.beginStage("Filtering", 1);
        result = jointFilter(work, parameters, joint, nodata, nullptr, floors);
        bar.advance(1);
        bar.finish();
        if (rowBegin != 0 || rowEnd != rows)
            for (Matrix<double>& r : result) {
                Matrix<double> part = allocateImage(rowEnd - rowBegin, cols);
                for (int i = rowBegin; i < rowEnd; ++i)
                    std::copy(r.rowTable[i], r.rowTable[i] + cols, part.rowTable[i - rowBegin]);
                r = std::move(part);
            }
    } else {
        JointEngine engine(parameters, joint, engineSettingsOf(options));
        if (!engine.run(work, nodata, result, options.progress, floors, rowBegin, rowEnd))
            throw Cancelled();
        if (options.stats != nullptr) *options.stats = engine.stats();
    }
    return result;
}

// Result rows of channel c, amplitudes with 0 at nodata, in the caller's
// values: squared for intensities, nodata at noDataValue (unless the
// caller marks them itself). `flags` are the rows' own.
void finishRows(double* values, std::size_t pixels, const unsigned char* flags,
                const RunOptions& options, bool markNoData) {
    for (std::size_t k = 0; k < pixels; ++k) {
        if (flags != nullptr && flags[k] != 0) {
            if (markNoData) values[k] = options.noDataValue;
        } else if (options.domain == Domain::kIntensity) {
            values[k] = values[k] * values[k];
        }
    }
}

JointFloors jointFloorsOf(const StackFloors& floors, std::size_t count) {
    if (floors.channels.size() != count)
        throw Error("the stack's floors have " + std::to_string(floors.channels.size()) +
                    " channel floors for " + std::to_string(count) + " channels");
    return JointFloors{floors.channels, floors.guide};
}

}  // namespace

StackSetting stackSettingFor(double looks, int channels, bool faster) {
    if (!(looks > 0.0) || !std::isfinite(looks))
        throw Error("looks must be a positive number (it is " + std::to_string(looks) + ")");
    if (channels < 1)
        throw Error("a stack has at least one channel (it has " + std::to_string(channels) + ")");
    StackSetting s;
    if (channels == 1) {
        s.parameters = presetParameters(presetFor(looks), faster);
        s.options.channelScattererLooks = s.parameters.scattererLooks;
        return s;
    }
    const JointSetting joint = jointSettingFor(looks, channels);
    s.parameters = joint.parameters;
    s.options.scatterers = stackScatterersOf(joint.options.scatterers);
    s.options.channelScattererLooks = joint.options.channelScattererLooks;
    return s;
}

std::vector<Image> filterStack(std::vector<Image>&& channels, const FilterParameters& parameters,
                               const RunOptions& options, const StackOptions& stack) {
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    const std::size_t count = channels.size();
    checkOneShape(count, [&](std::size_t c) {
        return std::pair<int, int>(channels[c].rows(), channels[c].cols());
    });
    const int rows = channels.front().rows();
    const int cols = channels.front().cols();
    checkShape(rows, cols, parameters);
    if (options.threads < 0 || options.bandRows < 0)
        throw Error("threads and bandRows must not be negative");
    const std::vector<const unsigned char*> flags = channelFlags(count, options, stack);
    if (count == 1) {
        // One channel is today's filter, to the bit.
        RunOptions own = options;
        own.noData = flags[0];
        std::vector<Image> out;
        out.push_back(filter(std::move(channels.front()), parameters, own));
        return out;
    }
    checkJoint(parameters, options, count);
    const JointOptions joint = jointOptionsOf(parameters, stack);
    const std::size_t pixels = static_cast<std::size_t>(rows) * cols;
    std::vector<Matrix<double>> work(count);
    for (std::size_t c = 0; c < count; ++c) work[c] = std::move(channels[c]);
    channels.clear();
    try {
        for (std::size_t c = 0; c < count; ++c)
            prepareChannel(work[c], flags[c], options.domain, 0, 0);
        std::vector<Matrix<double>> result =
            runJoint(work, flags, parameters, options, joint, nullptr, 0, rows);
        work.clear();
        std::vector<Image> out;
        out.reserve(count);
        for (std::size_t c = 0; c < count; ++c) {
            finishRows(result[c].data, pixels, flags[c], options, true);
            out.push_back(static_cast<Image>(std::move(result[c])));
        }
        return out;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("not enough memory to filter a stack of " + std::to_string(count) +
                          " channels of " + shapeText(rows, cols) + " pixels");
    }
}

double stackGuideFloorOf(const std::vector<ImageView>& channels,
                         const std::vector<double>& channelFloors, const RunOptions& options,
                         const StackOptions& stack) {
    const std::size_t count = channels.size();
    checkOneShape(count, [&](std::size_t c) {
        return std::pair<int, int>(channels[c].rows, channels[c].cols);
    });
    if (channelFloors.size() != count)
        throw Error("stackGuideFloorOf takes one floor per channel (" +
                    std::to_string(channelFloors.size()) + " for " + std::to_string(count) +
                    " channels)");
    const std::vector<const unsigned char*> flags = channelFlags(count, options, stack);
    const int rows = channels.front().rows;
    const int cols = channels.front().cols;
    if (rows < 1 || cols < 1) return 0.0;
    try {
        // The channels as a run raises them, and the guide the run would make
        // of them: its pixels are the run's guide's pixels to the bit.
        std::vector<Matrix<double>> values(count);
        for (std::size_t c = 0; c < count; ++c) {
            values[c] = copyOf(channels[c]);
            prepareChannel(values[c], flags[c], options.domain, 0, 0, Negatives::kAsZero);
            raiseRowsToFloor(values[c], channelFloors[c], 0, rows);
        }
        std::vector<Matrix<unsigned char>> masks;
        const JointNodata nodata = masksOf(flags, rows, cols, masks);
        const Matrix<double> guide = jointGuide(values, nodata);
        FloorScan scan;
        scanFloorRows(guide, 0, rows, &scan);
        return scan.floor();
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("not enough memory for the guide's floor of a stack of " +
                          std::to_string(count) + " channels of " + shapeText(rows, cols) +
                          " pixels");
    }
}

StackFloors stackFloorsOf(const std::vector<ImageView>& channels, const RunOptions& options,
                          const StackOptions& stack) {
    const std::size_t count = channels.size();
    checkOneShape(count, [&](std::size_t c) {
        return std::pair<int, int>(channels[c].rows, channels[c].cols);
    });
    const std::vector<const unsigned char*> flags = channelFlags(count, options, stack);
    StackFloors floors;
    for (std::size_t c = 0; c < count; ++c) {
        RunOptions own = options;
        own.noData = flags[c];
        floors.channels.push_back(floorOf(channels[c], own));
    }
    StackOptions perChannel = stack;
    perChannel.noData = flags;
    RunOptions noShared = options;
    noShared.noData = nullptr;
    floors.guide = stackGuideFloorOf(channels, floors.channels, noShared, perChannel);
    return floors;
}

std::vector<Image> filterStackTile(const StackTile& tile, const FilterParameters& parameters,
                                   const RunOptions& options, const StackOptions& stack) {
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    const std::size_t count = tile.data.size();
    checkOneShape(count, [&](std::size_t c) {
        return std::pair<int, int>(tile.data[c].rows, tile.data[c].cols);
    });
    const ImageView& first = tile.data.front();
    const int halo = tileHalo(parameters);
    detail::checkTilePlace({tile.dataRow, tile.dataCol, first.rows, first.cols, tile.imageRows,
                            tile.imageCols, tile.row, tile.col, tile.rows, tile.cols},
                           halo);
    const std::vector<const unsigned char*> flags = channelFlags(count, options, stack);
    const JointFloors floors = jointFloorsOf(tile.floors, count);
    if (count == 1) {
        Tile one;
        one.data = first;
        one.dataRow = tile.dataRow;
        one.dataCol = tile.dataCol;
        one.imageRows = tile.imageRows;
        one.imageCols = tile.imageCols;
        one.row = tile.row;
        one.col = tile.col;
        one.rows = tile.rows;
        one.cols = tile.cols;
        one.floor = floors.channels[0];
        RunOptions own = options;
        own.noData = flags[0];
        std::vector<Image> out;
        out.push_back(filterTile(one, parameters, own));
        return out;
    }
    RunOptions own = options;
    own.floor.reset();  // the tile's floors are the stack's, not one of the run's
    checkJoint(parameters, own, count);
    const JointOptions joint = jointOptionsOf(parameters, stack);
    checkShape(first.rows, first.cols, parameters);
    try {
        std::vector<Matrix<double>> work(count);
        for (std::size_t c = 0; c < count; ++c) {
            work[c] = copyOf(tile.data[c]);
            prepareChannel(work[c], flags[c], options.domain, tile.dataRow, tile.dataCol);
        }
        const int rowBegin = tile.row - tile.dataRow;
        std::vector<Matrix<double>> result =
            runJoint(work, flags, parameters, own, joint, &floors, rowBegin, rowBegin + tile.rows);
        work.clear();
        const int colBegin = tile.col - tile.dataCol;
        std::vector<Image> out;
        out.reserve(count);
        std::vector<unsigned char> rowFlags(static_cast<std::size_t>(tile.cols));
        for (std::size_t c = 0; c < count; ++c) {
            Image part(tile.rows, tile.cols);
            for (int r = 0; r < tile.rows; ++r) {
                double* to = part.data() + static_cast<std::size_t>(r) * tile.cols;
                const double* from = result[c].rowTable[r] + colBegin;
                std::copy(from, from + tile.cols, to);
                const unsigned char* f = nullptr;
                if (flags[c] != nullptr)
                    f = flags[c] + static_cast<std::size_t>(rowBegin + r) * first.cols + colBegin;
                finishRows(to, static_cast<std::size_t>(tile.cols), f, options, true);
            }
            out.push_back(std::move(part));
        }
        return out;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("not enough memory to filter a tile of " +
                          shapeText(tile.rows, tile.cols) + " pixels of a stack of " +
                          std::to_string(count) + " channels");
    }
}

namespace {

// One channel's rows [d0, d1) as read from its source.
struct ChannelStrip {
    Matrix<double> values;
    std::vector<unsigned char> flags;  // empty: the source flags nothing
    void read(RowSource& source, int d0, int d1) {
        values.resize(d1 - d0, source.cols());  // the same shape keeps its buffer
        unsigned char* f = nullptr;
        if (source.hasNoData()) {
            flags.resize(static_cast<std::size_t>(d1 - d0) * source.cols());
            f = flags.data();
        }
        source.read(d0, d1, values.data, f);
    }
    const unsigned char* flagData() const { return flags.empty() ? nullptr : flags.data(); }
};

// Result rows per strip of a stack of `count` channels: the channels' input
// strips with their flags and masks, the guides the run makes of them and
// the results, within kStreamBudget; at least a band for every thread.
int stackStripRows(const FilterParameters& parameters, int cols, std::size_t count,
                   const RunOptions& options) {
    if (options.stripRows > 0) return options.stripRows;
    const std::int64_t halo = tileHalo(parameters);
    const std::int64_t channels = static_cast<std::int64_t>(count);
    // Per channel: values, flags and the run's mask; per pixel of the run:
    // the guide, the scatterer guide, the mirrored guide and the mask.
    const std::int64_t perDataRow = std::int64_t{cols} * (channels * 10 + 25);
    const std::int64_t perResultRow = std::int64_t{cols} * channels * 8;
    const std::int64_t left = kStreamBudget - 2 * halo * perDataRow;
    std::int64_t strip = std::max<std::int64_t>(left / (perDataRow + perResultRow), 0);
    const std::int64_t threads = resolveThreadCount(options.threads);
    strip = std::max<std::int64_t>({strip, threads * kSmallestBand, halo, 1});
    return static_cast<int>(std::min<std::int64_t>(strip, INT32_MAX));
}

// The floors of a streamed stack (stackFloorsOf's), its sources read in
// strips of `dataRows` rows: first channel by channel, which also refuses a
// negative intensity before any row reaches a sink, then, only when the
// guide can have empty pixels, every channel's strips together for the
// guide's floor.
JointFloors streamedFloors(const std::vector<RowSource*>& sources,
                           std::vector<ChannelStrip>& strips, int dataRows,
                           const RunOptions& options) {
    const std::size_t count = sources.size();
    const int rows = sources.front()->rows();
    const int cols = sources.front()->cols();
    auto checkCancel = [&] {
        if (options.cancel != nullptr && options.cancel->load()) throw Cancelled();
    };
    // First pass, channel by channel: the floors, and any negative
    // intensity refused before a row reaches a sink.
    JointFloors floors;
    bool flagged = false;
    for (std::size_t c = 0; c < count; ++c) {
        FloorScan scan;
        for (int r0 = 0; r0 < rows; r0 += dataRows) {
            checkCancel();
            const int r1 = std::min(rows, r0 + dataRows);
            ChannelStrip& strip = strips[c];
            strip.read(*sources[c], r0, r1);
            const unsigned char* f = strip.flagData();
            if (f != nullptr)
                flagged = flagged || std::any_of(strip.flags.begin(), strip.flags.end(),
                                                 [](unsigned char x) { return x != 0; });
            prepareChannel(strip.values, f, options.domain, r0, 0);
            scanFloorRows(strip.values, 0, strip.values.rows, &scan);
        }
        floors.channels.push_back(scan.floor());
    }
    // The guide is positive wherever a channel has data and the floors'
    // squares do not underflow; only then may its floor be left at 0,
    // which raises nothing, as the whole stack's floor would not.
    const bool guideFloorMatters =
        flagged || std::any_of(floors.channels.begin(), floors.channels.end(),
                               [](double f) { return !(f >= 1e-150); });
    if (guideFloorMatters) {
        FloorScan scan;
        StackOptions perChannel;
        perChannel.noData.resize(count);
        RunOptions own = options;
        own.noData = nullptr;
        for (int r0 = 0; r0 < rows; r0 += dataRows) {
            checkCancel();
            const int r1 = std::min(rows, r0 + dataRows);
            std::vector<ImageView> views;
            for (std::size_t c = 0; c < count; ++c) {
                strips[c].read(*sources[c], r0, r1);
                views.push_back(ImageView::of(strips[c].values.data, r1 - r0, cols));
                perChannel.noData[c] = strips[c].flagData();
            }
            const double f = stackGuideFloorOf(views, floors.channels, own, perChannel);
            if (f > 0.0) scan.add(f);
        }
        floors.guide = scan.floor();
    }
    return floors;
}

}  // namespace

void filterStackStream(const std::vector<RowSource*>& sources, const std::vector<RowSink*>& sinks,
                       const FilterParameters& parameters, const RunOptions& options,
                       const StackOptions& stack) {
    if (std::string e = checkParameters(parameters); !e.empty()) throw Error(e);
    const std::size_t count = sources.size();
    if (count == 0) throw Error("a stack needs at least one channel (it has none)");
    if (sinks.size() != count)
        throw Error("a stream of " + std::to_string(count) +
                    " channels needs as many sinks (it has " + std::to_string(sinks.size()) + ")");
    for (std::size_t c = 0; c < count; ++c)
        if (sources[c] == nullptr || sinks[c] == nullptr)
            throw Error("channel " + std::to_string(c) + " of the stream has no source or no sink");
    checkOneShape(count, [&](std::size_t c) {
        return std::pair<int, int>(sources[c]->rows(), sources[c]->cols());
    });
    if (count == 1) {
        filterStream(*sources[0], *sinks[0], parameters, options);
        return;
    }
    if (options.mode != Mode::kBanded)
        throw Error("filterStream runs the banded engine only (Mode::kBanded)");
    checkJoint(parameters, options, count);
    const JointOptions joint = jointOptionsOf(parameters, stack);
    const int rows = sources.front()->rows();
    const int cols = sources.front()->cols();
    bool anyNoData = false;
    for (RowSource* s : sources) anyNoData = anyNoData || s->hasNoData();
    RunOptions planned = options;
    planned.overlapIo = false;
    planned.stripRows = stackStripRows(parameters, cols, count, options);
    const StreamPlan plan = planStream(parameters, rows, cols, anyNoData, planned);
    auto checkCancel = [&] {
        if (options.cancel != nullptr && options.cancel->load()) throw Cancelled();
    };

    Progress disabled;
    ProgressSink& bar = options.progress != nullptr ? *options.progress : disabled;
    bool stageOpen = false;
    try {
        std::vector<ChannelStrip> strips(count);
        const JointFloors floors = streamedFloors(sources, strips, plan.dataRows, options);

        // The strips: each channel's rows with the halo around them, the
        // joint run over the strip's own rows, every channel's rows to its
        // sink.
        detail::StripProgress forward(bar);
        RunOptions own = options;
        own.progress = options.progress != nullptr ? &forward : nullptr;
        RunStats total;
        RunStats stripStats;
        own.stats = &stripStats;
        bar.beginStage("Filtering", rows);
        stageOpen = true;
        std::vector<Matrix<double>> work(count);
        std::vector<const unsigned char*> flags(count);
        for (int s0 = 0; s0 < rows; s0 += plan.stripRows) {
            checkCancel();
            const int s1 = std::min(rows, s0 + plan.stripRows);
            const int d0 = std::max(0, s0 - plan.halo);
            const int d1 = std::min(rows, s1 + plan.halo);
            for (std::size_t c = 0; c < count; ++c) {
                strips[c].read(*sources[c], d0, d1);
                flags[c] = strips[c].flagData();
                prepareChannel(strips[c].values, flags[c], options.domain, d0, 0);
                work[c] = std::move(strips[c].values);
            }
            std::vector<Matrix<double>> result =
                runJoint(work, flags, parameters, own, joint, &floors, s0 - d0, s1 - d0);
            total.add(stripStats);
            const std::size_t pixels = static_cast<std::size_t>(s1 - s0) * cols;
            for (std::size_t c = 0; c < count; ++c) {
                const unsigned char* f = flags[c] != nullptr
                                             ? flags[c] + static_cast<std::size_t>(s0 - d0) * cols
                                             : nullptr;
                finishRows(result[c].data, pixels, f, options, options.markNoData);
                sinks[c]->write(s0, s1, result[c].data, f);
                // The strip's buffer serves the next strip's rows.
                strips[c].values = std::move(work[c]);
            }
        }
        bar.finish();
        stageOpen = false;
        if (options.stats != nullptr) *options.stats = total;
    } catch (const std::bad_alloc&) {
        if (stageOpen) bar.interrupt();
        throw OutOfMemory("not enough memory to filter strips of " +
                          std::to_string(plan.stripRows) + " rows of a stack of " +
                          std::to_string(count) + " channels of " + shapeText(rows, cols) +
                          " pixels");
    } catch (...) {
        if (stageOpen) bar.interrupt();
        throw;
    }
}

}  // namespace despeckle
