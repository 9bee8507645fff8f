/*
 * Smooths an image by growing, around each pixel as seed, a region of window pixels whose patches
 * resemble the seed's, and giving the seed the root mean square of that region. Similarity is
 * judged on a mirror-padded copy of image while the averages read values at the same coordinates,
 * so both need the same size. The shorter overloads forward to the full one, which sends seeds
 * marked as scatterers down a separate path. With aggregation on, regions are only recorded at
 * first and the result is filled in a final pass.
 */
#include "filter/region_growing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "filter/mirror_padding.h"
#include "filter/neighbour_order.h"
#include "filter/region_estimate.h"
#include "filter/scatterers.h"
#include "matrix/pixel_pos.h"

Matrix<double> growRegions(const Matrix<double>& image, const Matrix<oval_Array<float>>& kernels,
                           const FilterParameters& parameters) {
    return growRegions(image, image, kernels, parameters);
}

Matrix<double> growRegions(const Matrix<double>& image, const Matrix<double>& values,
                           const Matrix<oval_Array<float>>& kernels,
                           const FilterParameters& parameters) {
    // The null mask makes isScatterer false everywhere, so every seed is grown by patch
    // similarity.
    return growRegions(image, values, kernels, parameters, nullptr);
}

Matrix<double> growRegions(const Matrix<double>& image, const Matrix<double>& values,
                           const Matrix<oval_Array<float>>& kernels,
                           const FilterParameters& parameters,
                           const Matrix<unsigned char>* scatterers) {
    const int rows = image.rows;
    const int cols = image.cols;
    const int windowHalf = parameters.windowHalf();
    const int patchSize = parameters.patchSize;
    const float similarityPower = parameters.similarityPower();
    Matrix<double> result;
    result.resize(rows, cols);
    const int side = 2 * windowHalf + 1;
    // Index of offset (0, 0) in a flattened window: half 3 gives side 7 and centre 3 * 8 = 24, the
    // middle of 49 cells. Adding side * dy + dx reaches any other offset.
    const int centre = windowHalf * (side + 1);
    oval_Array<PixelPos> region;
    std::vector<int> visited(static_cast<std::size_t>(side) * side, 0);
    Matrix<double> padded;
    // With half a patch of border, a pixel's own coordinates address the top left corner of its
    // patch in the padded matrix, so patchSimilarity needs no offset and no bounds test.
    padMirror(image, padded, parameters.patchHalf());
    const double limit = static_cast<double>(parameters.threshold);
    const int minRegion = parameters.minRegion;
    struct Candidate {
        double similarity;
        long long scan;
        int col;
        int row;
    };
    std::vector<Candidate> candidates;
    // Members of the region, for the completion only.
    std::vector<int> member(minRegion > 1 ? static_cast<std::size_t>(side) * side : 0, 0);
    const bool aggregate = parameters.aggregate != 0;
    RegionRecords records;
    if (aggregate) records.reset(0, rows, cols, windowHalf);
    std::vector<PixelPos> scattererRegion;
    const ScattererTest scattererTest =
        scatterers != nullptr
            ? scattererTestFor(parameters.scattererLooks, parameters.scattererFalseAlarm)
            : ScattererTest{};
    auto isScatterer = [&](int y, int x) {
        return scatterers != nullptr && scatterers->rowTable[y][x] != 0;
    };

    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            if (isScatterer(i, j)) {
                // A scatterer's region holds scatterers only, without
                // completion (filter/scatterers.h).
                const double m = growScattererRegion(values, *scatterers, i, j, windowHalf,
                                                     scattererTest.pixelRatio, scattererRegion);
                if (aggregate) {
                    records.set(i, j, m, scattererRegion, scattererRegion.size());
                } else {
                    result.rowTable[i][j] = regionEstimate(m);
                }
                continue;
            }
            region.clear();
            region.append(PixelPos(j, i));
            std::fill(visited.begin(), visited.end(), 0);
            visited[centre] = 1;
            double m = 0.0;
            // The region is its own work queue: count grows while the loop runs, and members are
            // expanded in the order they were admitted. Each one enters the mean when it is
            // reached, so m covers the whole region once the loop ends.
            for (int k = 0; k < region.count; ++k) {
                const int x = region.items[k].col;
                const int y = region.items[k].row;
                const double v = values.rowTable[y][x];
                m = regionMeanStep(m, static_cast<std::size_t>(k), v);
                for (const auto& offset : kNeighbourOffsets) {
                    const int ny = y + offset[1];
                    // Besides bounding the region, the window test keeps the index into visited
                    // within its side * side cells.
                    if (ny < 0 || ny >= rows || std::abs(ny - i) > windowHalf) continue;
                    const int nx = x + offset[0];
                    if (nx < 0 || nx >= cols || std::abs(nx - j) > windowHalf) continue;
                    int& cell = visited[side * (ny - i) + (nx - j) + centre];
                    if (cell == 1) continue;
                    // Marked before the tests, so a rejected pixel is not compared again when
                    // another member reaches it; the comparison is with the seed and would come
                    // out the same.
                    cell = 1;
                    // No background region takes a scatterer in.
                    if (isScatterer(ny, nx)) continue;
                    // The comparison is strict, and a similarity that is not a number fails it,
                    // leaving the pixel out.
                    if (patchSimilarity(padded, kernels.rowTable[i][j], patchSize, similarityPower,
                                        nx, ny, j, i) > limit)
                        region.append(PixelPos(nx, ny));
                }
            }
            // Too small a region is filled up with the best remaining window pixels, whatever the
            // threshold says. With minRegion 5 and two grown members, three are added as k = 2, 3
            // and 4, continuing the same running mean. Near a corner or among scatterers the
            // candidates may run out first, and the region then stays smaller.
            if (region.count < minRegion) {
                // visited cannot serve here, since it also marks the pixels that failed the
                // threshold, and those are candidates now.
                std::fill(member.begin(), member.end(), 0);
                for (int k = 0; k < region.count; ++k)
                    member[side * (region.items[k].row - i) + (region.items[k].col - j) + centre] =
                        1;
                candidates.clear();
                for (int y = std::max(0, i - windowHalf); y <= std::min(rows - 1, i + windowHalf);
                     ++y)
                    for (int x = std::max(0, j - windowHalf);
                         x <= std::min(cols - 1, j + windowHalf); ++x)
                        if (member[side * (y - i) + (x - j) + centre] == 0 && !isScatterer(y, x))
                            candidates.push_back(
                                Candidate{patchSimilarity(padded, kernels.rowTable[i][j], patchSize,
                                                          similarityPower, x, y, j, i),
                                          static_cast<long long>(y) * cols + x, x, y});
                // Scan positions are unique, so equal similarities still have one order and the
                // choice does not hinge on how std::sort treats ties.
                std::sort(candidates.begin(), candidates.end(),
                          [](const Candidate& a, const Candidate& b) {
                              return completesBefore(a.similarity, a.scan, b.similarity, b.scan);
                          });
                for (std::size_t c = 0; c < candidates.size() && region.count < minRegion; ++c) {
                    const int k = region.count;
                    const double v = values.rowTable[candidates[c].row][candidates[c].col];
                    m = regionMeanStep(m, static_cast<std::size_t>(k), v);
                    region.append(PixelPos(candidates[c].col, candidates[c].row));
                }
            }
            if (aggregate) {
                records.set(i, j, m, region.items, static_cast<std::size_t>(region.count));
            } else {
                result.rowTable[i][j] = regionEstimate(m);
            }
        }
    }
    // A pixel draws on seeds up to windowHalf rows below it, so this must wait until every region
    // is recorded.
    if (aggregate)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) result.rowTable[i][j] = records.aggregate(i, j, rows);
    return result;
}

