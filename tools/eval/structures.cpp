/*
 * Reads a tab-separated description of a scene's known structures and measures how well an image
 * preserves them compared with the clean scene. readStructures checks every position against the
 * size record, so the scoring can index images by the set's coordinates, provided the images have
 * exactly that size. scoreStructures handles targets, halo, lines, edges and flat squares in turn;
 * its target pass also marks the ring pixels that the halo pass then counts as near. Masks grown
 * by a margin keep one kind of structure out of the figures of another. A figure left without
 * pixels is NaN, which median() drops.
 */
#include "tools/eval/structures.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "tools/eval/metrics.h"

namespace despeckle_tools {

namespace {

// Marks a figure that could not be measured. NaN compares false with everything, so the code below
// tests it with std::isnan and never with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both ring radii are inclusive and refer to distances rounded to whole pixels.
constexpr int kRingInner = 3;
constexpr int kRingOuter = 15;
// A ring pixel this close to a second target is skipped, or that target's own energy would be
// taken for a ring around the first.
constexpr double kOtherTargetPx = 8.0;
constexpr int kLineMarginPx = 2;
constexpr int kTownMarginPx = 2;
// Inclusive, as a straight-line distance. A pixel beyond a target's ring 15 but still within 20 px
// of it belongs to neither side of the halo on that target's account, which keeps a gap between
// near and away.
constexpr double kAwayFromTargetsPx = 20.0;
constexpr int kAwayFromTownPx = 15;
constexpr double kCloseToInput = 0.01;
constexpr int kContinuityReach = 5;
// Line pixels that hardly stand out in the clean scene are not judged; half of a contrast near 0
// dB would be a meaningless threshold.
constexpr double kContinuityMinDb = 1.0;
constexpr int kEdgeSamples = 4;  // t = -4 .. 4
constexpr int kBackgroundMarginPx = 3;

// Empty fields are kept, so a trailing tab yields one more field and trips the field count in
// readStructures. The result has at least one element even for an empty string, which makes f[0]
// valid there.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// Accepts a field only if the whole of it is one finite number: "3.5x", "inf", "nan" and values
// out of range fail. *v may have been overwritten even when the result is false.
bool toDouble(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && errno == 0 && std::isfinite(*v);
}

// The range test matters where long is wider than int: 3000000000 parses without an error there
// but does not fit. *v is written only on success.
bool toInt(const std::string& s, int* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno != 0 || x < std::numeric_limits<int>::min() ||
        x > std::numeric_limits<int>::max())
        return false;
    *v = static_cast<int>(x);
    return true;
}

// Takes its argument by value because it filters and sorts it. NaN entries have to go before the
// sort, as they break the ordering std::sort relies on. An even count averages the middle two: 1,
// 2, 4, 9 gives 3. Nothing left gives NaN.
double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

double sq(double x) { return x * x; }

// A pixel mask of the image's size.
class Mask {
  public:
    Mask(int rows, int cols)
        : rows_(rows), cols_(cols), bits_(static_cast<std::size_t>(rows) * cols) {}
    // Positions outside the image are ignored here, whereas at() does no such test and needs a
    // position inside.
    void set(int r, int c) {
        if (r >= 0 && c >= 0 && r < rows_ && c < cols_) bits_[index(r, c)] = 1;
    }
    bool at(int r, int c) const { return bits_[index(r, c)] != 0; }
    // Every pixel within Chebyshev distance `radius` of a set one.
    Mask grown(int radius) const {
        // Grows along the rows first and then along the columns of that result, which gives a full
        // square around each set pixel at a cost that does not depend on the radius. With radius
        // 2, a pixel at column 5 marks columns 5 to 7 in the forward pass and 3 to 5 in the
        // backward pass.
        Mask across(rows_, cols_), out(rows_, cols_);
        for (int r = 0; r < rows_; ++r) {
            // Stands for "no set pixel met yet": the distance to it exceeds the radius, so nothing
            // is marked. This holds as long as the radius plus the image side stays below a
            // million.
            int last = -1000000;
            for (int c = 0; c < cols_; ++c) {
                if (at(r, c)) last = c;
                if (c - last <= radius) across.bits_[index(r, c)] = 1;
            }
            last = 1000000;
            for (int c = cols_ - 1; c >= 0; --c) {
                if (at(r, c)) last = c;
                if (last - c <= radius) across.bits_[index(r, c)] = 1;
            }
        }
        for (int c = 0; c < cols_; ++c) {
            int last = -1000000;
            for (int r = 0; r < rows_; ++r) {
                // Reads the row-grown mask, not the original; reading the original would give a
                // cross instead of a square.
                if (across.at(r, c)) last = r;
                if (r - last <= radius) out.bits_[index(r, c)] = 1;
            }
            last = 1000000;
            for (int r = rows_ - 1; r >= 0; --r) {
                if (across.at(r, c)) last = r;
                if (last - r <= radius) out.bits_[index(r, c)] = 1;
            }
        }
        return out;
    }

