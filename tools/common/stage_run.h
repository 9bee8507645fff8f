// StageRun: the whole-image stages of filter/ run one after the other on a
// small image, for the stage tests and the benchmarks.
#pragma once

#include <cmath>
#include <vector>

#include "filter/directional_windows.h"
#include "filter/filter_parameters.h"
#include "filter/floor.h"
#include "filter/kernel_forming.h"
#include "filter/mirror_padding.h"
#include "filter/region_growing.h"
#include "filter/structure_estimation.h"
#include "matrix/matrix.h"
#include "matrix/oval_array.h"
#include "matrix/struct_inf.h"

namespace despeckle_stages {

// The whole-image stages run one after the other on a test image, with the
// parameters as the stages read them and every matrix one stage hands the
// next. Tests set the fields, call the stages in order and inspect the
// matrices; each call is the stage's free function (filter/) on the fields.
// similarityPower and hSquared are set directly by some tests (to values no
// ENL or h of the command line gives): the calls pass them on as they are.
struct StageRun {
    Matrix<double> image;
    Matrix<StructInf> structure;
    Matrix<double> result;
    Matrix<oval_Array<float>> kernels;
    DirectionalWindows windows;
    float threshold = 0.0f;
    int patchSize = 0;
    int windowSize = 0;
    int rows = 0;
    int cols = 0;
    float kernelRadius = 0.0f;
    float enl = 0.0f;
    float similarityPower = 0.0f;
    float hSquared = 0.0f;
    int minRegion = 1;

    // The parameters of the fields; h is the root of hSquared, used only by
    // the calls below that read hSquared itself.
    FilterParameters parameters() const {
        FilterParameters p;
        p.enl = similarityPower / 2.0f;  // exact: similarityPower() gives it back
        p.threshold = threshold;
        p.h = std::sqrt(hSquared);
        p.kernelRadius = kernelRadius;
        p.windowSize = windowSize;
        p.patchSize = patchSize;
        p.minRegion = minRegion;
        return p;
    }

    void raiseFloor() { ::raiseFloor(image); }
    void padMirror(Matrix<double>& out, int margin) const { ::padMirror(image, out, margin); }
    int buildDirectionalWindows() {
        windows = ::buildDirectionalWindows(parameters());
        return windows.half;
    }
    // The half size is the windows' own (the argument is kept for the
    // callers' convenience: it is the one buildDirectionalWindows returned).
    void gradientPairAt(int col, int row, float* first, float* second, int set, int /*half*/,
                        const Matrix<double>& padded) const {
        ::gradientPairAt(windows, padded, col, row, first, second, set);
    }
    void estimateStructure() { structure = ::estimateStructure(image, parameters()); }
    // The kernels of `structure` with the given half size and hSquared as set.
    void formKernels(int half, int size) {
        kernels = Matrix<oval_Array<float>>();
        kernels.resize(structure.rows, structure.cols);
        for (int r = 0; r < structure.rows; ++r)
            for (int c = 0; c < structure.cols; ++c)
                ::formPixelKernel(structure.rowTable[r][c], half, size, hSquared,
                                  kernels.rowTable[r][c]);
    }
    void formPixelKernel(int col, int row, int half, int size, oval_Array<float>& kernel) const {
        ::formPixelKernel(structure.rowTable[row][col], half, size, hSquared, kernel);
    }
    void growRegions() { result = ::growRegions(image, kernels, parameters()); }
    double patchSimilarity(int candCol, int candRow, int seedCol, int seedRow,
                           const Matrix<double>& padded) const {
        return ::patchSimilarity(padded, kernels.rowTable[seedRow][seedCol], patchSize,
                                 similarityPower, candCol, candRow, seedCol, seedRow);
    }
};

// The kernels of rows r0 .. r1-1, pixel-major, patchSize^2 floats each, as
// the band growers take them.
inline std::vector<float> bandKernels(const StageRun& engine, int r0, int r1) {
    const int items = engine.patchSize * engine.patchSize;
    std::vector<float> out;
    for (int r = r0; r < r1; ++r)
        for (int c = 0; c < engine.cols; ++c) {
            const oval_Array<float>& kernel = engine.kernels.rowTable[r][c];
            out.insert(out.end(), kernel.items, kernel.items + items);
        }
    return out;
}

struct Band {
    int r0;
    int r1;
};

}  // namespace despeckle_stages

using despeckle_stages::Band;
using despeckle_stages::bandKernels;
using despeckle_stages::StageRun;
