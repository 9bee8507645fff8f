/*
 * Grows the joint regions for a range of rows, working from images, masks and kernels prepared by
 * the caller. For each seed SeedPatch packs the kernel items that count, and its similarity drives
 * both the growth and the completion of a region, through a vector path chosen by the setup. The
 * region then yields a mean per channel, written out directly or put into aggregation records for
 * the caller to evaluate. The working buffers live in a scratch object that is reused from seed to
 * seed, so calls running at the same time need one each.
 */
#include "filter/joint_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "filter/neighbour_order.h"
#include "filter/region_growing.h"
#include "filter/scatterers.h"
#include "filter/simd_level.h"

namespace {

// An absent mask, through an empty list or a null entry, means that the channel has data
// everywhere.
bool missing(const JointNodata& nodata, std::size_t c, int y, int x) {
    return c < nodata.size() && nodata[c] != nullptr && nodata[c]->rowTable[y][x] != 0;
}

// patchSimilarity of the candidate whose patch starts at `cand` (offsets[k]
// from it the seed's item k) for the seed's n items, padded to a multiple of
// the lanes of V (seed 1, weight 0, offset 0): the terms (r * d) * w lane by
// lane with the scalar's operations in its order (d = cand / seed, inverted
// above 1, g = 2 / (1 / d + d), r = g^p by squaring, inverted for a negative
// p), summed one after the other in item order as the scalar sums them; the
// padding's terms are not summed.
template <typename V>
inline __attribute__((always_inline)) double similarityIn(const double* cand,
                                                          const std::ptrdiff_t* offsets,
                                                          const double* seed, const double* weight,
                                                          std::size_t n, std::size_t padded,
                                                          unsigned magnitude, bool negative) {
    // 2 for Double2 and 4 for Double4; padded has to be a multiple of it, as the loop reads whole
    // vectors.
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    double sum = 0.0;
    for (std::size_t k = 0; k < padded; k += lanes) {
        V c, s, w;
        // The candidate's items lie scattered over the padded image, so they are fetched one at a
        // time; the seed's values and the weights were packed side by side and load as vectors.
        for (std::size_t l = 0; l < lanes; ++l) c[l] = cand[offsets[k + l]];
        loadVector(s, seed + k);
        loadVector(w, weight + k);
        const V ratio = c / s;
        V t;
        similarityTerms(t, ratio, w, magnitude, negative);
        // Number of real items in this vector. With n = 5 padded to 8 and four lanes it is 4, then
        // 1; with two lanes the last vector starts at k = 6 and gets 0. The inner minimum keeps
        // the unsigned subtraction from wrapping there.
        const std::size_t last = std::min(lanes, n - std::min(n, k));
        for (std::size_t l = 0; l < last; ++l) sum = sum + t[l];
    }
    return sum;
}

// The two-lane path, taken when the setup does not select AVX2.
double similarityBaseline(const double* cand, const std::ptrdiff_t* offsets, const double* seed,
                          const double* weight, std::size_t n, std::size_t padded,
                          unsigned magnitude, bool negative) {
    return similarityIn<Double2>(cand, offsets, seed, weight, n, padded, magnitude, negative);
}

#if DESPECKLE_HAVE_AVX2_PATH
// Must be called only where the processor has AVX2. similarityIn is forced inline so that its body
// is compiled for this function's target.
DESPECKLE_TARGET_AVX2 double similarityAvx2(const double* cand, const std::ptrdiff_t* offsets,
                                            const double* seed, const double* weight, std::size_t n,
                                            std::size_t padded, unsigned magnitude, bool negative) {
    return similarityIn<Double4>(cand, offsets, seed, weight, n, padded, magnitude, negative);
}
#endif

// The seed's patch on the padded guide and its kernel's items that count
// (weight >= 1e-6), in kernel order: patchSimilarity's sum without looking
// at the items it passes over for every candidate again.
class SeedPatch {
  public:
    // Borrows the padded guide and the scratch's item vectors by reference: both have to outlive
    // this object, and two objects on one scratch would overwrite each other's items. The power is
    // cut to an integer, because similarityTerms raises by repeated squaring.
    SeedPatch(const JointRowsSetup& setup, JointRowsScratch& scratch)
        : padded_(*setup.padded),
          size_(setup.patchSize),
          power_(static_cast<int>(setup.similarityPower)),
          avx2_(setup.simd == SimdLevel::kAvx2 && DESPECKLE_HAVE_AVX2_PATH),
          offsets_(scratch.itemOffset),
          seeds_(scratch.itemSeed),
          weights_(scratch.itemWeight) {
        // Negating after the conversion to unsigned is defined for each int, the smallest
        // included; a power of -3 gives 3, and the sign is passed on separately.
        magnitude_ =
            power_ < 0 ? 0u - static_cast<unsigned>(power_) : static_cast<unsigned>(power_);
    }