  private:
    std::size_t index(int r, int c) const {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(cols_) +
               static_cast<std::size_t>(c);
    }
    int rows_, cols_;
    std::vector<unsigned char> bits_;
};

// Weights the four surrounding pixels by nearness: at r = 2.25 on a whole column, row 2 counts
// 0.75 and row 3 counts 0.25. The clamp comes before the cast to int, so truncation equals
// rounding down, and on the last row or column both neighbours are the same pixel.
double bilinear(const Matrix<double>& m, double r, double c) {
    // Pixel centres at integer coordinates; outside the image the border value.
    r = std::clamp(r, 0.0, static_cast<double>(m.rows - 1));
    c = std::clamp(c, 0.0, static_cast<double>(m.cols - 1));
    const int r0 = std::min(static_cast<int>(r), m.rows - 1);
    const int c0 = std::min(static_cast<int>(c), m.cols - 1);
    const int r1 = std::min(r0 + 1, m.rows - 1);
    const int c1 = std::min(c0 + 1, m.cols - 1);
    const double fr = r - r0, fc = c - c0;
    return (1 - fr) * ((1 - fc) * m.rowTable[r0][c0] + fc * m.rowTable[r0][c1]) +
           fr * ((1 - fc) * m.rowTable[r1][c0] + fc * m.rowTable[r1][c1]);
}

// The position t + 1/2 of the strongest rise of log amplitude along the
// normal, within the samples -4 .. 4.
double strongestRise(const Matrix<double>& m, const StructureSet::Edge& e) {
    // Starts below any possible step, so that an image that only falls along the normal still
    // yields its least steep step.
    double best = -std::numeric_limits<double>::infinity();
    double where = 0.0;
    double previous = 0.0;
    // Nine samples give eight steps, at positions -3.5 to 3.5. Samples that run off the image take
    // the border value, so edges near the border need no special case.
    for (int t = -kEdgeSamples; t <= kEdgeSamples; ++t) {
        const double v = bilinear(m, e.row + t * e.normalRow, e.col + t * e.normalCol);
        // The floor keeps the logarithm finite where the image is 0. Using logs makes a step
        // measure the amplitude ratio, so a rise from 10 to 20 counts as much as one from 100 to
        // 200.
        const double logV = std::log(std::max(v, 1e-12));
        // The first sample has no predecessor and only sets `previous`. The strict comparison lets
        // the first of several equal steps win, so ties go to the lowest t.
        if (t > -kEdgeSamples && logV - previous > best) {
            best = logV - previous;
            where = t - 0.5;
        }
        previous = logV;
    }
    return where;
}

}  // namespace

