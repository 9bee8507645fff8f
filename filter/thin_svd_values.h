// The part of thinSvd that the structure estimation reads: the two singular
// values and the right singular vectors of an n x 2 matrix, without U.
//
// thinSvdValues performs exactly the floating-point operations of thinSvd
// (filter/svd.h) on the diagonal, the superdiagonal and V, in the same order,
// and so gives the same bits; it only leaves out the left singular vectors,
// which nothing of s and V depends on: U receives the Householder vectors and
// the rotations but is never read back. Both are the one template of
// filter/svd_core.h, with and without U, so they cannot drift apart. It works
// on the caller's array of rows instead of matrices, which saves the
// allocations and the element access through the row tables of the per-pixel
// decompositions.
//
//   rows: n pairs (a[i][0], a[i][1]); used as workspace: left as thinSvd's
//         Householder reduction leaves them (thinSvd then clears them and
//         writes s and e; this does not).
//   s1, s2: what thinSvd leaves in a[0][0] and a[1][1] (s2 = 0 for n = 1,
//           where thinSvd does not write row 1 and the caller's zero stays);
//   v[k]: the right singular vector of s(k+1), as row k of thinSvd's v.
// Returns 1 on convergence, -1 when the sweeps ran out, as thinSvd.
//
// REQUIRES: n >= 1.
#pragma once

#include <array>

struct SvdValues {
    double s1 = 0.0;
    double s2 = 0.0;
    double v[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
};

int thinSvdValues(std::array<double, 2>* rows, int n, double tol, SvdValues* out);

// Two decompositions of the same row count at once, with the passes of their
// iterations interleaved (the same template again, over two decompositions):
// the same results as two calls of thinSvdValues, found faster because their
// chains of square roots and divisions overlap.
void thinSvdValuesPair(std::array<double, 2>* a, std::array<double, 2>* b, int n, double tol,
                       SvdValues* outA, SvdValues* outB, int* resultA, int* resultB);