    // Prepares the comparison for one seed and has to run before similarity(). seedRow and seedCol
    // are the seed's position in the unpadded image, which in the padded one is the top left
    // corner of its patch: with a half width of 2, the patch of pixel (0, 0) spans padded rows 0
    // to 4, centred on row 2.
    void set(const float* kernel, int seedRow, int seedCol) {
        offsets_.clear();
        weights_.clear();
        seeds_.clear();
        // The offsets step from row to row through one pointer, which relies on the rows of the
        // padded guide lying next to each other in memory. With 104 padded columns, item (1, 2) is
        // at 106.
        const std::ptrdiff_t stride = padded_.cols;
        for (int a = 0; a < size_; ++a)
            for (int b = 0; b < size_; ++b) {
                const double w = static_cast<double>(kernel[a * size_ + b]);
                if (w < 1e-6) continue;
                offsets_.push_back(a * stride + b);
                weights_.push_back(w);
                seeds_.push_back(padded_.rowTable[seedRow + a][seedCol + b]);
            }
        // Taken before the padding, so that the filler items are never summed. A kernel without an
        // item that counts leaves 0 here, and the similarity is then 0.
        count_ = weights_.size();
        // Pads to four, which suits both vector widths: 9 items become 12. The seed value 1 keeps
        // the filler's division finite, and offset 0 points to a pixel of the candidate's patch
        // that can be read.
        while (weights_.size() % 4 != 0) {
            offsets_.push_back(0);
            weights_.push_back(0.0);
            seeds_.push_back(1.0);
        }
    }

    // candRow and candCol follow the same convention as in set(): the candidate's unpadded
    // position is the corner of its padded patch.
    double similarity(int candRow, int candCol) const {
        const double* cand = padded_.rowTable[candRow] + candCol;
#if DESPECKLE_HAVE_AVX2_PATH
        // Terms are added in item order on either path, so the choice is one of speed and not of
        // the sum's order.
        if (avx2_)
            return similarityAvx2(cand, offsets_.data(), seeds_.data(), weights_.data(), count_,
                                  weights_.size(), magnitude_, power_ < 0);
#endif
        return similarityBaseline(cand, offsets_.data(), seeds_.data(), weights_.data(), count_,
                                  weights_.size(), magnitude_, power_ < 0);
    }

  private:
    const Matrix<double>& padded_;
    int size_;
    int power_;
    bool avx2_;
    unsigned magnitude_ = 0;
    std::size_t count_ = 0;
    // References into the scratch, so that the capacity gained for one seed serves the next ones
    // without a new allocation.
    std::vector<std::ptrdiff_t>& offsets_;
    std::vector<double>& seeds_;
    std::vector<double>& weights_;
};

}  // namespace

// Fills in what follows from the parameters and the image size. The channels, the guides, the
// masks and the scatterer pixel ratios remain for the caller to set before growJointRows.
JointRowsSetup jointRowsSetupOf(const FilterParameters& parameters, int rows, int cols) {
    JointRowsSetup s;
    s.rows = rows;
    s.cols = cols;
    s.windowHalf = parameters.windowHalf();
    s.patchSize = parameters.patchSize;
    s.similarityPower = parameters.similarityPower();
    s.threshold = static_cast<double>(parameters.threshold);
    s.minRegion = parameters.minRegion;
    return s;
}

// Estimates the memory one scratch may take, for a caller that plans its use. The sides are
// widened to 64 bits before they are multiplied, so the products do not overflow an int. The two
// windows of int are visited and member, and the 3 added to the items is the most that the padding
// to a multiple of four can add.
std::int64_t JointRowsScratch::bytes(int windowHalf, int patchSize, int channels) {
    const std::int64_t side = 2 * std::int64_t{windowHalf} + 1;
    const std::int64_t window = side * side;
    const std::int64_t items = std::int64_t{patchSize} * patchSize;
    // A vector's capacity may reach twice what it was asked for.
    return 2 * window * std::int64_t{sizeof(PixelPos)} + 2 * window * std::int64_t{sizeof(int)} +
           2 * window * std::int64_t{sizeof(Candidate)} +
           2 * (items + 3) * std::int64_t{sizeof(std::ptrdiff_t) + 2 * sizeof(double)} +
           2 * std::int64_t{channels} * std::int64_t{sizeof(double) + sizeof(std::int64_t)} +
           // kChannel: a scatterer region per channel, of a window at most.
           std::int64_t{channels} * (2 * window * std::int64_t{sizeof(PixelPos)} +
                                     std::int64_t{sizeof(std::vector<PixelPos>)});
}

