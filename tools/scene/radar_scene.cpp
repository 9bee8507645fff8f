/*
 * Builds a synthetic radar amplitude image together with lists of the structures placed in it, so
 * that a despeckling result can be measured against known truth. The constructor does the work in
 * one pass: it gives each pixel a region label, lays lines over the labels, turns both into an
 * intensity map, adds point scatterers, and takes the square root as the amplitude. It then
 * derives the line, edge, flat and town records from the same label, line and intensity maps,
 * leaving out pixels that a neighbouring structure would disturb. Steps share a single random
 * sampler, so the order of the draws is part of the result: adding, dropping or moving one changes
 * what is drawn after it. The text export only formats the finished lists.
 */
#include "tools/scene/radar_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "tools/scene/det_math.h"
#include "tools/scene/speckle.h"

namespace despeckle_tools {

namespace {

constexpr double kLn10 = 2.30258509299404568402;

// 10^(db / 10): an intensity ratio from decibels, with the platform-stable exp.
double fromDb(double db) { return detExp(db * kLn10 / 10.0); }
// Uses cos(pi x) = sin(pi (x + 1/2)), so angles are in half turns, as for detSinPi: a full circle
// is 2, which is why random angles are drawn as 2.0 * uniform().
double cosPi(double x) { return detSinPi(x + 0.5); }

enum class Area : std::uint8_t { kField, kForest, kWater, kTown };

// One entry per Voronoi site comes first, in grid order, followed by the water and town areas; the
// label map stores indices into this list. The amplitude is squared before use, and the texture
// number selects the factor that multiplies it.
struct Region {
    Area area = Area::kField;
    double amplitude = 50.0;
    int texture = 0;  // 0 none, 1 mild, 2 forest
};

// Neighbouring levels differ by a ratio of 1.4 or about 1.43. The edge search keeps contrasts from
// 3 dB up, so a 35|50 border (3.10 dB) can give edges while a 25|35 border (2.92 dB) gives none.
constexpr double kFieldLevels[] = {25.0, 35.0, 50.0, 70.0, 100.0, 140.0};
constexpr int kFieldLevelCount = 6;
constexpr double kTownAmplitude = 50.0;
constexpr double kSeaAmplitude = 12.0;
constexpr double kRiverAmplitude = 10.0;
constexpr double kLakeAmplitude = 14.0;
constexpr double kTargetStrengths[] = {6.0, 10.0, 15.0, 20.0, 30.0};
constexpr int kFieldCell = 48;     // one Voronoi site per cell of this many pixels
// Must stay above the radius passed to flatAround, which indexes the label map around a target
// without bounds checks.
constexpr int kTargetMargin = 16;  // rows and columns a target keeps from the image border
// In a row-by-row scan of the site grid these are the neighbours (left, upper left, above, upper
// right) that already have a level.
constexpr std::pair<int, int> kPlacedBefore[] = {{0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
constexpr std::pair<int, int> kFourNeighbours[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// Per kind: forest share, land and sea targets per strength, lines, with
// river, lake, town and sea.
struct Layout {
    // The probability that a Voronoi cell becomes forest, not a share of the image area.
    double forestShare;
    // Target counts hold for each strength and for each 65536 pixels of image. Zero means none and
    // has to be tested before scaling, because scaled() returns at least 1.
    int landTargets;
    int seaTargets;
    int lines;
    bool river, lake, town, sea;
    // In pixels, and not scaled with the image size.
    double townRadius;
};

// The values follow the member order of Layout, so a new member must be added in the same place in
// each row. kMixed leaves the switch and takes the final return, which also gives the function a
// result after the switch.
Layout layoutOf(RadarKind kind) {
    switch (kind) {
        case RadarKind::kRural:
            return {0.25, 2, 0, 8, true, true, false, false, 0.0};
        case RadarKind::kTown:
            return {0.15, 2, 0, 7, true, false, true, false, 55.0};
        case RadarKind::kSea:
            return {0.15, 1, 3, 4, false, false, false, true, 0.0};
        case RadarKind::kMixed:
            break;
    }
    return {0.2, 1, 2, 6, true, false, true, true, 32.0};
}

// A smooth random displacement: a sum of three plane waves of wavelengths
// 20 to 60 pixels.
class Wobble {
  public:
    // Takes twelve uniform draws, four per wave. Each wave gets between 0.5 and 1.5 thirds of the
    // amplitude, so the sum stays within 1.5 times the amplitude: 5.0 moves a point by at most 7.5
    // pixels.
    Wobble(SpeckleSampler& rng, double amplitude) {
        for (Wave& w : waves) {
            const double wavelength = 20.0 + 40.0 * rng.uniform();
            const double angle = 2.0 * rng.uniform();
            // detSinPi has period 2, so a frequency of 2 / wavelength completes one cycle over one
            // wavelength along the wave's direction.
            w.fr = 2.0 * cosPi(angle) / wavelength;
            w.fc = 2.0 * detSinPi(angle) / wavelength;
            w.phase = 2.0 * rng.uniform();
            w.amplitude = amplitude * (0.5 + rng.uniform()) / 3.0;
        }
    }
    double at(double r, double c) const {
        double sum = 0.0;
        for (const Wave& w : waves) sum += w.amplitude * detSinPi(w.fr * r + w.fc * c + w.phase);
        return sum;
    }

  private:
    struct Wave {
        double fr, fc, phase, amplitude;
    };
    Wave waves[3];
};

struct PointF {
    double r, c;
};

// Distance from (r, c) to a polyline, and the point of it nearest.
double distanceToPolyline(const std::vector<PointF>& poly, double r, double c) {
    // Squared distances are compared and one root is taken at the end. A polyline of fewer than
    // two points has no segment and returns the huge start value's root, which counts as far from
    // everything.
    double best = 1e300;
    for (std::size_t i = 0; i + 1 < poly.size(); ++i) {
        const double ur = poly[i + 1].r - poly[i].r;
        const double uc = poly[i + 1].c - poly[i].c;
        const double len2 = ur * ur + uc * uc;
        // A zero-length segment gets t = 0, its own point, instead of a division by zero. The
        // clamp below keeps the foot of the perpendicular between the two end points.
        double t = len2 > 0.0 ? ((r - poly[i].r) * ur + (c - poly[i].c) * uc) / len2 : 0.0;
        t = std::clamp(t, 0.0, 1.0);
        const double dr = r - (poly[i].r + t * ur);
        const double dc = c - (poly[i].c + t * uc);
        best = std::min(best, dr * dr + dc * dc);
    }
    return std::sqrt(best);
}

// near[p] = whether a pixel of `mask` lies within Chebyshev distance `radius` of p.
std::vector<std::uint8_t> dilate(const std::vector<std::uint8_t>& mask, int rows, int cols,
                                 int radius) {
    // A pass along the rows followed by one down the columns of its result marks a square around
    // each mask pixel, which is the Chebyshev neighbourhood. Each pass looks only at the nearest
    // marked pixel on either side, so the cost does not grow with the radius.
    std::vector<std::uint8_t> across(mask.size(), 0), out(mask.size(), 0);
    for (int r = 0; r < rows; ++r) {
        // The start values for last and next stand for "no mask pixel on this side": their
        // distance to any column exceeds the radii in use, and the subtractions stay within int
        // range.
        int last = -1000000;  // column of the last mask pixel to the left
        const std::size_t base = static_cast<std::size_t>(r) * cols;
        // The extra entry past the last column ends the backward recursion, so the step at cols -
        // 1 needs no special case.
        std::vector<int> next(static_cast<std::size_t>(cols) + 1, 1000000000);
        for (int c = cols - 1; c >= 0; --c)
            next[static_cast<std::size_t>(c)] =
                mask[base + c] ? c : next[static_cast<std::size_t>(c) + 1];
        for (int c = 0; c < cols; ++c) {
            if (mask[base + c]) last = c;
            // With a mask pixel in column 5 and radius 2, column 3 passes through next (5 - 3 =
            // 2), column 7 through last (7 - 5 = 2), and column 8 fails with 3.
            across[base + c] =
                (c - last <= radius) || (next[static_cast<std::size_t>(c)] - c <= radius);
        }
    }
    for (int c = 0; c < cols; ++c) {
        int last = -1000000;
        std::vector<int> next(static_cast<std::size_t>(rows) + 1, 1000000000);
        for (int r = rows - 1; r >= 0; --r)
            next[static_cast<std::size_t>(r)] = across[static_cast<std::size_t>(r) * cols + c]
                                                    ? r
                                                    : next[static_cast<std::size_t>(r) + 1];
        for (int r = 0; r < rows; ++r) {
            if (across[static_cast<std::size_t>(r) * cols + c]) last = r;
            out[static_cast<std::size_t>(r) * cols + c] =
                (r - last <= radius) || (next[static_cast<std::size_t>(r)] - r <= radius);
        }
    }
    return out;
}

// A texture of intensity factors with the marginal Gamma(shape, 1/shape),
// correlated over box x box pixels: each factor is the sum of the box's
// independent Gamma(shape / box^2, 1) draws over shape. Row r of the draws
// comes from its own stream, so the field depends on the seed alone.
std::vector<double> gammaTexture(int rows, int cols, double shape, int box, std::uint64_t seed) {
    // The draw field is box - 1 larger in both directions, so the window that starts at the last
    // row or column still lies inside it.
    const int wr = rows + box - 1;
    const int wc = cols + box - 1;
    // Shapes of independent Gamma draws with equal scale add up, so the box's draws together have
    // the wanted shape. Shape 4 over a 5 x 5 box gives 0.16 per draw, and dividing the sum by 4
    // gives mean 1 and variance 1/4.
    const double part = shape / (box * box);
    std::vector<double> draws(static_cast<std::size_t>(wr) * wc);
    for (int r = 0; r < wr; ++r) {
        SpeckleSampler s(rowStreamSeed(seed, r), 1.0);
        for (int c = 0; c < wc; ++c)
            draws[static_cast<std::size_t>(r) * wc + c] = s.gammaUnitScale(part);
    }
    std::vector<double> out(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Windows of pixels k columns apart share (box - k) / box of their draws, which is
            // also their correlation: for box 5 it is 0.8 at lag 1 and 0 from lag 5 on.
            double sum = 0.0;
            for (int i = 0; i < box; ++i)
                for (int j = 0; j < box; ++j)
                    sum += draws[static_cast<std::size_t>(r + i) * wc + c + j];
            out[static_cast<std::size_t>(r) * cols + c] = sum / shape;
        }
    return out;
}

}  // namespace

// Matches the whole name, case included. On an unknown name it returns false and leaves *kind
// untouched, so the caller's earlier value survives.
bool radarKindFromName(const std::string& name, RadarKind* kind) {
    const std::pair<const char*, RadarKind> names[] = {{"rural", RadarKind::kRural},
                                                       {"town", RadarKind::kTown},
                                                       {"sea", RadarKind::kSea},
                                                       {"mixed", RadarKind::kMixed}};
    for (const auto& [n, k] : names)
        if (name == n) {
            *kind = k;
            return true;
        }
    return false;
}

// The inverse of radarKindFromName: the strings here must stay equal to those in its table, or a
// name written out could not be read back.
const char* radarKindName(RadarKind kind) {
    switch (kind) {
        case RadarKind::kRural:
            return "rural";
        case RadarKind::kTown:
            return "town";
        case RadarKind::kSea:
            return "sea";
        case RadarKind::kMixed:
            break;
    }
    return "mixed";
}

// The order of the stages matters. Labels must be final before lines and textures use them,
// targets need the line and town masks, the amplitude needs every scatterer added, and the
// measured lists need the target mask.
RadarScene::RadarScene(int rows, int cols, RadarKind kind, std::uint64_t seed,
                       const SpeckleSpectrum& pointResponse)
    : rows(rows), cols(cols) {
    const Layout layout = layoutOf(kind);
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const double areaUnits = static_cast<double>(rows) * cols / 65536.0;
    // Rounds to the nearest count but not below 1. A 512 x 512 image has 4 area units, so 8 lines
    // become 32; a 128 x 128 image has 0.25, so 2 become 1.
    auto scaled = [&](int perUnit) {
        return std::max(1, static_cast<int>(std::floor(perUnit * areaUnits + 0.5)));
    };
    // Widened before the multiplication, so the index of a large image does not overflow int.
    auto at = [cols](int r, int c) {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
               static_cast<std::size_t>(c);
    };
    // The scene's streams lie far below the rows the speckle draws from.
    const std::uint64_t sceneSeed =
        rowStreamSeed(seed, -(std::int64_t{1} << 40) - static_cast<std::int64_t>(kind));
    // Stream 0 of the scene seed serves layout and scatterers; streams 1 and 2 are kept for the
    // two textures. Changing how many numbers a texture consumes therefore leaves the layout as it
    // was.
    SpeckleSampler rng(rowStreamSeed(sceneSeed, 0), 1.0);

    // The point response in intensity, g(d)^2 / g(0)^2 along each axis; no
    // structure is measured within its reach of a scatterer.
    std::vector<double> response{1.0};
    // Without oversampling the response stays the single value 1, and a scatterer fills exactly
    // one pixel.
    if (pointResponse.oversampling > 1.0) {
        // Built only for its taps, which depend on the spectrum; the column count, seed and looks
        // given here are placeholders, and no speckle is made.
        const CorrelatedSpeckle filter(1, 0, 1.0, pointResponse);
        const std::vector<double>& taps = filter.taps();
        const double g0 = taps[static_cast<std::size_t>(filter.halfLength())];
        response.clear();
        for (const double g : taps) response.push_back((g / g0) * (g / g0));
    }
    // The response has an odd length with its peak in the middle, so this is the index of offset
    // 0. With oversampling 1.25 the taps reach 13 to either side, giving 27 values and a reach of
    // max(16, 14) = 16.
    const int half = static_cast<int>(response.size() / 2);
    const int reach = std::max(16, half + 1);

    // Fields: a jittered grid of Voronoi sites, the query point displaced by a wobble.
    std::vector<Region> regions;
    // Rounds up so that a partial cell at the border gets a site too: 100 columns give 147 / 48 =
    // 3 cells.
    const int gridRows = (rows + kFieldCell - 1) / kFieldCell;
    const int gridCols = (cols + kFieldCell - 1) / kFieldCell;
    std::vector<PointF> sites;
    std::vector<int> levelOf;
    for (int i = 0; i < gridRows; ++i)
        for (int j = 0; j < gridCols; ++j) {
            // The jitter keeps a site 4.8 to 43.2 pixels into its cell, so sites of adjacent cells
            // cannot coincide. A braced list is evaluated from left to right, which fixes the row
            // draw before the column draw.
            sites.push_back({(i + 0.1 + 0.8 * rng.uniform()) * kFieldCell,
                             (j + 0.1 + 0.8 * rng.uniform()) * kFieldCell});
            // A level other than those of the cells already placed around it.
            bool taken[kFieldLevelCount] = {};
            for (const auto& [di, dj] : kPlacedBefore) {
                const int ni = i + di, nj = j + dj;
                if (ni >= 0 && nj >= 0 && nj < gridCols)
                    taken[levelOf[static_cast<std::size_t>(ni * gridCols + nj)]] = true;
            }
            // At most four of the six levels are taken by the neighbours, so at least two choices
            // remain and the list is not empty.
            int choices[kFieldLevelCount], count = 0;
            for (int k = 0; k < kFieldLevelCount; ++k)
                if (!taken[k]) choices[count++] = k;
            // The min guards the index in case the product reaches count.
            const int level = choices[std::min(count - 1, static_cast<int>(rng.uniform() * count))];
            // Recorded even if the cell turns into forest below, so that levelOf keeps one entry
            // per site and the lookup by ni * gridCols + nj stays aligned.
            levelOf.push_back(level);
            Region region;
            region.amplitude = kFieldLevels[level];
            // Both branches consume one further draw, so a cell takes five draws whatever it
            // becomes, and the forest share does not shift the sites of later cells.
            if (rng.uniform() < layout.forestShare) {
                region.area = Area::kForest;
                region.amplitude = 60.0 + 25.0 * rng.uniform();
                region.texture = 2;
            } else {
                region.texture = rng.uniform() < 0.6 ? 0 : 1;
            }
            // Pushed once per site, so region index and site index agree and the nearest site
            // found below can serve directly as the label.
            regions.push_back(region);
        }
    const Wobble wobbleR(rng, 5.0), wobbleC(rng, 5.0);
    std::vector<int> label(n);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double qr = r + 0.5 + wobbleR.at(r, c);
            const double qc = c + 0.5 + wobbleC.at(r, c);
            // The wobble can push the query point outside the grid, for example to row -3 and so
            // to cell -1; the clamp brings it back to the border cell.
            const int gi =
                std::clamp(static_cast<int>(std::floor(qr / kFieldCell)), 0, gridRows - 1);
            const int gj =
                std::clamp(static_cast<int>(std::floor(qc / kFieldCell)), 0, gridCols - 1);
            double best = 1e300;
            int bestSite = 0;
            // Two cells to each side are enough. A point inside a cell is at most about 61 pixels
            // from that cell's own site (43.2 in both axes), while a site three cells away is at
            // least 100.8 pixels off.
            for (int i = std::max(0, gi - 2); i <= std::min(gridRows - 1, gi + 2); ++i)
                for (int j = std::max(0, gj - 2); j <= std::min(gridCols - 1, gj + 2); ++j) {
                    const PointF& s = sites[static_cast<std::size_t>(i * gridCols + j)];
                    const double d = (s.r - qr) * (s.r - qr) + (s.c - qc) * (s.c - qc);
                    // The strict comparison leaves a tie with the site met first, so the result is
                    // well defined.
                    if (d < best) {
                        best = d;
                        bestSite = i * gridCols + j;
                    }
                }
            label[at(r, c)] = bestSite;
        }
    // Returns an index and not a reference, since a later push_back may move the vector. The
    // texture keeps its default 0, so areas added this way are flat.
    auto addRegion = [&](Area area, double amplitude) {
        Region region;
        region.area = area;
        region.amplitude = amplitude;
        regions.push_back(region);
        return static_cast<int>(regions.size()) - 1;
    };

    // Water.
    if (layout.sea) {
        const int sea = addRegion(Area::kWater, kSeaAmplitude);
        const Wobble coast(rng, 12.0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const double w = coast.at(r, c);
                // The sea kind puts water to the right of about 55 % of the width. Otherwise it
                // fills the lower right corner, where r / rows + c / cols exceeds 1.4: in a 256 x
                // 256 image without wobble, pixel (179, 179) is land and (180, 180) is water.
                const bool water =
                    kind == RadarKind::kSea
                        ? c + w > 0.55 * cols
                        : (c + w - 0.5 * cols) / cols + (r - 0.5 * rows) / rows > 0.4;
                if (water) label[at(r, c)] = sea;
            }
    }
    if (layout.river) {
        const int river = addRegion(Area::kWater, kRiverAmplitude);
        const bool alongRows = rng.uniform() < 0.5;  // the river runs down the columns otherwise
        const int length = alongRows ? cols : rows;
        const int across = alongRows ? rows : cols;
        const double centre = across * (0.25 + 0.2 * rng.uniform());
        const double width = 5.0 + 4.0 * rng.uniform();
        const Wobble meander(rng, 18.0);
        for (int t = 0; t < length; ++t) {
            // The wobble is sampled along one line only, so it acts as a sideways shift of the
            // river's centre at step t. Parts that leave the image are simply not painted.
            const double mid = centre + meander.at(t, 0.0);
            for (int s = 0; s < across; ++s)
                if (std::fabs(s + 0.5 - mid) <= 0.5 * width)
                    label[alongRows ? at(s, t) : at(t, s)] = river;
        }
    }
    if (layout.lake) {
        const int lake = addRegion(Area::kWater, kLakeAmplitude);
        const double radius = 18.0 + 10.0 * rng.uniform();
        const PointF centre{rows * (0.55 + 0.3 * rng.uniform()),
                            cols * (0.55 + 0.3 * rng.uniform())};
        const Wobble shore(rng, 5.0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const double dr = r + 0.5 - centre.r, dc = c + 0.5 - centre.c;
                // Adding the wobble to the distance moves the shoreline in and out around the
                // circle; where it is negative the lake extends past its radius.
                if (std::sqrt(dr * dr + dc * dc) + shore.at(r, c) <= radius) label[at(r, c)] = lake;
            }
    }

    // Town: a wobbly disc, its scatterers drawn later.
    std::vector<std::uint8_t> townMask(n, 0);
    if (layout.town) {
        const int town = addRegion(Area::kTown, kTownAmplitude);
        // Only the town kind draws its centre, so the mixed kind consumes no numbers here. Its
        // fixed place lies well away from the sea corner: 0.25 + 0.72 = 0.97, against the limit of
        // 1.4.
        const PointF centre = kind == RadarKind::kTown ? PointF{rows * (0.4 + 0.2 * rng.uniform()),
                                                                cols * (0.4 + 0.2 * rng.uniform())}
                                                       : PointF{rows * 0.25, cols * 0.72};
        const Wobble outskirts(rng, 0.25 * layout.townRadius);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const double dr = r + 0.5 - centre.r, dc = c + 0.5 - centre.c;
                // Water stays water, so the town may have holes, and townMask marks exactly the
                // pixels labelled town. No label changes after this loop.
                if (std::sqrt(dr * dr + dc * dc) + outskirts.at(r, c) <= layout.townRadius &&
                    regions[static_cast<std::size_t>(label[at(r, c)])].area != Area::kWater) {
                    label[at(r, c)] = town;
                    townMask[at(r, c)] = 1;
                }
            }
    }
    auto areaAt = [&](int r, int c) {
        return regions[static_cast<std::size_t>(label[at(r, c)])].area;
    };
    // Town is excluded as well as water, so a line breaks off at both.
    auto isLand = [&](int r, int c) {
        const Area a = areaAt(r, c);
        return a == Area::kField || a == Area::kForest;
    };

    // Lines on land; a later line covers an earlier one.
    std::vector<int> lineOf(n, -1);
    std::vector<std::vector<PointF>> curves;
    struct LineDraw {
        int width;
        bool bright;
        double amplitude;
    };
    std::vector<LineDraw> draws;
    const int lineCount = scaled(layout.lines);
    for (int k = 0; k < lineCount; ++k) {
        const PointF a{rows * rng.uniform(), cols * rng.uniform()};
        const double angle = 2.0 * rng.uniform();
        const double length = 60.0 + 100.0 * rng.uniform();
        // The control point is shifted at right angles to the chord by up to 15 pixels. The curve
        // passes the chord's middle at half that shift, because the control point has weight 0.5
        // at t = 0.5.
        const double bend = 30.0 * (rng.uniform() - 0.5);
        const PointF b{a.r + length * detSinPi(angle), a.c + length * cosPi(angle)};
        // Quadratic Bezier through a control point beside the middle.
        const PointF m{0.5 * (a.r + b.r) + bend * cosPi(angle),
                       0.5 * (a.c + b.c) - bend * detSinPi(angle)};
        std::vector<PointF> curve;
        // The length is at least 60, so the division by steps is defined, and the points lie about
        // a pixel apart.
        const int steps = static_cast<int>(length);
        for (int s = 0; s <= steps; ++s) {
            const double t = static_cast<double>(s) / steps;
            const double u = 1.0 - t;
            curve.push_back({u * u * a.r + 2 * u * t * m.r + t * t * b.r,
                             u * u * a.c + 2 * u * t * m.c + t * t * b.c});
        }
        LineDraw d;
        d.width = 1 + std::min(2, static_cast<int>(3.0 * rng.uniform()));
        d.bright = rng.uniform() < 0.5;
        // One draw in either case. Bright lines lie above the highest field level and dark ones
        // below the lowest.
        d.amplitude = d.bright ? 160.0 + 60.0 * rng.uniform() : 12.0 + 6.0 * rng.uniform();
        double r0 = 1e300, r1 = -1e300, c0 = 1e300, c1 = -1e300;
        for (const PointF& p : curve) {
            r0 = std::min(r0, p.r), r1 = std::max(r1, p.r);
            c0 = std::min(c0, p.c), c1 = std::max(c1, p.c);
        }
        const int id = static_cast<int>(curves.size());
        // The bounding box only limits the search. Its margin of 3 covers the largest half width,
        // 1.5, plus the truncation to int; the end point may lie outside the image, hence the
        // limits.
        for (int r = std::max(0, static_cast<int>(r0) - 3);
             r <= std::min(rows - 1, static_cast<int>(r1) + 3); ++r)
            for (int c = std::max(0, static_cast<int>(c0) - 3);
                 c <= std::min(cols - 1, static_cast<int>(c1) + 3); ++c)
                if (isLand(r, c) && distanceToPolyline(curve, r + 0.5, c + 0.5) <= 0.5 * d.width)
                    lineOf[at(r, c)] = id;
        curves.push_back(std::move(curve));
        draws.push_back(d);
    }
    std::vector<std::uint8_t> lineMask(n, 0);
    for (std::size_t p = 0; p < n; ++p) lineMask[p] = lineOf[p] >= 0;
    const std::vector<std::uint8_t> nearLine = dilate(lineMask, rows, cols, 10);
    const std::vector<std::uint8_t> nearTown = dilate(townMask, rows, cols, reach);

    // The base intensity: region amplitude squared times its texture, lines and town flat.
    std::vector<double> intensity(n);
    {
        // The enclosing block releases both textures, each as large as the image, before the later
        // stages allocate their masks.
        const std::vector<double> mild =
            gammaTexture(rows, cols, 30.0, 3, rowStreamSeed(sceneSeed, 1));
        const std::vector<double> forest =
            gammaTexture(rows, cols, 4.0, 5, rowStreamSeed(sceneSeed, 2));
        for (std::size_t p = 0; p < n; ++p) {
            const Region& g = regions[static_cast<std::size_t>(label[p])];
            double v = g.amplitude * g.amplitude;
            if (g.texture == 1) v *= mild[p];
            if (g.texture == 2) v *= forest[p];
            // Replaces the value instead of scaling it, so a line has constant intensity even
            // across a textured region. The texture factors have mean 1 and leave a region's mean
            // intensity at its amplitude squared.
            if (lineOf[p] >= 0) {
                const double a = draws[static_cast<std::size_t>(lineOf[p])].amplitude;
                v = a * a;
            }
            intensity[p] = v;
        }
    }
    // True if the whole square carries one untextured label of the wanted kind with no line on it.
    // The caller must keep (r, c) at least radius pixels from the image border.
    auto flatAround = [&](int r, int c, int radius, bool sea) {
        const int l = label[at(r, c)];
        const Region& g = regions[static_cast<std::size_t>(l)];
        if (g.texture != 0) return false;
        if (sea ? g.area != Area::kWater : g.area != Area::kField) return false;
        for (int i = r - radius; i <= r + radius; ++i)
            for (int j = c - radius; j <= c + radius; ++j)
                if (label[at(i, j)] != l || lineOf[at(i, j)] >= 0) return false;
        return true;
    };

    // Point targets and town scatterers: peak intensity over the background.
    struct Scatterer {
        int r, c;
        double excess;  // I_peak - I_background
    };
    std::vector<Scatterer> scatterers;
    // Smaller images get no targets, because no position would be left inside the margins.
    if (rows > 2 * kTargetMargin && cols > 2 * kTargetMargin) {
        for (const bool sea : {false, true}) {
            const int perStrength = sea ? layout.seaTargets : layout.landTargets;
            if (perStrength == 0) continue;
            const int count = scaled(perStrength);
            // A target that finds no place in 4000 attempts is dropped silently, so the list can
            // be shorter than requested. The number of failed attempts also decides which random
            // numbers the following steps receive.
            for (const double strength : kTargetStrengths)
                for (int k = 0; k < count; ++k)
                    for (int attempt = 0; attempt < 4000; ++attempt) {
                        const int r = kTargetMargin +
                                      static_cast<int>(rng.uniform() * (rows - 2 * kTargetMargin));
                        const int c = kTargetMargin +
                                      static_cast<int>(rng.uniform() * (cols - 2 * kTargetMargin));
                        if (nearLine[at(r, c)] || nearTown[at(r, c)] || !flatAround(r, c, 4, sea))
                            continue;
                        bool apart = true;
                        // The limit is on the squared distance: a target 23 columns away in the
                        // same row gives 529 < 576 and is refused, while 24 columns is accepted.
                        for (const RadarTarget& t : targets_)
                            if ((t.row - r) * (t.row - r) + (t.col - c) * (t.col - c) < 24 * 24)
                                apart = false;
                        if (!apart) continue;
                        RadarTarget t;
                        t.row = r;
                        t.col = c;
                        t.background = regions[static_cast<std::size_t>(label[at(r, c)])].amplitude;
                        t.strengthDb = strength;
                        t.sea = sea;
                        targets_.push_back(t);
                        // The excess is added to the background, hence the minus 1. At 10 dB over
                        // amplitude 50 it is 2500 * 9 = 22500, so the peak intensity becomes 25000
                        // and the peak amplitude about 158.
                        scatterers.push_back(
                            {r, c, t.background * t.background * (fromDb(strength) - 1.0)});
                        break;
                    }
        }
    }
    if (layout.town) {
        // 0 marks no scatterer, 1 an isolated one and 2 a wall. Marking first and creating
        // scatterers in a second scan gives one scatterer per pixel even where walls cross.
        std::vector<std::uint8_t> strong(n, 0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                if (townMask[at(r, c)] && rng.uniform() < 0.08) strong[at(r, c)] = 1;
        // Walls: short bright 1-px segments along the rows or the columns.
        const int walls = static_cast<int>(layout.townRadius * layout.townRadius / 100.0);
        std::vector<std::size_t> townPixels;
        for (std::size_t p = 0; p < n; ++p)
            if (townMask[p]) townPixels.push_back(p);
        // The list is empty if water or the image border leaves the town no pixels; the test keeps
        // size() - 1 from wrapping around.
        for (int k = 0; k < walls && !townPixels.empty(); ++k) {
            const std::size_t start = townPixels[std::min(
                townPixels.size() - 1,
                static_cast<std::size_t>(rng.uniform() * static_cast<double>(townPixels.size())))];
            const int r = static_cast<int>(start / static_cast<std::size_t>(cols));
            const int c = static_cast<int>(start % static_cast<std::size_t>(cols));
            const int length = 6 + static_cast<int>(9.0 * rng.uniform());
            const bool alongRow = rng.uniform() < 0.5;
            for (int s = 0; s < length; ++s) {
                const int rr = alongRow ? r : r + s;
                const int cc = alongRow ? c + s : c;
                // Wall pixels outside the town are skipped one by one, so a wall may continue
                // beyond a gap.
                if (rr < rows && cc < cols && townMask[at(rr, cc)]) strong[at(rr, cc)] = 2;
            }
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                if (!strong[at(r, c)]) continue;
                const double db = strong[at(r, c)] == 2 ? 15.0 + 10.0 * rng.uniform()
                                                        : 10.0 + 20.0 * rng.uniform();
                scatterers.push_back({r, c, kTownAmplitude * kTownAmplitude * (fromDb(db) - 1.0)});
            }
    }
    // Each scatterer spreads as the product of the two axis responses, equal to 1 at its own
    // pixel. Contributions add in intensity, which is why this happens before the square root.
    for (const Scatterer& s : scatterers)
        for (int dr = -half; dr <= half; ++dr) {
            const int r = s.r + dr;
            if (r < 0 || r >= rows) continue;
            const double wr = response[static_cast<std::size_t>(dr + half)];
            for (int dc = -half; dc <= half; ++dc) {
                const int c = s.c + dc;
                if (c < 0 || c >= cols) continue;
                intensity[at(r, c)] +=
                    s.excess * wr * response[static_cast<std::size_t>(dc + half)];
            }
        }
    amplitude_.resize(n);
    for (std::size_t p = 0; p < n; ++p) amplitude_[p] = std::sqrt(intensity[p]);
    // Read from the finished image, so the peak includes whatever the tails of other scatterers
    // add there.
    for (RadarTarget& t : targets_) t.peak = amplitude_[at(t.row, t.col)];

    std::vector<std::uint8_t> targetMask(n, 0);
    for (const RadarTarget& t : targets_) targetMask[at(t.row, t.col)] = 1;
    // The response is square and ends at half, which is below reach; pixels outside this mask
    // therefore receive nothing from a target.
    const std::vector<std::uint8_t> nearTarget = dilate(targetMask, rows, cols, reach);

    // Lines: their pixels, and the land around them.
    for (std::size_t id = 0; id < curves.size(); ++id) {
        RadarLine line;
        line.width = draws[id].width;
        line.bright = draws[id].bright;
        line.amplitude = std::sqrt(draws[id].amplitude * draws[id].amplitude);
        double r0 = 1e300, r1 = -1e300, c0 = 1e300, c1 = -1e300;
        for (const PointF& p : curves[id]) {
            r0 = std::min(r0, p.r), r1 = std::max(r1, p.r);
            c0 = std::min(c0, p.c), c1 = std::max(c1, p.c);
        }
        // The surroundings form a band that starts 1.5 pixels outside the line's edge and ends 4
        // pixels outside it. For width 3 it covers distances 3.0 to 5.5, which the box margin of 6
        // takes in.
        const double inner = 0.5 * line.width + 1.5;
        const double outer = 0.5 * line.width + 4.0;
        double sum = 0.0;
        for (int r = std::max(0, static_cast<int>(r0) - 6);
             r <= std::min(rows - 1, static_cast<int>(r1) + 6); ++r)
            for (int c = std::max(0, static_cast<int>(c0) - 6);
                 c <= std::min(cols - 1, static_cast<int>(c1) + 6); ++c) {
                const std::size_t p = at(r, c);
                // Only pixels where this line is still on top count; parts covered by a later line
                // belong to that one.
                if (lineOf[p] == static_cast<int>(id)) {
                    // Near a scatterer its far response lies on the line.
                    if (!nearTarget[p] && !nearTown[p]) line.pixels.push_back({r, c});
                    continue;
                }
                if (lineOf[p] >= 0 || !isLand(r, c) || nearTarget[p] || nearTown[p]) continue;
                const double d = distanceToPolyline(curves[id], r + 0.5, c + 0.5);
                if (d > inner && d <= outer) {
                    line.surroundings.push_back({r, c});
                    sum += intensity[p];
                }
            }
        // A line with too few usable pixels is left out of the list although it remains in the
        // image. From here on the position in lines_ can differ from the id in lineOf.
        if (line.pixels.size() < 10 || line.surroundings.size() < 10) continue;
        // The mean is taken over intensity and then rooted, so this is an RMS amplitude comparable
        // with line.amplitude.
        line.surround = std::sqrt(sum / static_cast<double>(line.surroundings.size()));
        lines_.push_back(std::move(line));
    }

    // Edges: borders between untextured or mildly textured fields and water.
    auto plain = [&](int r, int c) {
        const Region& g = regions[static_cast<std::size_t>(label[at(r, c)])];
        return g.area == Area::kWater || (g.area == Area::kField);
    };
    // Marks the pixels on both sides of a label change. The image border itself does not count as
    // one.
    std::vector<std::uint8_t> border(n, 0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int l = label[at(r, c)];
            if ((r + 1 < rows && label[at(r + 1, c)] != l) ||
                (c + 1 < cols && label[at(r, c + 1)] != l) || (r > 0 && label[at(r - 1, c)] != l) ||
                (c > 0 && label[at(r, c - 1)] != l))
                border[at(r, c)] = 1;
        }
    const std::vector<std::uint8_t> nearLineEdge = dilate(lineMask, rows, cols, 6);
    auto logBase = [&](int r, int c) {
        return detLog(regions[static_cast<std::size_t>(label[at(r, c)])].amplitude);
    };
    // The margin lets the neighbour and Sobel lookups below go without bounds checks.
    for (int r = 4; r < rows - 4; ++r)
        for (int c = 4; c < cols - 4; ++c) {
            const std::size_t p = at(r, c);
            if (!border[p] || !plain(r, c) || nearLineEdge[p] || nearTown[p] || nearTarget[p])
                continue;
            const double own = regions[static_cast<std::size_t>(label[p])].amplitude;
            double contrast = 0.0;
            bool mixed = false;
            for (const auto& [dr, dc] : kFourNeighbours) {
                if (label[at(r + dr, c + dc)] == label[p]) continue;
                if (!plain(r + dr, c + dc)) mixed = true;
                const double other =
                    regions[static_cast<std::size_t>(label[at(r + dr, c + dc)])].amplitude;
                // The absolute log ratio makes the contrast the same from either side. Where
                // several regions meet, the strongest one is kept.
                contrast = std::max(contrast, std::fabs(detLog(own / other)));
            }
            // Converts a natural log of an amplitude ratio to decibels: 50 against 25 gives 20 *
            // 0.693 / 2.303 = 6.02 dB.
            const double db = 20.0 * contrast / kLn10;
            if (mixed || db < 3.0) continue;
            // Sobel on the log of the regions' amplitudes: the normal points to the bright side.
            const double gr =
                (logBase(r + 1, c - 1) + 2 * logBase(r + 1, c) + logBase(r + 1, c + 1)) -
                (logBase(r - 1, c - 1) + 2 * logBase(r - 1, c) + logBase(r - 1, c + 1));
            const double gc =
                (logBase(r - 1, c + 1) + 2 * logBase(r, c + 1) + logBase(r + 1, c + 1)) -
                (logBase(r - 1, c - 1) + 2 * logBase(r, c - 1) + logBase(r + 1, c - 1));
            const double norm = std::sqrt(gr * gr + gc * gc);
            // Around a narrow strip or a meeting point of regions the differences can cancel,
            // which leaves no direction to normalise.
            if (norm == 0.0) continue;
            edges_.push_back({r, c, gr / norm, gc / norm, db});
        }

    // Flat squares well inside untextured fields and water: the largest of
    // 24, 16 and 12 pixels that fits at each place of a 2-pixel lattice, in
    // scan order, 4 pixels apart from the squares taken before.
    const std::vector<std::uint8_t> nearBorder = dilate(border, rows, cols, 4);
    const std::vector<std::uint8_t> nearLineFlat = dilate(lineMask, rows, cols, 4);
    // Entry (r, c) counts the unusable pixels in rows below r and columns below c. The extra zero
    // row and column spare the recurrence a border case.
    std::vector<int> bad((static_cast<std::size_t>(rows) + 1) * (cols + 1), 0);  // prefix sums
    auto badAt = [&](int r, int c) -> int& {
        return bad[static_cast<std::size_t>(r) * (cols + 1) + static_cast<std::size_t>(c)];
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const std::size_t p = at(r, c);
            const Region& g = regions[static_cast<std::size_t>(label[p])];
            const bool ok = g.texture == 0 && (g.area == Area::kField || g.area == Area::kWater) &&
                            !nearBorder[p] && !nearLineFlat[p] && !nearTown[p] && !nearTarget[p];
            badAt(r + 1, c + 1) = (ok ? 0 : 1) + badAt(r, c + 1) + badAt(r + 1, c) - badAt(r, c);
        }
    auto clear = [&](int r0, int c0, int size) {
        const int r1 = r0 + size, c1 = c0 + size;
        // Four lookups give the number of unusable pixels in the square, whatever its size; one is
        // enough to refuse it.
        if (badAt(r1, c1) - badAt(r0, c1) - badAt(r1, c0) + badAt(r0, c0) != 0) return false;
        // Ends are exclusive, so after a square ending at row 24 the next one in the same columns
        // may start at row 28.
        for (const RadarFlat& f : flats_)
            if (r0 < f.r1 + 4 && f.r0 < r1 + 4 && c0 < f.c1 + 4 && f.c0 < c1 + 4) return false;
        return true;
    };
    for (int r0 = 0; r0 + 12 <= rows; r0 += 2)
        for (int c0 = 0; c0 + 12 <= cols; c0 += 2)
            for (const int size : {24, 16, 12}) {
                if (r0 + size > rows || c0 + size > cols || !clear(r0, c0, size)) continue;
                // Clear of every border, so the square lies in one region.
                const int l = label[at(r0, c0)];
                RadarFlat f;
                f.name =
                    regions[static_cast<std::size_t>(l)].area == Area::kWater ? "water" : "field";
                f.r0 = r0;
                f.c0 = c0;
                f.r1 = r0 + size;
                f.c1 = c0 + size;
                // One pixel speaks for the whole square: its region is untextured, no line crosses
                // it, and it lies beyond the reach of targets and town, so the amplitude is
                // constant.
                f.amplitude = amplitude_[at(r0, c0)];
                flats_.push_back(f);
                break;
            }

    // Stores the town mask as runs with both ends included: columns 5 to 8 of row 3 become {3, 5,
    // 8}. A run is extended only within the same row and directly next to its last column.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (!townMask[at(r, c)]) continue;
            if (c > 0 && townMask[at(r, c - 1)] && !townRuns_.empty() &&
                townRuns_.back().row == r && townRuns_.back().c1 == c - 1)
                townRuns_.back().c1 = c;
            else
                townRuns_.push_back({r, c, c});
        }
}

// IDs are positions in targets_ and lines_, and the pixel records of a line follow its own record
// and repeat its ID.
std::string RadarScene::structuresText(const std::string& header) const {
    std::string text = "# radar structures: " + header + "\n";
    text +=
        "# records: size ROWS COLS | target ID ROW COL PEAK BACKGROUND STRENGTH_DB land|sea | "
        "line ID WIDTH AMPLITUDE SURROUND bright|dark | line-pixel ID ROW COL | line-surround "
        "ID ROW COL | edge ROW COL NORMAL_ROW NORMAL_COL CONTRAST_DB | flat NAME R0 C0 R1 C1 "
        "AMPLITUDE | town ROW C0 C1 (columns C0..C1)\n";
    char line[256];
    // snprintf returns the full length of the record even if it was cut off, so each record must
    // stay under 256 characters for the append to remain within the buffer. The free-form header
    // is joined as a string and bypasses this limit.
    auto add = [&](int written) { text.append(line, static_cast<std::size_t>(written)); };
    add(std::snprintf(line, sizeof line, "size\t%d\t%d\n", rows, cols));
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        const RadarTarget& t = targets_[i];
        add(std::snprintf(line, sizeof line, "target\t%zu\t%d\t%d\t%.9g\t%.9g\t%g\t%s\n", i, t.row,
                          t.col, t.peak, t.background, t.strengthDb, t.sea ? "sea" : "land"));
    }
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const RadarLine& l = lines_[i];
        add(std::snprintf(line, sizeof line, "line\t%zu\t%d\t%.9g\t%.9g\t%s\n", i, l.width,
                          l.amplitude, l.surround, l.bright ? "bright" : "dark"));
        for (const RadarPixel& p : l.pixels)
            add(std::snprintf(line, sizeof line, "line-pixel\t%zu\t%d\t%d\n", i, p.row, p.col));
        for (const RadarPixel& p : l.surroundings)
            add(std::snprintf(line, sizeof line, "line-surround\t%zu\t%d\t%d\n", i, p.row, p.col));
    }
    for (const RadarEdge& e : edges_)
        add(std::snprintf(line, sizeof line, "edge\t%d\t%d\t%.6f\t%.6f\t%.4f\n", e.row, e.col,
                          e.normalRow, e.normalCol, e.contrastDb));
    for (const RadarFlat& f : flats_)
        add(std::snprintf(line, sizeof line, "flat\t%s\t%d\t%d\t%d\t%d\t%.9g\n", f.name.c_str(),
                          f.r0, f.c0, f.r1, f.c1, f.amplitude));
    for (const Run& run : townRuns_)
        add(std::snprintf(line, sizeof line, "town\t%d\t%d\t%d\n", run.row, run.c0, run.c1));
    return text;
}

}  // namespace despeckle_tools
