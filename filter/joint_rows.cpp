#include "filter/joint_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "filter/neighbour_order.h"
#include "filter/region_growing.h"
#include "filter/scatterers.h"
#include "filter/simd_level.h"

namespace {

bool missing(const JointNodata& nodata, std::size_t c, int y, int x) {
    return c < nodata.size() && nodata[c] != nullptr && nodata[c]->rowTable[y][x] != 0;
}

// The terms (r * d) * w of patchSimilarity for n items (a multiple of the
// lanes of V), lane by lane with the scalar's operations in its order:
// d = cand / seed, inverted above 1, g = 2 / (1 / d + d), r = g^p by
// squaring, inverted for a negative p. Only their sum is sequential.
template <typename V>
inline __attribute__((always_inline)) void termsIn(const double* cand, const double* seed,
                                                   const double* weight, std::size_t n,
                                                   unsigned magnitude, bool negative,
                                                   double* terms) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    for (std::size_t k = 0; k < n; k += lanes) {
        V c, s, w;
        loadVector(c, cand + k);
        loadVector(s, seed + k);
        loadVector(w, weight + k);
        V d = c / s;
        const V inverse = 1.0 / d;
        d = d > 1.0 ? inverse : d;
        V g = 2.0 / (1.0 / d + d);
        V r = V{} + 1.0;
        for (unsigned e = magnitude;;) {
            if (e & 1u) r = r * g;
            e >>= 1;
            if (e == 0) break;
            g = g * g;
        }
        if (negative) r = 1.0 / r;
        storeVector(terms + k, (r * d) * w);
    }
}

void termsBaseline(const double* cand, const double* seed, const double* weight, std::size_t n,
                   unsigned magnitude, bool negative, double* terms) {
    termsIn<Double2>(cand, seed, weight, n, magnitude, negative, terms);
}

#if DESPECKLE_HAVE_AVX2_PATH
DESPECKLE_TARGET_AVX2 void termsAvx2(const double* cand, const double* seed, const double* weight,
                                     std::size_t n, unsigned magnitude, bool negative,
                                     double* terms) {
    termsIn<Double4>(cand, seed, weight, n, magnitude, negative, terms);
}
#endif

// The seed's patch on the padded guide and its kernel's items that count:
// patchSimilarity's sum, term by term in the same order, without looking at
// the items it passes over for every candidate again. The items are padded
// to a multiple of four lanes (seed 1, weight 0) whose terms are not summed.
class SeedPatch {
  public:
    SeedPatch(const JointRowsSetup& setup, JointRowsScratch& scratch)
        : padded_(*setup.padded),
          size_(setup.patchSize),
          power_(static_cast<int>(setup.similarityPower)),
          avx2_(setup.simd == SimdLevel::kAvx2 && DESPECKLE_HAVE_AVX2_PATH),
          rowsOf_(scratch.itemRow),
          colsOf_(scratch.itemCol),
          weights_(scratch.itemWeight) {
        magnitude_ =
            power_ < 0 ? 0u - static_cast<unsigned>(power_) : static_cast<unsigned>(power_);
        const std::size_t most = static_cast<std::size_t>(size_) * size_ + 4;
        seeds_.reserve(most);
        cand_.assign(most, 1.0);
        terms_.assign(most, 0.0);
        rowPointers_.assign(static_cast<std::size_t>(size_), nullptr);
    }

    void set(const float* kernel, int seedRow, int seedCol) {
        rowsOf_.clear();
        colsOf_.clear();
        weights_.clear();
        seeds_.clear();
        for (int a = 0; a < size_; ++a)
            for (int b = 0; b < size_; ++b) {
                const double w = static_cast<double>(kernel[a * size_ + b]);
                if (w < 1e-6) continue;
                rowsOf_.push_back(a);
                colsOf_.push_back(b);
                weights_.push_back(w);
                seeds_.push_back(padded_.rowTable[seedRow + a][seedCol + b]);
            }
        count_ = weights_.size();
        padded4_ = (count_ + 3) / 4 * 4;
        for (std::size_t k = count_; k < padded4_; ++k) {
            weights_.push_back(0.0);
            seeds_.push_back(1.0);
        }
        std::fill(cand_.begin(), cand_.end(), 1.0);
    }

