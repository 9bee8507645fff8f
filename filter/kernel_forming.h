// Steering kernel forming (stage 2).
//
// For pixel (row, col), with the structure record's angle (degrees), scale g
// and elongation e, in double precision:
//   theta = (angle*3.14159265359) / 180, s = sin(theta), c = cos(theta)
//   D = 1/e - e
//   A = D*(s*s) + e,  B = (D*c)*s,  C = (1 - s*s)*D + e
// and for dy (outer) and dx (inner) in [-half, half]:
//   q = (dx*C)*dx + (dx*((B*2)*dy) + (dy*dy)*A)     (= A dy^2 + 2B dx dy + C dx^2)
//   w = exp(-((q*g) / hSquared)), narrowed to float and appended
//   sum += w (the float, widened)
// Finally each of the first size*size weights becomes (float)(w / sum).
// Item (dy + half)*(2*half + 1) + (dx + half) is the weight of offset (dy, dx).
//
// The exponent is -g*[e*(dy*c - dx*s)^2 + (dy*s + dx*c)^2 / e] / hSquared:
// for e > 1 the kernel is stretched along (cos theta, sin theta); e = 1 gives
// the isotropic exp(-g*(dx^2 + dy^2) / hSquared). Only odd patch sizes reach
// this stage, so size = 2*half + 1 and every weight is normalised.
#pragma once

#include "filter/filter_parameters.h"
#include "matrix/matrix.h"
#include "matrix/oval_array.h"
#include "matrix/struct_inf.h"

// One kernel per record, with half = patchHalf, size = patchSize and
// hSquared from `parameters`.
Matrix<oval_Array<float>> formKernels(const Matrix<StructInf>& structure,
                                      const FilterParameters& parameters);

// The kernel of one record; `kernel` is cleared first.
void formPixelKernel(const StructInf& record, int half, int size, float hSquared,
                     oval_Array<float>& kernel);
