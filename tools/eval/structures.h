// Structure measures of a despeckled radar scene whose known structures are
// listed in a side file (make-scene --radar --structures; format in
// doc/evaluation.md). Intensity = amplitude^2; "clean" is the reference scene.
//
//   peak       per point target: 20 log10(max of the image over the
//              target's 3 x 3 / clean peak amplitude) dB; 0 when the peak is
//              kept, negative when it is erased or spread
//   ring       per target: the largest, over the annuli of radius k = 3 .. 15
//              (pixels whose centre lies k - 0.5 <= d < k + 0.5 from the
//              target's), of 10 log10(sum of image intensity / sum of clean
//              intensity) over the annulus, in dB; annuli of fewer than 4
//              pixels are skipped. Left out of every annulus: pixels within
//              8 px of another target, within 2 px of a line pixel or of the
//              town
//   halo       the share of pixels whose result is within 1 % of their input
//              (|f - y| <= 0.01 y) in the union of those annuli ("near"),
//              and the same share over the pixels more than 20 px from every
//              target, 2 px from every line and 15 px from the town ("away");
//              the halo ratio is near / away (1 for no halo)
//   line contrast  per line: 10 log10(mean image intensity on its pixels /
//              mean image intensity of its surroundings) minus the same of
//              the clean scene, dB (0: the contrast kept, negative for a
//              bright line smeared, positive for a dark one)
//   continuity per line pixel p whose clean contrast c0 = 10 log10(I(p) /
//              mean I of the line's surroundings within 5 px of p) is at
//              least 1 dB in magnitude: kept when the image's contrast there
//              has the sign of c0 and at least half its size; the share kept
//   edge error per edge pixel p with normal n: the image is sampled at
//              p + t n, t = -4 .. 4 (bilinear, amplitudes), and the strongest
//              rise of its log amplitude between neighbouring samples
//              (towards the bright side) located at t + 1/2, within 3.5 px
//              of p; the error is the distance of that position from the
//              clean scene's own, in pixels, averaged over the edge pixels
//   flat ENL   mean^2 / variance of the image intensity in each flat square
//   background PSNR  PSNR (amplitudes) over the pixels farther than 3 px
//              (Chebyshev) from every target and from the town: the
//              distributed scene, whose error the bright scatterers would
//              otherwise drown
// Medians are taken per strength class (6, 10, 15, 20, 30 dB) over the
// targets and over the lines of each kind (bright, dark).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "matrix/matrix.h"

namespace despeckle_tools {

struct StructurePixel {
    int row = 0;
    int col = 0;
};

struct StructureSet {
    int rows = 0;
    int cols = 0;
    struct Target {
        int id = 0;
        int row = 0, col = 0;
        double peak = 0.0, background = 0.0, strengthDb = 0.0;
        bool sea = false;
    };
    struct Line {
        int id = 0;
        int width = 1;
        double amplitude = 0.0, surround = 0.0;
        bool bright = true;
        std::vector<StructurePixel> pixels, surroundings;
    };
    struct Edge {
        int row = 0, col = 0;
        double normalRow = 0.0, normalCol = 0.0, contrastDb = 0.0;
    };
    struct Flat {
        std::string name;
        int r0 = 0, c0 = 0, r1 = 0, c1 = 0;
        double amplitude = 0.0;
    };
    struct Run {
        int row = 0, c0 = 0, c1 = 0;
    };
    std::vector<Target> targets;
    std::vector<Line> lines;
    std::vector<Edge> edges;
    std::vector<Flat> flats;
    std::vector<Run> town;
};

// Reads a structures file. Returns false with one line in *error naming the
// file (and the line number when a record is wrong):
//   "Error: <path> can not be opened (<reason>)!"
//   "Error: <path> line N: <what is wrong>!"
bool readStructures(const std::string& path, StructureSet* set, std::string* error);

struct TargetScore {
    double peakDb = 0.0;
    double ringDb = 0.0;  // NaN when no annulus had pixels
};

struct LineScore {
    double contrastDb = 0.0;  // image contrast minus clean contrast
    double continuity = 0.0;  // NaN when no pixel was counted
    long long counted = 0;
};

struct StructureScores {
    std::vector<TargetScore> targets;  // in the order of the set's targets
    struct TargetClass {
        double strengthDb = 0.0;
        int count = 0;
        double peakDbMedian = 0.0, ringDbMedian = 0.0;
    };
    std::vector<TargetClass> classes;  // by strength, ascending
    double peakDbMedian = 0.0;         // over all targets
    double ringDbMax = 0.0;            // the largest ring of any target
    double haloNear = 0.0, haloAway = 0.0, haloRatio = 0.0;
    long long haloNearPixels = 0, haloAwayPixels = 0;
    std::vector<LineScore> lines;
    double brightContrastDbMedian = 0.0, darkContrastDbMedian = 0.0;
    double brightContinuity = 0.0, darkContinuity = 0.0;  // pooled over the lines' pixels
    double edgeErrorPx = 0.0;
    std::vector<double> flatEnl;
    double flatEnlMedian = 0.0;
};

// REQUIRES: image, clean and input of the set's size. Undefined figures
// (no targets, no lines of a kind, ...) are NaN.
StructureScores scoreStructures(const Matrix<double>& image, const Matrix<double>& clean,
                                const Matrix<double>& input, const StructureSet& set);

// The background PSNR above; +inf when the images agree there, NaN when no
// pixel is left.
double backgroundPsnr(const Matrix<double>& image, const Matrix<double>& clean,
                      const StructureSet& set, double peak);

}  // namespace despeckle_tools
