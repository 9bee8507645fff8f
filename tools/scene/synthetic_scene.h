// SyntheticScene: the clean amplitude of a radar-like test scene of any size,
// and its speckled version.
//
// The layout is given in proportions of the image, so small and large scenes
// look alike: positions scale with the height and width, sizes (disc radii,
// line width, target radius) with the smaller of the two, never below one
// pixel. Drawn in this order, later shapes covering earlier ones (amplitudes):
//   background field                                        70
//   dark field below an oblique straight edge               30
//   bright rectangle with axis-parallel edges               130
//   ring with curved edges, around a disc                   170, disc 100
//   thin straight line across the dark field and background 190
//   five point targets                                      250
// A pixel takes the amplitude of the shape that covers its centre; edges are
// not smoothed.
//
// Speckle: noisy = A * sqrt(n), n ~ Gamma(L, 1/L) (SpeckleSampler), rounded to
// the nearest integer and clamped to 0..255. Row r draws from the stream
// rowStreamSeed(seed, r), so a row is a function of (scene size, seed, L, r).
// Correlated speckle (tools/scene/correlated_speckle.h) enters as factors n.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace despeckle_tools {

// A rectangle of one clean amplitude, rows [r0, r1) and columns [c0, c1).
struct SceneBox {
    std::string name;
    int r0 = 0;
    int c0 = 0;
    int r1 = 0;
    int c1 = 0;
    double amplitude = 0.0;
};

class SyntheticScene {
  public:
    // REQUIRES: rows > 0, cols > 0.
    SyntheticScene(int rows, int cols);

    int rows;
    int cols;

    // Clean amplitude at the centre of pixel (row, col).
    double amplitudeAt(int row, int col) const;

    // out[0..cols) = clean grey levels of one row.
    void cleanRow(int row, std::uint8_t* out) const;

    // out[0..cols) = speckled grey levels of one row for `looks` looks.
    void noisyRow(int row, std::uint64_t seed, double looks, std::uint8_t* out) const;

    // out[0..cols) = speckled grey levels of one row for the speckle
    // factors n = factors[0..cols): A * sqrt(n), rounded and clamped.
    void noisyRowFrom(int row, const double* factors, std::uint8_t* out) const;

    // The flat fields with a box well inside each (empty boxes, possible in
    // tiny scenes, are left out). Useful for ENL measurements.
    std::vector<SceneBox> flatBoxes() const;

  private:
    struct Point {
        double x;
        double y;
    };
    Point at(double fx, double fy) const;  // proportions -> pixel coordinates
    SceneBox box(const char* name, double fx0, double fy0, double fx1, double fy1,
                 double amplitude) const;

    double unit;  // the smaller image dimension, in pixels
    Point edgeLeft, edgeRight;
    Point rectMin, rectMax;
    Point ringCentre;
    double ringOuter2, ringInner2;
    Point lineA, lineB;
    double lineHalfWidth2;
    std::vector<Point> targets;
    double targetRadius2;
};

}  // namespace despeckle_tools
