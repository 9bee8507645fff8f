// Local structure estimation (stage 1).
//
// estimateStructure builds the directional windows (half size `half` =
// FilterParameters::directionalHalf), pads `image` by `half` and stores two
// gradient pairs per pixel in four maps, in the order r (outer), c (inner),
// set 1 then set 2:
//   map 0, 1 = axial contrasts towards +x, +y         (set 1)
//   map 2, 3 = diagonal contrasts towards (1,1), (-1,1) (set 2)
//
// For every pixel (r, c) and each set k (0 axial, 1 diagonal) the pairs of the
// 3x3 neighbourhood, clipped to the image (n = 4 in a corner, 6 on an edge, 9
// inside), form the rows of an n x 2 matrix, taken dr outer, dc inner. Its
// thin SVD (tol 1e-6) gives s1 >= s2 >= 0 and the right singular vector
// (p, q) of s2, the direction in which the contrasts vary least:
//   dominance_k  = (s1 - s2) / (s2 + s1)      (0 when s1 = s2 = 0)
//   scale_k      = sqrt((s1*s2) / n) + 0.0001
//   elongation_k = (s1 + 1) / (s2 + 1)
//   rho = sqrt(p*p + q*q)
//   k = 0: (X, Y) = (p / rho, q / rho)
//   k = 1: X = ((p - q)*sqrt(0.5)) / rho, Y = ((q + p)*sqrt(0.5)) / rho
// Then, with the axial weight
//   w = dominance_0 / (dominance_1 + dominance_0)  (0.5 when both are 0)
//   t = Y_1 / X_1 when dominance_1 > dominance_0, else Y_0 / X_0
//   angle = (atan(t)*180) / 3.14159265359, plus 180 when below 0
//   elongation = (1 - w)*elongation_1 + w*elongation_0
//   scale      = w*scale_0 + (1 - w)*scale_1
//   structure[r][c] = (angle, scale, elongation, -1)
// For finite input every field is finite; a flat area gets dominances 0,
// w = 0.5 and the angle of the axial set.
// It prints nothing: structureStageLines gives the two lines that a run
// shows for the stage, for the driver to print.
#pragma once

#include <string>
#include <vector>

#include "filter/filter_parameters.h"
#include "matrix/matrix.h"
#include "matrix/struct_inf.h"

// The structure records of the whole image (rows x cols). The floor of
// `image` must have been raised.
Matrix<StructInf> estimateStructure(const Matrix<double>& image,
                                    const FilterParameters& parameters);

// The stage's report, without line ends:
//   "************************* Estimation of LSI *************************"
//   "Half size is <directionalHalf>."
std::vector<std::string> structureStageLines(const FilterParameters& parameters);

// What one direction set says about the neighbourhood of a pixel.
struct SetEstimate {
    double dominance = 0.0;
    double scale = 0.0;
    double elongation = 0.0;
    double x = 0.0;  // unit direction of least variation, image axes
    double y = 0.0;
};

// The per-pixel steps, shared by the whole-image stage and the band version
// of the parallel engine. estimateSet decomposes the first n rows of
// `samples` (the pairs of set k; overwritten by the SVD, u and v are its
// scratch) and derives dominance, scale, elongation and direction with
// setEstimate, from the singular values s1 >= s2 and the right singular
// vector (p, q) of s2; combineSets blends the two sets into the pixel's record.
SetEstimate estimateSet(Matrix<double>& samples, int n, int k, Matrix<double>& u,
                        Matrix<double>& v);
SetEstimate setEstimate(double s1, double s2, double p, double q, int n, int k);
StructInf combineSets(const SetEstimate (&est)[2]);
