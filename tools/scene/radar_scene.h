// RadarScene: a clean radar-like reflectivity scene (amplitudes) of one of
// four layouts, and the list of its known structures, for measuring what a
// speckle filter keeps of the structures that radar images are made of.
//
// Layouts (kinds):
//   rural  fields, forests, a river, a lake, roads and hedges, point targets
//   town   fields around a town of dense strong scatterers, roads, a river
//   sea    a coast: sea on about half the image with ships, fields inland
//   mixed  all of them in one image: fields, forest, river, town, sea, ships
// Every draw comes from SpeckleSampler streams of the seed (kept apart from
// the speckle's), so (rows, cols, kind, seed, point response) fix the scene
// on every platform. Sizes are in pixels (a field is as large on a big image
// as on a small one); counts grow with the area, 256 x 256 being the unit.
//
// Contents, drawn in this order, later ones covering earlier ones:
//   fields     Voronoi cells whose borders are perturbed by a smooth random
//              displacement (a few sinusoids, about 5 px), each of one
//              amplitude from the levels 25, 35, 50, 70, 100, 140 (neighbours
//              about 3 dB apart or more); 60 % of them flat, 40 % with a mild
//              texture (intensity x Gamma(30, 1/30), correlated over 3 x 3)
//   forests    cells of amplitude 60-85 textured as intensity x Gamma(4, 1/4),
//              correlated over 5 x 5 (a box sum of Gamma(4/25) draws keeps
//              the marginal Gamma exactly)
//   water      dark (amplitude 10-14), flat: a meandering river 5-9 px wide,
//              a lake, or the sea behind a perturbed coastline
//   town       a perturbed disc of amplitude 50 in which 8 % of the pixels
//              are scatterers 10-30 dB above it, and short 1-px bright walls
//   lines      roads and hedges, 1, 2 or 3 px wide, straight or slightly
//              curved, bright (amplitude 160-220) or dark (12-18), on land
//   targets    isolated point targets 6, 10, 15, 20 and 30 dB above their
//              flat background (strength = 10 log10 of peak over background
//              intensity), on land fields and at sea
// Town scatterers and targets are the band-limited point response of the
// product: the intensity g(dr)^2 g(dc)^2 / g(0)^4 (I_peak - I_bg) is added
// to the background intensity, g the taps of the correlated speckle's
// filter (correlated_speckle.h) for the oversampling and weighting given;
// at an oversampling of 1 the response is the one pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/scene/correlated_speckle.h"

namespace despeckle_tools {

enum class RadarKind { kRural, kTown, kSea, kMixed };

// "rural", "town", "sea", "mixed"; false for any other name.
bool radarKindFromName(const std::string& name, RadarKind* kind);
const char* radarKindName(RadarKind kind);

struct RadarTarget {
    int row = 0;
    int col = 0;
    double peak = 0.0;        // clean amplitude at (row, col)
    double background = 0.0;  // clean amplitude of the flat area around it
    double strengthDb = 0.0;  // 20 log10(peak / background)
    bool sea = false;
};

struct RadarPixel {
    int row = 0;
    int col = 0;
};

struct RadarLine {
    int width = 1;
    bool bright = true;
    double amplitude = 0.0;  // clean amplitude on the line
    double surround = 0.0;   // root of the mean clean intensity of `surroundings`
    // Its pixels farther than 16 px (and the point response's reach) from
    // targets and the town.
    std::vector<RadarPixel> pixels;
    // Land pixels 1.5 to 4 px beyond the line's edge, on no line, away from
    // targets and the town.
    std::vector<RadarPixel> surroundings;
};

// A clean border pixel between two untextured areas (fields, water) at
// least 3 dB apart, with the unit normal pointing to the brighter side.
struct RadarEdge {
    int row = 0;
    int col = 0;
    double normalRow = 0.0;
    double normalCol = 0.0;
    double contrastDb = 0.0;  // 20 log10(bright / dark amplitude)
};

// A square of one flat clean amplitude, rows [r0, r1), cols [c0, c1).
struct RadarFlat {
    std::string name;  // "field" or "water"
    int r0 = 0, c0 = 0, r1 = 0, c1 = 0;
    double amplitude = 0.0;
};

class RadarScene {
  public:
    // REQUIRES: rows > 0, cols > 0; spectrum.oversampling >= 1 (1: the
    // point response is one pixel), weighting in [0, 1].
    RadarScene(int rows, int cols, RadarKind kind, std::uint64_t seed,
               const SpeckleSpectrum& pointResponse);

    int rows;
    int cols;

    double amplitudeAt(int row, int col) const {
        return amplitude_[static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) +
                          static_cast<std::size_t>(col)];
    }

    const std::vector<RadarTarget>& targets() const { return targets_; }
    const std::vector<RadarLine>& lines() const { return lines_; }
    const std::vector<RadarEdge>& edges() const { return edges_; }
    const std::vector<RadarFlat>& flats() const { return flats_; }
    // Runs of town pixels: row, first and last column.
    struct Run {
        int row, c0, c1;
    };
    const std::vector<Run>& townRuns() const { return townRuns_; }

    // The side file: see structuresText's format in radar_structures.h.
    std::string structuresText(const std::string& header) const;

  private:
    std::vector<double> amplitude_;
    std::vector<RadarTarget> targets_;
    std::vector<RadarLine> lines_;
    std::vector<RadarEdge> edges_;
    std::vector<RadarFlat> flats_;
    std::vector<Run> townRuns_;
};

}  // namespace despeckle_tools