// Parses one record per line and stops at the first one that fails, with its line number in
// *error. *set is cleared once the file is open and filled as the records arrive, so after a
// failure it may hold part of the file and must not be used.
bool readStructures(const std::string& path, StructureSet* set, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "Error: " + path + " can not be opened (" + std::strerror(errno) + ")!";
        return false;
    }
    *set = StructureSet();
    std::string line;
    int number = 0;
    bool sized = false;
    auto fail = [&](const std::string& what) {
        *error = "Error: " + path + " line " + std::to_string(number) + ": " + what + "!";
        return false;
    };
    // Maps a line's id to its index in set->lines. An index stays valid when push_back moves the
    // vector's elements; a pointer would not.
    std::map<int, std::size_t> lineIndex;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // what an editor shows.
        ++number;
        // Drops the carriage return of a file with Windows line ends, which would otherwise stick
        // to the last field and make it fail to parse.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = splitTabs(line);
        const std::string& kind = f[0];
        // The expected count includes the record's kind in f[0], while the message counts only the
        // fields after it: want(3) for size reports "needs 2".
        auto want = [&](std::size_t fields) {
            return f.size() == fields
                       ? true
                       : fail(kind + " needs " + std::to_string(fields - 1) +
                              " tab-separated fields, not " + std::to_string(f.size() - 1));
        };
        auto inside = [&](int r, int c) {
            return r >= 0 && c >= 0 && r < set->rows && c < set->cols
                       ? true
                       : fail("pixel " + std::to_string(r) + "," + std::to_string(c) +
                              " lies outside the " + std::to_string(set->rows) + " x " +
                              std::to_string(set->cols) + " scene");
        };
        // Every later record is checked against the scene's size, so the size has to be known
        // before any of them.
        if (kind != "size" && !sized) return fail("the first record must be size");
        if (kind == "size") {
            if (!want(3)) return false;
            if (sized) return fail("size is given twice");
            if (!toInt(f[1], &set->rows) || !toInt(f[2], &set->cols) || set->rows <= 0 ||
                set->cols <= 0)
                return fail("size needs two positive integers");
            sized = true;
        } else if (kind == "target") {
            if (!want(8)) return false;
            StructureSet::Target t;
            // The peak has to be positive because scoreStructures divides by it and takes the
            // logarithm.
            if (!toInt(f[1], &t.id) || !toInt(f[2], &t.row) || !toInt(f[3], &t.col) ||
                !toDouble(f[4], &t.peak) || !toDouble(f[5], &t.background) ||
                !toDouble(f[6], &t.strengthDb) || (f[7] != "land" && f[7] != "sea") ||
                !(t.peak > 0.0))
                return fail(
                    "target needs id, row, col, a positive peak, background, strength and "
                    "land or sea");
            if (!inside(t.row, t.col)) return false;
            t.sea = f[7] == "sea";
            set->targets.push_back(t);
        } else if (kind == "line") {
            if (!want(6)) return false;
            StructureSet::Line l;
            if (!toInt(f[1], &l.id) || !toInt(f[2], &l.width) || !toDouble(f[3], &l.amplitude) ||
                !toDouble(f[4], &l.surround) || (f[5] != "bright" && f[5] != "dark"))
                return fail("line needs id, width, amplitude, surroundings and bright or dark");
            // A second line with the same id would make it unclear which one its pixel records
            // belong to.
            if (lineIndex.count(l.id) != 0) return fail("line " + f[1] + " is given twice");
            l.bright = f[5] == "bright";
            lineIndex[l.id] = set->lines.size();
            set->lines.push_back(l);
        } else if (kind == "line-pixel" || kind == "line-surround") {
            if (!want(4)) return false;
            int id = 0, r = 0, c = 0;
            if (!toInt(f[1], &id) || !toInt(f[2], &r) || !toInt(f[3], &c))
                return fail(kind + " needs a line id, row and col");
            // The declaration must come before the pixels, since it creates the entry they are
            // appended to.
            if (lineIndex.count(id) == 0) return fail("line " + f[1] + " is not declared before");
            if (!inside(r, c)) return false;
            StructureSet::Line& l = set->lines[lineIndex[id]];
            (kind == "line-pixel" ? l.pixels : l.surroundings).push_back({r, c});
        } else if (kind == "edge") {
            if (!want(6)) return false;
            StructureSet::Edge e;
            if (!toInt(f[1], &e.row) || !toInt(f[2], &e.col) || !toDouble(f[3], &e.normalRow) ||
                !toDouble(f[4], &e.normalCol) || !toDouble(f[5], &e.contrastDb))
                return fail("edge needs row, col, the normal's row and col, and the contrast");
            if (!inside(e.row, e.col)) return false;
            const double norm = std::hypot(e.normalRow, e.normalCol);
            // Samples are taken at whole multiples of the normal, so its length sets the unit of
            // the edge error. The tolerance allows for rounding in the file: (0.7071, 0.7071)
            // passes, (0.71, 0.71) with length 1.004 does not.
            if (!(std::fabs(norm - 1.0) < 1e-3)) return fail("edge normal is not a unit vector");
            set->edges.push_back(e);
        } else if (kind == "flat") {
            if (!want(7)) return false;
            StructureSet::Flat b;
            b.name = f[1];
            if (!toInt(f[2], &b.r0) || !toInt(f[3], &b.c0) || !toInt(f[4], &b.r1) ||
                !toInt(f[5], &b.c1) || !toDouble(f[6], &b.amplitude))
                return fail("flat needs a name, r0, c0, r1, c1 and the amplitude");
            // The square is half-open and must not be empty, which is what intensityStats requires
            // of the box built from it.
            if (b.r0 < 0 || b.c0 < 0 || b.r1 > set->rows || b.c1 > set->cols || b.r0 >= b.r1 ||
                b.c0 >= b.c1)
                return fail("flat " + b.name + " is empty or reaches outside the scene");
            set->flats.push_back(b);
        } else if (kind == "town") {
            if (!want(4)) return false;
            StructureSet::Run run;
            // A town run includes its last column, unlike a flat square, so c0 == c1 is a run of
            // one pixel. With the columns in order, testing both ends covers the whole run.
            if (!toInt(f[1], &run.row) || !toInt(f[2], &run.c0) || !toInt(f[3], &run.c1) ||
                run.c0 > run.c1)
                return fail("town needs row, first and last col");
            if (!inside(run.row, run.c0) || !inside(run.row, run.c1)) return false;
            set->town.push_back(run);
        } else {
            return fail("unknown record \"" + kind + "\"");
        }
    }
    // getline ends the loop both at the end of the file and on a read error; only bad() tells them
    // apart, so a truncated read is not taken for a complete file.
    if (in.bad()) {
        *error = "Error: " + path + " can not be read!";
        return false;
    }
    if (!sized) {
        *error = "Error: " + path + " holds no size record (not a structures file)!";
        return false;
    }
    return true;
}