// Writes the rows from r0 up to but not including r1 of a guide that already has its size. Each
// pixel depends on the channels at that pixel alone, so ranges can be computed in any order. The
// operations are those of jointGuide in the same order, so that both give the same values.
void jointGuideRows(const std::vector<const Matrix<double>*>& values, const JointNodata& nodata,
                    int r0, int r1, Matrix<double>& guide) {
    const std::size_t count = values.size();
    const int cols = values.front()->cols;
    for (int y = r0; y < r1; ++y)
        for (int x = 0; x < cols; ++x) {
            double sum = 0.0;
            int valid = 0;
            double single = 0.0;
            for (std::size_t c = 0; c < count; ++c) {
                if (missing(nodata, c, y, x)) continue;
                const double v = values[c]->rowTable[y][x];
                single = v;
                sum = sum + v * v;
                ++valid;
            }
            guide.rowTable[y][x] =
                valid == 0 ? 0.0 : (valid == 1 ? single : std::sqrt(sum / valid));
        }
}

// Handles the seeds of rows r0 up to but not including r1, where kernels begins with the kernel of
// row r0's first pixel. Regions reach up to windowHalf rows beyond the range, clipped to the
// image, so the input images have to be ready there too. Candidates are compared on the one padded
// guide. Returns the number of patch comparisons made, which measures the work and not the result.
std::int64_t growJointRows(const JointRowsSetup& setup, int r0, int r1, const float* kernels,
                           const JointRowsOutput& output, JointRowsScratch& scratch) {
    const std::size_t count = setup.values.size();
    const JointNodata& nodata = setup.nodata;
    const int rows = setup.rows;
    const int cols = setup.cols;
    const int windowHalf = setup.windowHalf;
    const int side = 2 * windowHalf + 1;
    const int centre = windowHalf * (side + 1);
    const std::size_t items = static_cast<std::size_t>(setup.patchSize) * setup.patchSize;
    // The presence of records selects the mode: with them nothing is written to output.out.
    const bool aggregate = output.records != nullptr;
    auto noneValid = [&](int y, int x) {
        for (std::size_t c = 0; c < count; ++c)
            if (!missing(nodata, c, y, x)) return false;
        return true;
    };
    // A null mask stands for a run without the guide's scatterer class.
    auto isScatterer = [&](int y, int x) {
        return setup.scatterers != nullptr && setup.scatterers->rowTable[y][x] != 0;
    };

    // A member that is channel c's own target is left out of c's mean; a
    // seed that is one takes c's scatterer region instead.
    const bool own = !setup.ownScatterers.empty();
    // When the list of own masks is not empty it needs an entry for each channel, as it is indexed
    // without a further test.
    auto ownTarget = [&](std::size_t c, int y, int x) {
        return own && setup.ownScatterers[c]->rowTable[y][x] != 0;
    };
    scratch.ownRegions.resize(count);
    std::vector<PixelPos>& region = scratch.region;
    // The guide's class comes first; a channel's own region is used only for a seed that the guide
    // does not mark.
    auto membersOf = [&](std::size_t c, int i, int j) -> const std::vector<PixelPos>& {
        return ownTarget(c, i, j) && !isScatterer(i, j) ? scratch.ownRegions[c] : region;
    };
    // Decides membership for the mean and for the records alike. Own targets of the channel are
    // left out for ordinary seeds, and nodata for each kind of seed.
    auto counts = [&](std::size_t c, int i, int j, const PixelPos& p) {
        if (missing(nodata, c, p.row, p.col)) return false;
        // A channel's scatterer region holds its own targets only.
        return isScatterer(i, j) || ownTarget(c, i, j) || !ownTarget(c, p.row, p.col);
    };
    std::vector<int>& visited = scratch.visited;
    std::vector<int>& member = scratch.member;
    // Sized anew in each call, since an earlier use of the scratch may have had another window.
    visited.assign(static_cast<std::size_t>(side) * side, 0);
    member.assign(static_cast<std::size_t>(side) * side, 0);
    scratch.means.assign(count, 0.0);
    scratch.counted.assign(count, 0);
    SeedPatch patch(setup, scratch);
    std::int64_t comparisons = 0;

    for (int i = r0; i < r1; ++i)
        for (int j = 0; j < cols; ++j) {
            region.clear();
            if (noneValid(i, j)) {
                // Nothing to estimate, and no region.
            } else if (isScatterer(i, j)) {
                growScattererRegion(*setup.raw, *setup.scatterers, i, j, windowHalf,
                                    setup.scattererPixelRatio, region);
            } else {
                // Kernels lie one after another, row by row from r0. With 100 columns, 3 x 3
                // patches and r0 = 10, seed (12, 5) starts at (2 * 100 + 5) * 9 = 1845.
                patch.set(kernels + (static_cast<std::size_t>(i - r0) * cols + j) * items, i, j);
                region.emplace_back(j, i);
                std::fill(visited.begin(), visited.end(), 0);
                visited[centre] = 1;
                growByNeighbours(i, j, rows, cols, windowHalf, visited.data(), region,
                                 [&](int ny, int nx) {
                                     // Rejected before the counter, so comparisons holds only
                                     // pixels whose patch is really evaluated.
                                     if (isScatterer(ny, nx) || noneValid(ny, nx)) return false;
                                     ++comparisons;
                                     return patch.similarity(ny, nx) > setup.threshold;
                                 });
                // The completion ignores the threshold. Pixels that the growth turned down are
                // evaluated and counted once more here, because their similarity was not kept.
                if (static_cast<int>(region.size()) < setup.minRegion) {
                    std::fill(member.begin(), member.end(), 0);
                    for (const PixelPos& p : region)
                        member[side * (p.row - i) + (p.col - j) + centre] = 1;
                    auto& candidates = scratch.candidates;
                    candidates.clear();
                    for (int y = std::max(0, i - windowHalf);
                         y <= std::min(rows - 1, i + windowHalf); ++y)
                        for (int x = std::max(0, j - windowHalf);
                             x <= std::min(cols - 1, j + windowHalf); ++x)
                            if (member[side * (y - i) + (x - j) + centre] == 0 &&
                                !isScatterer(y, x) && !noneValid(y, x)) {
                                ++comparisons;
                                candidates.push_back(JointRowsScratch::Candidate{
                                    patch.similarity(y, x), static_cast<long long>(y) * cols + x, x,
                                    y});
                            }
                    // Equal similarities are settled through the scan index, which makes the order
                    // of admission repeatable.
                    std::sort(candidates.begin(), candidates.end(),
                              [](const JointRowsScratch::Candidate& a,
                                 const JointRowsScratch::Candidate& b) {
                                  return completesBefore(a.similarity, a.scan, b.similarity,
                                                         b.scan);
                              });
                    for (std::size_t c = 0;
                         c < candidates.size() && static_cast<int>(region.size()) < setup.minRegion;
                         ++c)
                        region.emplace_back(candidates[c].col, candidates[c].row);
                }
            }
            // Runs before the means, since membersOf refers to these regions; without own masks
            // the loop ends at once.
            for (std::size_t c = 0; own && c < count; ++c)
                if (ownTarget(c, i, j) && !isScatterer(i, j))
                    growScattererRegion(*setup.values[c], *setup.ownScatterers[c], i, j, windowHalf,
                                        setup.ownPixelRatio, scratch.ownRegions[c]);
            // Every channel's estimate over the region, its valid members
            // only, in order of admission.
            for (std::size_t c = 0; c < count; ++c) {
                const Matrix<double>& v = *setup.values[c];
                double m = 0.0;
                std::int64_t n = 0;
                for (const PixelPos& p : membersOf(c, i, j)) {
                    if (!counts(c, i, j, p)) continue;
                    // n is the number of members already in m, not the position in the region, so
                    // skipped members do not weigh on the mean.
                    m = regionMeanStep(m, static_cast<std::size_t>(n), v.rowTable[p.row][p.col]);
                    ++n;
                }
                scratch.means[c] = m;
                scratch.counted[c] = n;
            }
            for (std::size_t c = 0; c < count; ++c) {
                // The output may begin further down than the image: with outFirstRow 10, seed row
                // 12 is written to row 2.
                if (!aggregate) {
                    // A nodata pixel's result is 0 in its channel.
                    output.out[c]->rowTable[i - output.outFirstRow][j] =
                        missing(nodata, c, i, j) ? 0.0 : regionEstimate(scratch.means[c]);
                    continue;
                }
                // A region with no valid member in c gives c nothing.
                RegionRecords& records = (*output.records)[c];
                records.begin(i, j, scratch.means[c],
                              std::max<std::int64_t>(1, scratch.counted[c]));
                // The record is opened for each seed, even one without data, and only the
                // attaching of pixels is skipped.
                if (scratch.counted[c] == 0) continue;
                // The aggregated values are not formed here: regions of seeds outside this range
                // may still add to the same pixels.
                for (const PixelPos& p : membersOf(c, i, j))
                    if (counts(c, i, j, p)) records.add(i, j, p.row, p.col);
            }
        }
    return comparisons;
}
