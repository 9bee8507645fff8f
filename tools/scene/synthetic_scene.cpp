/*
 * Computes a test scene pixel by pixel from a few shapes, with no stored image. The constructor
 * turns proportions into pixel coordinates and squared sizes, and amplitudeAt tests a pixel centre
 * against them. The row methods pass that amplitude, with or without a speckle factor, through one
 * rounding step, so rows can be made in any order. flatBoxes checks its candidate regions against
 * the same amplitudeAt, so the boxes it returns agree with the drawn scene.
 */
#include "tools/scene/synthetic_scene.h"

#include <algorithm>
#include <cmath>

#include "tools/scene/speckle.h"

namespace despeckle_tools {

namespace {

constexpr double kBackground = 70.0;
constexpr double kDarkField = 30.0;
constexpr double kRectangle = 130.0;
constexpr double kRing = 170.0;
constexpr double kDisc = 100.0;
constexpr double kLine = 190.0;
constexpr double kTarget = 250.0;

std::uint8_t toGrey(double v) {
    // The negated test also catches NaN, which must not reach the integer cast.
    if (!(v > 0.0)) return 0;
    if (v >= 254.5) return 255;
    return static_cast<std::uint8_t>(std::floor(v + 0.5));
}

}  // namespace

SyntheticScene::SyntheticScene(int rows, int cols) : rows(rows), cols(cols) {
    unit = static_cast<double>(std::min(rows, cols));
    edgeLeft = at(0.0, 0.54);
    edgeRight = at(1.0, 0.70);
    rectMin = at(0.06, 0.06);
    rectMax = at(0.40, 0.38);
    ringCentre = at(0.72, 0.30);
    const double outer = 0.16 * unit;
    const double inner = 0.07 * unit;
    ringOuter2 = outer * outer;
    ringInner2 = inner * inner;
    lineA = at(0.45, 0.98);
    lineB = at(0.98, 0.58);
    // The lower limit of half a pixel holds until the smaller dimension passes 125, so that the
    // line does not thin out in small scenes. The target radius below has the same limit up to
    // 100.
    const double halfWidth = std::max(0.5, 0.004 * unit);
    lineHalfWidth2 = halfWidth * halfWidth;
    targets = {at(0.47, 0.22), at(0.93, 0.08), at(0.33, 0.32), at(0.90, 0.52), at(0.75, 0.92)};
    const double radius = std::max(0.5, 0.005 * unit);
    targetRadius2 = radius * radius;
}

SyntheticScene::Point SyntheticScene::at(double fx, double fy) const {
    return {fx * cols, fy * rows};
}

// Shapes are tested from the topmost down and the first hit returns, so the order of the tests
// decides which shape covers which.
double SyntheticScene::amplitudeAt(int row, int col) const {
    const double x = col + 0.5;
    const double y = row + 0.5;

    for (const Point& t : targets) {
        const double dx = x - t.x;
        const double dy = y - t.y;
        if (dx * dx + dy * dy <= targetRadius2) return kTarget;
    }

    // Distance to the segment lineA-lineB, compared squared.
    const double ux = lineB.x - lineA.x;
    const double uy = lineB.y - lineA.y;
    double t = ((x - lineA.x) * ux + (y - lineA.y) * uy) / (ux * ux + uy * uy);
    // Clamping limits the nearest point to the segment, which gives the line rounded ends instead
    // of letting it run across the whole image.
    t = std::clamp(t, 0.0, 1.0);
    const double lx = x - (lineA.x + t * ux);
    const double ly = y - (lineA.y + t * uy);
    if (lx * lx + ly * ly <= lineHalfWidth2) return kLine;

    const double rx = x - ringCentre.x;
    const double ry = y - ringCentre.y;
    const double r2 = rx * rx + ry * ry;
    // The disc must be tested before the ring, because its pixels also satisfy the outer radius
    // test.
    if (r2 <= ringInner2) return kDisc;
    if (r2 <= ringOuter2) return kRing;

    if (x >= rectMin.x && x < rectMax.x && y >= rectMin.y && y < rectMax.y) return kRectangle;

    // Below the edge line through edgeLeft and edgeRight (y grows downwards).
    const double edgeY =
        edgeLeft.y + (edgeRight.y - edgeLeft.y) * (x - edgeLeft.x) / (edgeRight.x - edgeLeft.x);
    // In a 100 x 100 scene the edge falls from y = 54 to y = 70. At column 49 (x = 49.5) it lies
    // at 61.92, so row 61, centred at 61.5, is background and row 62 is dark.
    if (y > edgeY) return kDarkField;
    return kBackground;
}

void SyntheticScene::cleanRow(int row, std::uint8_t* out) const {
    for (int c = 0; c < cols; ++c) out[c] = toGrey(amplitudeAt(row, c));
}

void SyntheticScene::noisyRow(int row, std::uint64_t seed, double looks, std::uint8_t* out) const {
    SpeckleSampler sampler(rowStreamSeed(seed, row), looks);
    // The factor multiplies intensity, so the amplitude takes its square root. One factor is drawn
    // per column from the left, which ties a pixel's value to all draws before it in the row.
    for (int c = 0; c < cols; ++c) out[c] = toGrey(amplitudeAt(row, c) * std::sqrt(sampler.next()));
}

void SyntheticScene::noisyRowFrom(int row, const double* factors, std::uint8_t* out) const {
    for (int c = 0; c < cols; ++c) out[c] = toGrey(amplitudeAt(row, c) * std::sqrt(factors[c]));
}

SceneBox SyntheticScene::box(const char* name, double fx0, double fy0, double fx1, double fy1,
                             double amplitude) const {
    SceneBox b;
    b.name = name;
    // Starts round up and ends round down, so a box only ever shrinks inwards. With 10 rows, 0.42
    // to 0.51 becomes 5 to 5, an empty box that flatBoxes drops.
    b.r0 = static_cast<int>(std::ceil(fy0 * rows));
    b.c0 = static_cast<int>(std::ceil(fx0 * cols));
    b.r1 = static_cast<int>(std::floor(fy1 * rows));
    b.c1 = static_cast<int>(std::floor(fx1 * cols));
    b.amplitude = amplitude;
    return b;
}

std::vector<SceneBox> SyntheticScene::flatBoxes() const {
    std::vector<SceneBox> boxes = {
        box("background", 0.08, 0.42, 0.40, 0.51, kBackground),
        box("dark", 0.05, 0.66, 0.40, 0.95, kDarkField),
        box("rectangle", 0.09, 0.09, 0.28, 0.28, kRectangle),
    };
    // A square inside the disc, in pixel units because the disc is round.
    const double half = 0.6 * 0.07 * unit;
    SceneBox disc;
    disc.name = "disc";
    disc.r0 = static_cast<int>(std::ceil(ringCentre.y - half));
    disc.c0 = static_cast<int>(std::ceil(ringCentre.x - half));
    disc.r1 = static_cast<int>(std::floor(ringCentre.y + half));
    disc.c1 = static_cast<int>(std::floor(ringCentre.x + half));
    disc.amplitude = kDisc;
    boxes.push_back(disc);

    // Keep only boxes that hold pixels and lie on one amplitude (tiny scenes
    // can squeeze a box onto a neighbouring shape).
    std::vector<SceneBox> kept;
    for (const SceneBox& b : boxes) {
        if (b.r0 >= b.r1 || b.c0 >= b.c1) continue;
        bool flat = true;
        // Exact comparison of doubles works because amplitudeAt returns the very constants stored
        // in the boxes. Every pixel is visited until one differs, so the cost grows with the box
        // area.
        for (int r = b.r0; r < b.r1 && flat; ++r)
            for (int c = b.c0; c < b.c1 && flat; ++c) flat = amplitudeAt(r, c) == b.amplitude;
        if (flat) kept.push_back(b);
    }
    return kept;
}

}  // namespace despeckle_tools