// The image, clean and input must all have the shape of the set, which is not tested here. `input`
// serves the halo alone; the other figures compare `image` with `clean`. The vectors for targets,
// lines and flat squares keep the order of the set, and structuresJson relies on that.
StructureScores scoreStructures(const Matrix<double>& image, const Matrix<double>& clean,
                                const Matrix<double>& input, const StructureSet& set) {
    StructureScores s;
    const int rows = set.rows, cols = set.cols;
    auto I = [](const Matrix<double>& m, int r, int c) { return sq(m.rowTable[r][c]); };

    Mask lines(rows, cols), town(rows, cols);
    for (const StructureSet::Line& l : set.lines)
        for (const StructurePixel& p : l.pixels) lines.set(p.row, p.col);
    for (const StructureSet::Run& run : set.town)
        for (int c = run.c0; c <= run.c1; ++c) town.set(run.row, c);
    // The lines and the town get separate masks because the town is left out with two different
    // margins: a narrow one for the rings and a wide one for the halo's away pixels.
    const Mask nearLine = lines.grown(kLineMarginPx);
    const Mask nearTown = town.grown(kTownMarginPx);
    const Mask farTown = town.grown(kAwayFromTownPx);

    // Point targets: peak, ring, and the halo's near pixels.
    Mask near(rows, cols), nearAny(rows, cols);
    for (std::size_t i = 0; i < set.targets.size(); ++i) {
        const StructureSet::Target& t = set.targets[i];
        TargetScore ts;
        double best = -std::numeric_limits<double>::infinity();
        for (int r = std::max(0, t.row - 1); r <= std::min(rows - 1, t.row + 1); ++r)
            for (int c = std::max(0, t.col - 1); c <= std::min(cols - 1, t.col + 1); ++c)
                best = std::max(best, image.rowTable[r][c]);
        // An image that is 0 all over the 3 x 3 block has lost the target, shown as -inf instead
        // of a logarithm of 0. Otherwise a maximum of 50 for a clean peak of 100 gives -6.02 dB.
        ts.peakDb = best > 0.0 ? 20.0 * std::log10(best / t.peak)
                               : -std::numeric_limits<double>::infinity();
        std::vector<double> sumImage(kRingOuter + 1, 0.0), sumClean(kRingOuter + 1, 0.0);
        std::vector<int> count(kRingOuter + 1, 0);
        for (int r = std::max(0, t.row - kRingOuter - 1);
             r <= std::min(rows - 1, t.row + kRingOuter + 1); ++r)
            for (int c = std::max(0, t.col - kRingOuter - 1);
                 c <= std::min(cols - 1, t.col + kRingOuter + 1); ++c) {
                const double d = std::hypot(r - t.row, c - t.col);
                // Rounds the distance to the nearest ring: offset (2, 2) lies at 2.83 and falls in
                // ring 3, offset (1, 2) at 2.24 falls in ring 2 and is left out.
                const int k = static_cast<int>(std::floor(d + 0.5));
                if (k < kRingInner || k > kRingOuter) continue;
                if (nearLine.at(r, c) || nearTown.at(r, c)) continue;
                bool other = false;
                for (std::size_t j = 0; j < set.targets.size() && !other; ++j)
                    other = j != i && std::hypot(r - set.targets[j].row, c - set.targets[j].col) <=
                                          kOtherTargetPx;
                if (other) continue;
                sumImage[k] += I(image, r, c);
                sumClean[k] += I(clean, r, c);
                ++count[k];
                // Marks the pixel for the halo pass. Rings of several targets may overlap; the
                // mask makes such a pixel count once there, although each ring sum includes it.
                near.set(r, c);
            }
        ts.ringDb = kNaN;
        for (int k = kRingInner; k <= kRingOuter; ++k) {
            // A ring with fewer than 4 usable pixels is too noisy to compare, and one whose clean
            // sum is 0 has no ratio. If no ring qualifies, ringDb stays NaN.
            if (count[k] < 4 || !(sumClean[k] > 0.0)) continue;
            // Both sums run over the same pixels, so their ratio equals the ratio of the means
            // without dividing by the count. Sums of 1200 and 1000 give 0.79 dB.
            const double excess = 10.0 * std::log10(sumImage[k] / sumClean[k]);
            if (std::isnan(ts.ringDb) || excess > ts.ringDb) ts.ringDb = excess;
        }
        s.targets.push_back(ts);
    }
    // Groups by the exact strength value from the file; the map's order lists the classes from
    // weakest to strongest, the same way for every image scored with this set.
    std::map<double, std::vector<std::size_t>> byStrength;
    for (std::size_t i = 0; i < set.targets.size(); ++i)
        byStrength[set.targets[i].strengthDb].push_back(i);
    std::vector<double> allPeaks;
    s.ringDbMax = kNaN;
    for (const auto& [strength, members] : byStrength) {
        StructureScores::TargetClass k;
        k.strengthDb = strength;
        k.count = static_cast<int>(members.size());
        std::vector<double> peaks, rings;
        for (const std::size_t i : members) {
            peaks.push_back(s.targets[i].peakDb);
            rings.push_back(s.targets[i].ringDb);
            allPeaks.push_back(s.targets[i].peakDb);
            if (!std::isnan(s.targets[i].ringDb) &&
                (std::isnan(s.ringDbMax) || s.targets[i].ringDb > s.ringDbMax))
                s.ringDbMax = s.targets[i].ringDb;
        }
        k.peakDbMedian = median(peaks);
        k.ringDbMedian = median(rings);
        s.classes.push_back(k);
    }
    s.peakDbMedian = median(allPeaks);

    // The halo: results left at their input near targets against away from them.
    long long nearKept = 0, awayKept = 0;
    Mask targets(rows, cols);
    for (const StructureSet::Target& t : set.targets) targets.set(t.row, t.col);
    const Mask aroundTargets = targets.grown(static_cast<int>(kAwayFromTargetsPx));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double y = input.rowTable[r][c];
            // The test is relative, so it admits 1 at an input of 100. It includes equality, so
            // where the input is 0 a result of 0 still counts as kept.
            const bool kept = std::fabs(image.rowTable[r][c] - y) <= kCloseToInput * y;
            if (near.at(r, c)) {
                ++s.haloNearPixels;
                nearKept += kept;
                continue;
            }
            if (nearLine.at(r, c) || farTown.at(r, c)) continue;
            bool far = true;
            // The grown mask covers a square of half-width 20 around each target, which contains
            // the circle tested below. Pixels outside it skip the search through all targets and
            // are away at once.
            for (std::size_t j = 0; j < set.targets.size() && aroundTargets.at(r, c); ++j) {
                const StructureSet::Target& t = set.targets[j];
                if (std::abs(r - t.row) <= kAwayFromTargetsPx &&
                    std::abs(c - t.col) <= kAwayFromTargetsPx &&
                    std::hypot(r - t.row, c - t.col) <= kAwayFromTargetsPx) {
                    far = false;
                    break;
                }
            }
            if (!far) continue;
            ++s.haloAwayPixels;
            awayKept += kept;
        }
    s.haloNear = s.haloNearPixels > 0 ? static_cast<double>(nearKept) / s.haloNearPixels : kNaN;
    s.haloAway = s.haloAwayPixels > 0 ? static_cast<double>(awayKept) / s.haloAwayPixels : kNaN;
    // Without away pixels that kept their input the quotient has no finite value: the ratio is
    // infinite if some near ones did, and 1 if neither side has any, as the two shares are then
    // equal.
    if (std::isnan(s.haloNear) || std::isnan(s.haloAway))
        s.haloRatio = kNaN;
    else if (s.haloAway > 0.0)
        s.haloRatio = s.haloNear / s.haloAway;
    else
        s.haloRatio = s.haloNear > 0.0 ? std::numeric_limits<double>::infinity() : 1.0;

    // Lines.
    std::vector<double> bright, dark;
    long long keptBright = 0, countedBright = 0, keptDark = 0, countedDark = 0;
    for (const StructureSet::Line& l : set.lines) {
        LineScore ls;
        double onImage = 0.0, onClean = 0.0, aroundImage = 0.0, aroundClean = 0.0;
        for (const StructurePixel& p : l.pixels) {
            onImage += I(image, p.row, p.col);
            onClean += I(clean, p.row, p.col);
        }
        for (const StructurePixel& p : l.surroundings) {
            aroundImage += I(image, p.row, p.col);
            aroundClean += I(clean, p.row, p.col);
        }
        const double np = static_cast<double>(l.pixels.size());
        const double ns = static_cast<double>(l.surroundings.size());
        // The means below would divide by zero. The entry is still pushed, so that s.lines stays
        // in step with set.lines.
        if (l.pixels.empty() || l.surroundings.empty()) {
            ls.contrastDb = ls.continuity = kNaN;
            s.lines.push_back(ls);
            continue;
        }
        // Zero means the contrast is unchanged. A bright line at 4 times its surroundings in the
        // clean scene (6.02 dB) and 2 times in the image (3.01 dB) scores -3.01. For a dark line
        // the sign turns: a loss of contrast is positive.
        ls.contrastDb = 10.0 * std::log10((onImage / np) / (aroundImage / ns)) -
                        10.0 * std::log10((onClean / np) / (aroundClean / ns));
        // Continuity: the surroundings within reach of each line pixel, from
        // box sums over the line's bounding box.
        int r0 = rows, r1 = -1, c0 = cols, c1 = -1;
        for (const auto* list : {&l.pixels, &l.surroundings})
            for (const StructurePixel& p : *list) {
                r0 = std::min(r0, p.row), r1 = std::max(r1, p.row);
                c0 = std::min(c0, p.col), c1 = std::max(c1, p.col);
            }
        // Both lists are known to be non-empty here, so the box has at least one pixel. Its ends
        // are inclusive, hence the + 1.
        const int h = r1 - r0 + 1, w = c1 - c0 + 1;
        std::vector<double> img(static_cast<std::size_t>(h) * w, 0.0), cln(img.size(), 0.0);
        // Tells surroundings from the other pixels of the box, whose zeros would otherwise pull
        // the local mean down.
        std::vector<int> has(img.size(), 0);
        for (const StructurePixel& p : l.surroundings) {
            const std::size_t k = static_cast<std::size_t>(p.row - r0) * w + (p.col - c0);
            img[k] = I(image, p.row, p.col);
            cln[k] = I(clean, p.row, p.col);
            has[k] = 1;
        }
        long long kept = 0;
        for (const StructurePixel& p : l.pixels) {
            double si = 0.0, sc = 0.0;
            int n = 0;
            for (int r = std::max(r0, p.row - kContinuityReach);
                 r <= std::min(r1, p.row + kContinuityReach); ++r)
                for (int c = std::max(c0, p.col - kContinuityReach);
                     c <= std::min(c1, p.col + kContinuityReach); ++c) {
                    const std::size_t k = static_cast<std::size_t>(r - r0) * w + (c - c0);
                    if (!has[k]) continue;
                    si += img[k];
                    sc += cln[k];
                    ++n;
                }
            // Fewer than 3 surrounding pixels within reach give no dependable local mean, so the
            // pixel is not counted at all.
            if (n < 3) continue;
            const double c0db = 10.0 * std::log10(I(clean, p.row, p.col) / (sc / n));
            // Written as a negated comparison so that a NaN contrast is skipped too, along with
            // one below the minimum.
            if (!(std::fabs(c0db) >= kContinuityMinDb)) continue;
            const double cfdb = 10.0 * std::log10(I(image, p.row, p.col) / (si / n));
            ++ls.counted;
            // The product is positive only if both contrasts have the same sign, so a bright pixel
            // turned dark is not kept however strong it is. With 6.02 dB in the clean scene, 3.5
            // dB in the image is kept and 2.5 dB is not.
            if (c0db * cfdb > 0.0 && std::fabs(cfdb) >= 0.5 * std::fabs(c0db)) ++kept;
        }
        ls.continuity = ls.counted > 0 ? static_cast<double>(kept) / ls.counted : kNaN;
        (l.bright ? bright : dark).push_back(ls.contrastDb);
        (l.bright ? keptBright : keptDark) += kept;
        (l.bright ? countedBright : countedDark) += ls.counted;
        s.lines.push_back(ls);
    }
    // These medians give each line the same weight, whereas the continuity below pools the pixels,
    // so long lines weigh more there.
    s.brightContrastDbMedian = median(bright);
    s.darkContrastDbMedian = median(dark);
    s.brightContinuity = countedBright > 0 ? static_cast<double>(keptBright) / countedBright : kNaN;
    s.darkContinuity = countedDark > 0 ? static_cast<double>(keptDark) / countedDark : kNaN;

    // Edges.
    double errorSum = 0.0;
    for (const StructureSet::Edge& e : set.edges)
        errorSum += std::fabs(strongestRise(image, e) - strongestRise(clean, e));
    // Each term lies between 0 and 7 px, since both positions lie between -3.5 and 3.5.
    s.edgeErrorPx = set.edges.empty() ? kNaN : errorSum / static_cast<double>(set.edges.size());

    // Flat squares.
    for (const StructureSet::Flat& b : set.flats)
        s.flatEnl.push_back(intensityStats(image, ImageBox{b.r0, b.c0, b.r1, b.c1}).enl);
    // A constant square's infinite ENL sorts above every finite one.
    std::vector<double> enl = s.flatEnl;
    s.flatEnlMedian = median(enl);
    return s;
}

