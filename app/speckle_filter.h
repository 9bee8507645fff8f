// SpeckleFilter: the engine of one run.
//
// Holds the command-line parameters, the input image and every matrix that one
// stage hands to the next. The stages are member operations; each reads the
// members filled before it and fills its own:
//   raiseFloor        image            -> image (floor raised)
//   estimateStructure image, KerR      -> structure, directionalWindows
//   formKernels       structure, h^2   -> kernels
//   growRegions       image, kernels   -> result
//   exportResult      result           -> "<base>_T1.bmp"
// Each stage is a plain function of the engine's members with no hidden global
// state; the definitions live in filter/ (stages) and imageio/ (export).
#pragma once

#include <string>
#include <vector>

#include "matrix/matrix.h"
#include "matrix/oval_array.h"
#include "matrix/struct_inf.h"

class SpeckleFilter {
  public:
    Matrix<double> image;
    Matrix<StructInf> structure;
    Matrix<double> result;
    Matrix<oval_Array<float>> kernels;
    float threshold = 0.0f;
    Matrix<double> directionalWindows[4];
    int patchSize = 0;
    int windowSize = 0;
    int gradientRadius = 0;
    int rows = 0;
    int cols = 0;
    float kernelRadius = 0.0f;
    float enl = 0.0f;
    float similarityPower = 0.0f;
    double R = 0.0;
    float hSquared = 0.0f;
    // One flag per pixel of `image`, row-major: 1 where the input had no data
    // (those pixels entered `image` as 0); empty when the input has no nodata
    // value. The stages do not read it; the exports write flagged pixels as 0
    // in the BMP and as the nodata value in the float GeoTIFF.
    std::vector<unsigned char> noData;

    // Raises every element of `image` below its smallest positive element to
    // that element (app/speckle_filter.cpp). NaNs stay as they are.
    void raiseFloor();

    // filter/mirror_padding.cpp: out = image enlarged by `margin` on every side,
    // mirrored about the border pixels (reflecting again beyond the mirror).
    void padMirror(Matrix<double>& out, int margin) const;

    // filter/directional_windows.cpp: fills directionalWindows, returns half.
    int buildDirectionalWindows();
    // filter/directional_windows.cpp: the two ratio contrasts of one set at the
    // padded position (row, col); set 1 = axial, 2 = diagonal.
    void gradientPairAt(int col, int row, float* firstOut, float* secondOut, int set, int half,
                        const Matrix<double>& padded) const;

    // filter/structure_estimation.cpp: stage 1.
    void estimateStructure();

    // filter/kernel_forming.cpp: stage 2.
    void formKernels(int half, int size);
    void formPixelKernel(int col, int row, int half, int size, oval_Array<float>& kernel) const;

    // filter/region_growing.cpp: stage 3.
    void growRegions(int windowHalf, int patchHalf);
    double patchSimilarity(int candCol, int candRow, int seedCol, int seedRow,
                           const Matrix<double>& padded) const;

    // imageio/result_export.cpp: writes result as "<baseName>_T1.bmp" into the
    // working directory. Returns 0 on success, 1 when the file cannot be
    // created or written (the message has been printed).
    int exportResult(const std::string& baseName);
};
