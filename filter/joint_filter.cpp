/*
 * Filters a stack of equally sized channels in whole-image steps. The input is copied, its nodata
 * zeroed and its floors raised; the copies give the raw guide, the scatterer masks and the
 * similarity guide, and from the last come structure, kernels and padded images. The seed loop
 * then grows one shared region per pixel and reduces it to a mean per channel, using lambdas that
 * read those images and a few buffers refilled for each seed. Without aggregation a seed's mean
 * becomes its result at once; with it the means go into per-channel records that are read after
 * the last seed.
 */
#include "filter/joint_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "filter/floor.h"
#include "filter/kernel_forming.h"
#include "filter/mirror_padding.h"
#include "filter/neighbour_order.h"
#include "filter/region_estimate.h"
#include "filter/region_growing.h"
#include "filter/scatterers.h"
#include "filter/structure_estimation.h"
#include "matrix/oval_array.h"

namespace {

// An index past the end of nodata and a null entry both read as "has data", so an empty vector
// means a stack without nodata. The order of the tests guards the dereference.
bool missing(const JointNodata& nodata, std::size_t c, int y, int x) {
    return c < nodata.size() && nodata[c] != nullptr && nodata[c]->rowTable[y][x] != 0;
}

// Takes over the dimensions and not the values: whoever gets the matrix has to fill it before
// reading it.
Matrix<double> sameShape(const Matrix<double>& like) {
    Matrix<double> m;
    m.resize(like.rows, like.cols);
    return m;
}

}  // namespace

// Works on squared amplitudes, so the contrast is one of intensity. With others at 1 and 3 their
// mean intensity is (1 + 9) / 2 = 5, and at a contrast of 10 the pixel needs 50: an amplitude of 8
// (64) passes, 7 (49) does not. The mask of c itself is not consulted, so the caller has to rule
// out its nodata first.
bool standsOutOfTheOtherChannels(const std::vector<const Matrix<double>*>& values,
                                 const JointNodata& nodata, std::size_t c, int y, int x) {
    double sum = 0.0;
    int others = 0;
    for (std::size_t d = 0; d < values.size(); ++d) {
        if (d == c || missing(nodata, d, y, x)) continue;
        const double v = values[d]->rowTable[y][x];
        sum = sum + v * v;
        ++others;
    }
    // Returning here also keeps the division below from a count of zero.
    if (others == 0) return true;
    const double v = values[c]->rowTable[y][x];
    return v * v >= kLeastContrast * (sum / others);
}

// Expects at least one channel, since the shape comes from the first. Amplitudes 3 and 4, both
// valid, give sqrt(25 / 2) = 3.54; if the 3 is nodata the result is 4 itself, and with neither
// valid it is 0, which callers raise to a floor afterwards.
Matrix<double> jointGuide(const std::vector<Matrix<double>>& channels, const JointNodata& nodata) {
    const std::size_t count = channels.size();
    Matrix<double> guide = sameShape(channels.front());
    for (int y = 0; y < guide.rows; ++y)
        for (int x = 0; x < guide.cols; ++x) {
            double sum = 0.0;
            int valid = 0;
            double single = 0.0;
            for (std::size_t c = 0; c < count; ++c) {
                if (missing(nodata, c, y, x)) continue;
                const double v = channels[c].rowTable[y][x];
                // Holds the last valid value, which is the sole one when valid ends at 1; the
                // square root of its square might differ in the last bit.
                single = v;
                sum = sum + v * v;
                ++valid;
            }
            // One channel's amplitude is its own guide, to the bit.
            guide.rowTable[y][x] =
                valid == 0 ? 0.0 : (valid == 1 ? single : std::sqrt(sum / valid));
        }
    return guide;
}