// Squares amplitude differences, not intensities, so the figure uses the same scale as psnr. With
// a peak of 255 and a mean squared error of 100 it gives 28.13 dB.
double backgroundPsnr(const Matrix<double>& image, const Matrix<double>& clean,
                      const StructureSet& set, double peak) {
    Mask scatterers(set.rows, set.cols);
    for (const StructureSet::Target& t : set.targets) scatterers.set(t.row, t.col);
    for (const StructureSet::Run& run : set.town)
        for (int c = run.c0; c <= run.c1; ++c) scatterers.set(run.row, c);
    // The growth marks squares, so a pixel 3 rows and 3 columns from a target is left out too.
    // Lines are not masked and count as background.
    const Mask near = scatterers.grown(kBackgroundMarginPx);
    double sum = 0.0;
    long long n = 0;
    for (int r = 0; r < set.rows; ++r)
        for (int c = 0; c < set.cols; ++c) {
            if (near.at(r, c)) continue;
            sum += sq(image.rowTable[r][c] - clean.rowTable[r][c]);
            ++n;
        }
    // If the margins cover the whole scene there is nothing to average, and the result is NaN. A
    // sum of 0 is caught separately because it would divide the peak by zero.
    if (n == 0) return kNaN;
    if (sum == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(peak * peak / (sum / static_cast<double>(n)));
}

}  // namespace despeckle_tools
