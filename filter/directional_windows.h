// Directional windows and ratio contrasts (gradient pairs).
//
// buildDirectionalWindows(parameters), with KerR = parameters.kernelRadius:
//   half = (int)(KerR*6.0 + 0.5) (FilterParameters::directionalHalf), n = 2*half + 1
//   for window i = 0..3, theta = (i*pi)*0.25 (0, 45, 90, 135 degrees),
//   c = cos(theta), s = sin(theta), b = 1 (i = 0, 2) or sqrt(2) (i = 1, 3):
//     u = dx*c + dy*s      (along the direction)
//     v = dy*c - dx*s      (along the dividing line)
//     W_i[dy + half][dx + half] = exp(-((0.5*|v| + max(|u| - b, 0)) / KerR))
//   for dy (outer) and dx (inner) in [-half, half].
//
// gradientPairAt(windows, padded, col, row, first, second, set):
//   (row, col) is the window centre in padded coordinates (padded has margin
//   half). Over the window, in the order dy outer, dx inner, each side S of a
//   direction accumulates
//     sumW_S += w, sumWQ_S += w*x^2, x = padded[row + dy][col + dx]
//   with w the weight of that direction's window. Sides:
//     set 1: first  from W_0: A = {dx < 0},      B = {dx > 0}
//            second from W_2: C = {dy < 0},      D = {dy > 0}
//     set 2: first  from W_1: A = {dy + dx < 0}, B = {dy + dx > 0}
//            second from W_3: C = {dx > dy},     D = {dx < dy}
//   Level L_S = sqrt(sumWQ_S / sumW_S). The outputs, narrowed to float, are
//     contrast(p, q) = 0            when |p - q| <= 1e-6 (absolute dead zone)
//                    = (q - p) / q  when p - q > 1e-6   (1 - p/q, negative)
//                    = (q - p) / p  when q - p > 1e-6   (q/p - 1, positive)
//   first = contrast(L_A, L_B), second = contrast(L_C, L_D). Both outputs are
//   0 before measuring, so a level that is not a number leaves 0.
//   A positive first of set 1 means brighter towards +x, a positive second
//   brighter towards +y; for set 2 towards (+1, +1) and (-1, +1).
#pragma once

#include "filter/filter_parameters.h"
#include "matrix/matrix.h"

// The four windows W_0 .. W_3, (2*half + 1) x (2*half + 1) each.
struct DirectionalWindows {
    int half = 0;
    Matrix<double> window[4];
};

DirectionalWindows buildDirectionalWindows(const FilterParameters& parameters);

// REQUIRES: set is 1 or 2; `padded` is the image padded by windows.half.
void gradientPairAt(const DirectionalWindows& windows, const Matrix<double>& padded, int col,
                    int row, float* firstOut, float* secondOut, int set);