std::vector<Matrix<double>> jointFilter(const std::vector<Matrix<double>>& input,
                                        const FilterParameters& parameters,
                                        const JointOptions& options, const JointNodata& nodata,
                                        JointRegions* regionsOut, const JointFloors* floors) {
    // Has to come before the reads of front() below, which are undefined on an empty vector.
    if (input.empty()) throw std::invalid_argument("jointFilter: no channel");
    const std::size_t count = input.size();
    const int rows = input.front().rows;
    const int cols = input.front().cols;
    for (const Matrix<double>& m : input)
        if (m.rows != rows || m.cols != cols)
            throw std::invalid_argument("jointFilter: the channels differ in size");
    // missing() would take a channel beyond a short list as fully valid, so a list of the wrong
    // length is refused here.
    if (!nodata.empty() && nodata.size() != count)
        throw std::invalid_argument("jointFilter: one nodata mask per channel, or none");

    // The floor-raised channels, nodata at 0 before the floor as today.
    std::vector<Matrix<double>> values = input;
    // Zeroing comes before the raise, so that a value behind the mask cannot pass for data when
    // the channel's floor is found. After the raise a nodata pixel may hold a floor value, so
    // later steps ask the mask and not the pixel whether there is data.
    for (std::size_t c = 0; c < count; ++c) {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                if (missing(nodata, c, y, x)) values[c].rowTable[y][x] = 0.0;
        // With floors handed in there must be one per channel: at() throws std::out_of_range when
        // the list is too short.
        if (floors != nullptr)
            raiseRowsToFloor(values[c], floors->channels.at(c), 0, rows);
        else
            raiseFloor(values[c]);
    }
    // True where no channel has data. Such pixels are kept out of ordinary regions and get an
    // empty region as seeds.
    auto noneValid = [&](int y, int x) {
        for (std::size_t c = 0; c < count; ++c)
            if (!missing(nodata, c, y, x)) return false;
        return true;
    };

    // Built from the raised channels. It stays as it is after its own raise: scatterer regions are
    // grown on it later, where the similarity guide already has the targets lowered.
    Matrix<double> raw = jointGuide(values, nodata);
    double guideFloor = 0.0;
    if (floors != nullptr) {
        guideFloor = floors->guide;
    } else {
        // The scan reads the guide before it is raised. The floor is kept in guideFloor because
        // the guides rebuilt from the channels further down need the same one.
        FloorScan scan;
        scanFloorRows(raw, 0, rows, &scan);
        guideFloor = scan.floor();
    }
    raiseRowsToFloor(raw, guideFloor, 0, rows);

    // The scatterer class and the guide of the similarities.
    const bool withScatterers = parameters.scatterers();
    Matrix<unsigned char> mask;
    // Starts as a copy of the raw guide, which is what the similarities use when there is no
    // scatterer class.
    Matrix<double> similarityGuide = raw;
    // kProduct: per channel the image its patches are compared on.
    std::vector<Matrix<double>> channelGuides;
    // kChannel: per channel its own targets, and their test's pixel ratio.
    std::vector<Matrix<unsigned char>> ownMasks;
    double channelPixelRatio = 0.0;
    const bool product = options.similarity == JointSimilarity::kProduct;
    if (withScatterers) {
        mask.resize(rows, cols);
        if (options.scatterers == JointScatterers::kGuide) {
            findScatterers(
                raw, scattererTestFor(parameters.scattererLooks, parameters.scattererFalseAlarm), 0,
                rows, mask, similarityGuide);
            if (product) {
                // A channel's patches see the guide's targets at the guide's
                // background level, every other pixel as its own value.
                channelGuides = values;
                // The mask comes from the joint guide, so a target pixel is replaced in each
                // channel alike, whether or not it is bright there.
                for (std::size_t c = 0; c < count; ++c)
                    for (int y = 0; y < rows; ++y)
                        for (int x = 0; x < cols; ++x)
                            if (mask.rowTable[y][x] != 0)
                                channelGuides[c].rowTable[y][x] = similarityGuide.rowTable[y][x];
            }
        } else if (options.scatterers == JointScatterers::kChannel) {
            if (product)
                throw std::invalid_argument(
                    "jointFilter: the channels' own scatterer classes take the guide's "
                    "similarity");
            // The guide's targets, which no channel averages, and each
            // channel's own, which that channel alone keeps.
            Matrix<double> guideTargets = sameShape(raw);
            findScatterers(
                raw, scattererTestFor(parameters.scattererLooks, parameters.scattererFalseAlarm), 0,
                rows, mask, guideTargets);
            // This test is set for one channel's looks, not the guide's. Its pixel ratio is kept
            // below for growing the channels' own scatterer regions.
            const ScattererTest test =
                scattererTestFor(options.channelScattererLooks, parameters.scattererFalseAlarm);
            channelGuides.resize(count);
            ownMasks.resize(count);
            for (std::size_t c = 0; c < count; ++c) {
                channelGuides[c] = sameShape(raw);
                ownMasks[c].resize(rows, cols);
                findScatterers(values[c], test, 0, rows, ownMasks[c], channelGuides[c]);
            }
            // Pointers into values, which is not resized from here on, so they stay valid.
            std::vector<const Matrix<double>*> channelValues(count);
            for (std::size_t c = 0; c < count; ++c) channelValues[c] = &values[c];
            for (std::size_t c = 0; c < count; ++c)
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x) {
                        // Only this channel's mask and guide are edited, while the test reads the
                        // unedited values; the outcome therefore does not depend on the order of
                        // channels or pixels. Nodata is tested first because
                        // standsOutOfTheOtherChannels does not check c's own mask.
                        unsigned char& m = ownMasks[c].rowTable[y][x];
                        if (m != 0 &&
                            (missing(nodata, c, y, x) ||
                             !standsOutOfTheOtherChannels(channelValues, nodata, c, y, x))) {
                            // Not the channel's own: the guide sees it as it is.
                            m = 0;
                            channelGuides[c].rowTable[y][x] = values[c].rowTable[y][x];
                        }
                    }
            // Has to follow the loop above, so that a pixel struck from a channel's mask enters
            // the mean with its real value and not with its background.
            similarityGuide = jointGuide(channelGuides, nodata);
            // Not needed any more: the product similarity, which would pad these images, is
            // refused in this branch.
            channelGuides.clear();
            // Comes after the mean over the channels, since that would overwrite the guide's own
            // targets.
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    if (mask.rowTable[y][x] != 0)
                        similarityGuide.rowTable[y][x] = guideTargets.rowTable[y][x];
            // A pixel without data in any channel left jointGuide as 0; it gets the guide's floor
            // because patches that overlap it compare by ratios.
            raiseEmptyRowsTo(similarityGuide, guideFloor, 0, rows);
            channelPixelRatio = test.pixelRatio;
        } else {
            const ScattererTest test =
                scattererTestFor(options.channelScattererLooks, parameters.scattererFalseAlarm);
            // The mask is gathered with OR over the channels, so it has to start from zero.
            std::fill(mask.data, mask.data + mask.size(), static_cast<unsigned char>(0));
            channelGuides.resize(count);
            Matrix<unsigned char> one;
            one.resize(rows, cols);
            for (std::size_t c = 0; c < count; ++c) {
                channelGuides[c] = sameShape(raw);
                findScatterers(values[c], test, 0, rows, one, channelGuides[c]);
                // A channel's tests at its nodata read floor values: they
                // mark nothing.
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x)
                        if (!missing(nodata, c, y, x)) mask.rowTable[y][x] |= one.rowTable[y][x];
            }
            // The channels' guides are kept after this, since the product similarity pads them
            // below.
            similarityGuide = jointGuide(channelGuides, nodata);
            raiseEmptyRowsTo(similarityGuide, guideFloor, 0, rows);
        }
    } else if (product) {
        channelGuides = values;
    }

    // Taken from the similarity guide, where targets already stand at their background's level, so
    // that a single bright point does not shape the kernels around it.
    const Matrix<StructInf> structure = estimateStructure(similarityGuide, parameters);
    const Matrix<oval_Array<float>> kernels = formKernels(structure, parameters);

    const int patchHalf = parameters.patchHalf();
    const int patchSize = parameters.patchSize;
    const float power = parameters.similarityPower();
    Matrix<double> padded;
    std::vector<Matrix<double>> channelPadded;
    if (product) {
        channelPadded.resize(count);
        for (std::size_t c = 0; c < count; ++c)
            padMirror(channelGuides[c], channelPadded[c], patchHalf);
    } else {
        padMirror(similarityGuide, padded, patchHalf);
    }
    // The joint similarity of candidate (y, x) to seed (i, j).
    auto similarity = [&](int y, int x, int i, int j) {
        // The kernel is the seed's for each candidate, so swapping seed and candidate can change
        // the value. patchSimilarity takes column before row, the reverse of this lambda.
        const oval_Array<float>& kernel = kernels.rowTable[i][j];
        if (!product) return patchSimilarity(padded, kernel, patchSize, power, x, y, j, i);
        // Forms the geometric mean of the factors through logarithms: 0.25 and 0.81 give exp((ln
        // 0.25 + ln 0.81) / 2) = 0.45. A plain product over many channels could underflow. A
        // factor of 0 has the logarithm minus infinity and brings the result to 0.
        double logSum = 0.0;
        double single = 0.0;
        int factors = 0;
        for (std::size_t c = 0; c < count; ++c) {
            if (missing(nodata, c, y, x) || missing(nodata, c, i, j)) continue;
            const double s =
                patchSimilarity(channelPadded[c], kernel, patchSize, power, x, y, j, i);
            single = s;
            logSum = logSum + std::log(s);
            ++factors;
        }
        // Happens when seed and candidate share no valid channel, say one has data in the first
        // alone and the other in the second. Such a pixel can still enter a region through the
        // completion, ranked with similarity 0.
        if (factors == 0) return 0.0;
        // Returned directly, since exp(log(s)) need not round back to s.
        if (factors == 1) return single;
        return std::exp(logSum / factors);
    };

    const int windowHalf = parameters.windowHalf();
    const int side = 2 * windowHalf + 1;
    // Flat index of the seed in a window of side x side: for a half width of 3 the side is 7 and
    // the centre 3 * 8 = 24, which is row 3, column 3.
    const int centre = windowHalf * (side + 1);
    const double limit = static_cast<double>(parameters.threshold);
    const int minRegion = parameters.minRegion;
    const bool aggregate = parameters.aggregate != 0;
    const double pixelRatio =
        withScatterers
            ? scattererTestFor(parameters.scattererLooks, parameters.scattererFalseAlarm).pixelRatio
            : 0.0;
    // The flag is tested first because the mask has no size when the class is off.
    auto isScatterer = [&](int y, int x) { return withScatterers && mask.rowTable[y][x] != 0; };

    // Zero is the final value of a nodata pixel: both ways of writing results below skip it.
    std::vector<Matrix<double>> result(count);
    for (Matrix<double>& r : result) {
        r.resize(rows, cols);
        std::fill(r.data, r.data + r.size(), 0.0);
    }
    std::vector<RegionRecords> records(aggregate ? count : 0);
    for (RegionRecords& r : records) r.reset(0, rows, cols, windowHalf);
    if (regionsOut != nullptr)
        regionsOut->members.assign(static_cast<std::size_t>(rows) * cols, {});

    std::vector<PixelPos> region;
    std::vector<int> visited(static_cast<std::size_t>(side) * side, 0);
    std::vector<int> member(static_cast<std::size_t>(side) * side, 0);
    // scan is the pixel's row-major index. std::sort does not keep equal elements in order, so it
    // is handed to the comparison as a second key.
    struct Candidate {
        double similarity;
        long long scan;
        int col;
        int row;
    };
    std::vector<Candidate> candidates;
    std::vector<double> means(count);
    std::vector<std::int64_t> counted(count);
    // A member that is channel c's own target is left out of c's mean; a
    // seed that is one takes c's scatterer region instead (ownRegions[c]).
    auto ownTarget = [&](std::size_t c, int y, int x) {
        return !ownMasks.empty() && ownMasks[c].rowTable[y][x] != 0;
    };
    std::vector<std::vector<PixelPos>> ownRegions(count);
    // The guide's class has precedence: a pixel that is both the guide's target and the channel's
    // own uses the shared region. ownRegions[c] has to be grown for the current seed before this
    // is called, or it still holds an earlier seed's.
    auto membersOf = [&](std::size_t c, int i, int j) -> const std::vector<PixelPos>& {
        return ownTarget(c, i, j) && !isScatterer(i, j) ? ownRegions[c] : region;
    };
    // Used both for the mean and for the aggregation, so the two speak of the same pixels. For an
    // ordinary seed a channel's own targets are dropped; for a seed of either scatterer class each
    // member with data counts.
    auto counts = [&](std::size_t c, int i, int j, const PixelPos& p) {
        if (missing(nodata, c, p.row, p.col)) return false;
        // A channel's scatterer region holds its own targets only.
        return isScatterer(i, j) || ownTarget(c, i, j) || !ownTarget(c, p.row, p.col);
    };

    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            region.clear();
            if (noneValid(i, j)) {
                // Nothing to estimate, and no region.
            } else if (isScatterer(i, j)) {
                growScattererRegion(raw, mask, i, j, windowHalf, pixelRatio, region);
            } else {
                // The seed is its region's first member and is marked as visited, so that the
                // growth does not admit it a second time.
                region.emplace_back(j, i);
                std::fill(visited.begin(), visited.end(), 0);
                visited[centre] = 1;
                growByNeighbours(i, j, rows, cols, windowHalf, visited.data(), region,
                                 [&](int ny, int nx) {
                                     // The cheap tests come first and spare the patch comparison
                                     // for pixels that may not join whatever their similarity.
                                     if (isScatterer(ny, nx) || noneValid(ny, nx)) return false;
                                     return similarity(ny, nx, i, j) > limit;
                                 });
                // Too small a region is filled up with the most similar pixels left in the window,
                // even those below the threshold. With a minimum of 9 and 4 members grown, the 5
                // best candidates are added; if the window has fewer, the region stays smaller.
                if (static_cast<int>(region.size()) < minRegion) {
                    std::fill(member.begin(), member.end(), 0);
                    // Offsets from the seed become window indices: at a half width of 3, one row
                    // up and two columns right is -7 + 2 + 24 = 19, row 2, column 5.
                    for (const PixelPos& p : region)
                        member[side * (p.row - i) + (p.col - j) + centre] = 1;
                    candidates.clear();
                    for (int y = std::max(0, i - windowHalf);
                         y <= std::min(rows - 1, i + windowHalf); ++y)
                        for (int x = std::max(0, j - windowHalf);
                             x <= std::min(cols - 1, j + windowHalf); ++x)
                            if (member[side * (y - i) + (x - j) + centre] == 0 &&
                                !isScatterer(y, x) && !noneValid(y, x))
                                candidates.push_back(Candidate{similarity(y, x, i, j),
                                                               static_cast<long long>(y) * cols + x,
                                                               x, y});
                    // The order also matters to the result's last bits, since the means below are
                    // accumulated in the order of admission.
                    std::sort(candidates.begin(), candidates.end(),
                              [](const Candidate& a, const Candidate& b) {
                                  return completesBefore(a.similarity, a.scan, b.similarity,
                                                         b.scan);
                              });
                    for (std::size_t c = 0;
                         c < candidates.size() && static_cast<int>(region.size()) < minRegion; ++c)
                        region.emplace_back(candidates[c].col, candidates[c].row);
                }
            }
            // Keeps the shared region; the channels' own scatterer regions are not recorded. A
            // seed without data in any channel stores an empty list.
            if (regionsOut != nullptr)
                regionsOut->members[static_cast<std::size_t>(i) * cols + j] = region;
            // Has to precede the estimates, because membersOf hands out these regions for this
            // seed.
            for (std::size_t c = 0; c < count; ++c)
                if (ownTarget(c, i, j) && !isScatterer(i, j))
                    growScattererRegion(values[c], ownMasks[c], i, j, windowHalf, channelPixelRatio,
                                        ownRegions[c]);
            // Every channel's estimate over the region, its valid members
            // only, in order of admission.
            for (std::size_t c = 0; c < count; ++c) {
                // n advances only for members that count, so it tells regionMeanStep how many are
                // already in m. For amplitudes 2, nodata, 4 the steps run with n = 0 and n = 1 and
                // give 4, then (4 + 16) / 2 = 10.
                double m = 0.0;
                std::int64_t n = 0;
                for (const PixelPos& p : membersOf(c, i, j)) {
                    if (!counts(c, i, j, p)) continue;
                    m = regionMeanStep(m, static_cast<std::size_t>(n),
                                       values[c].rowTable[p.row][p.col]);
                    ++n;
                }
                means[c] = m;
                counted[c] = n;
            }
            for (std::size_t c = 0; c < count; ++c) {
                const bool seedValid = !missing(nodata, c, i, j);
                if (!aggregate) {
                    if (seedValid) result[c].rowTable[i][j] = regionEstimate(means[c]);
                    continue;
                }
                // A region with no valid member in c gives c nothing.
                records[c].begin(i, j, means[c], std::max<std::int64_t>(1, counted[c]));
                // The record has been opened for this seed with a count of at least 1 even so; no
                // pixel is attached to it, and it reaches no estimate.
                if (counted[c] == 0) continue;
                for (const PixelPos& p : membersOf(c, i, j))
                    if (counts(c, i, j, p)) records[c].add(i, j, p.row, p.col);
            }
        }
    // Can start only after the last seed, since a pixel may belong to regions of seeds up to
    // windowHalf rows below it.
    if (aggregate)
        for (std::size_t c = 0; c < count; ++c)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    if (!missing(nodata, c, i, j))
                        result[c].rowTable[i][j] = records[c].aggregate(i, j, rows);
    return result;
}