    double similarity(int candRow, int candCol) {
        for (int a = 0; a < size_; ++a)
            rowPointers_[static_cast<std::size_t>(a)] = padded_.rowTable[candRow + a] + candCol;
        for (std::size_t k = 0; k < count_; ++k)
            cand_[k] = rowPointers_[static_cast<std::size_t>(rowsOf_[k])][colsOf_[k]];
#if DESPECKLE_HAVE_AVX2_PATH
        if (avx2_)
            termsAvx2(cand_.data(), seeds_.data(), weights_.data(), padded4_, magnitude_,
                      power_ < 0, terms_.data());
        else
#endif
            termsBaseline(cand_.data(), seeds_.data(), weights_.data(), padded4_, magnitude_,
                          power_ < 0, terms_.data());
        double sum = 0.0;
        for (std::size_t k = 0; k < count_; ++k) sum = sum + terms_[k];
        return sum;
    }

  private:
    const Matrix<double>& padded_;
    int size_;
    int power_;
    bool avx2_;
    unsigned magnitude_ = 0;
    std::size_t count_ = 0;
    std::size_t padded4_ = 0;
    std::vector<int>& rowsOf_;
    std::vector<int>& colsOf_;
    std::vector<double>& weights_;
    std::vector<double> seeds_;
    std::vector<double> cand_;
    std::vector<double> terms_;
    std::vector<const double*> rowPointers_;
};

}  // namespace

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

std::int64_t JointRowsScratch::bytes(int windowHalf, int patchSize, int channels) {
    const std::int64_t side = 2 * std::int64_t{windowHalf} + 1;
    const std::int64_t window = side * side;
    const std::int64_t items = std::int64_t{patchSize} * patchSize;
    // A vector's capacity may reach twice what it was asked for.
    return 2 * window * std::int64_t{sizeof(PixelPos)} + 2 * window * std::int64_t{sizeof(int)} +
           2 * window * std::int64_t{sizeof(Candidate)} +
           2 * items * std::int64_t{2 * sizeof(int) + 2 * sizeof(double)} +
           2 * std::int64_t{channels} * std::int64_t{sizeof(double) + sizeof(std::int64_t)};
}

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
    const bool aggregate = output.records != nullptr;
    auto noneValid = [&](int y, int x) {
        for (std::size_t c = 0; c < count; ++c)
            if (!missing(nodata, c, y, x)) return false;
        return true;
    };
    auto isScatterer = [&](int y, int x) {
        return setup.scatterers != nullptr && setup.scatterers->rowTable[y][x] != 0;
    };

    std::vector<PixelPos>& region = scratch.region;
    std::vector<int>& visited = scratch.visited;
    std::vector<int>& member = scratch.member;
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
                patch.set(kernels + (static_cast<std::size_t>(i - r0) * cols + j) * items, i, j);
                region.emplace_back(j, i);
                std::fill(visited.begin(), visited.end(), 0);
                visited[centre] = 1;
                for (std::size_t k = 0; k < region.size(); ++k) {
                    const int x = region[k].col;
                    const int y = region[k].row;
                    for (const auto& offset : kNeighbourOffsets) {
                        const int ny = y + offset[1];
                        if (ny < 0 || ny >= rows || std::abs(ny - i) > windowHalf) continue;
                        const int nx = x + offset[0];
                        if (nx < 0 || nx >= cols || std::abs(nx - j) > windowHalf) continue;
                        int& cell = visited[side * (ny - i) + (nx - j) + centre];
                        if (cell == 1) continue;
                        cell = 1;
                        if (isScatterer(ny, nx) || noneValid(ny, nx)) continue;
                        ++comparisons;
                        if (patch.similarity(ny, nx) > setup.threshold) region.emplace_back(nx, ny);
                    }
                }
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
            // Every channel's estimate over the region, its valid members
            // only, in order of admission.
            for (std::size_t c = 0; c < count; ++c) {
                const Matrix<double>& v = *setup.values[c];
                double m = 0.0;
                std::int64_t n = 0;
                for (const PixelPos& p : region) {
                    if (missing(nodata, c, p.row, p.col)) continue;
                    m = regionMeanStep(m, static_cast<std::size_t>(n), v.rowTable[p.row][p.col]);
                    ++n;
                }
                scratch.means[c] = m;
                scratch.counted[c] = n;
            }
            for (std::size_t c = 0; c < count; ++c) {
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
                if (scratch.counted[c] == 0) continue;
                for (const PixelPos& p : region)
                    if (!missing(nodata, c, p.row, p.col)) records.add(i, j, p.row, p.col);
            }
        }
    return comparisons;
}