double patchSimilarity(const Matrix<double>& padded, const oval_Array<float>& kernel, int patchSize,
                       float similarityPower, int candCol, int candRow, int seedCol, int seedRow) {
    const int size = patchSize;
    // The fraction is dropped towards zero, so 2.9 acts as 2.
    const int power = static_cast<int>(similarityPower);
    // Negating as unsigned stays defined even for the smallest int.
    const unsigned magnitude =
        power < 0 ? 0u - static_cast<unsigned>(power) : static_cast<unsigned>(power);
    double sum = 0.0;
    for (int a = 0; a < size; ++a) {
        const double* cand = padded.rowTable[candRow + a] + candCol;
        const double* seed = padded.rowTable[seedRow + a] + seedCol;
        for (int b = 0; b < size; ++b) {
            const double w = static_cast<double>(kernel.items[a * size + b]);
            // Negligible weights are skipped before any division or power.
            if (w < 1e-6) continue;
            double d = cand[b] / seed[b];
            if (d > 1) d = 1 / d;
            double g = 2 / (1 / d + d);
            double r = 1.0;
            // Repeated squaring: for magnitude 5 (binary 101), r takes g, skips g^2 and takes g^4.
            // Magnitude 0 leaves at once with r = 1.
            for (unsigned e = magnitude;;) {
                if (e & 1u) r = r * g;
                e >>= 1;
                if (e == 0) break;
                g = g * g;
            }
            if (power < 0) r = 1 / r;
            // The vector kernels promise identical pass bits, so this grouping and the order of
            // the additions must stay as they are; regrouping would change the rounding.
            sum = sum + (r * d) * w;
        }
    }
    return sum;
}
