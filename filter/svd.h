// Thin SVD of n x 2 matrices (n >= 1), A = U * diag(s1, s2) * V^T.
//
// Householder bidiagonalisation with accumulation of the left transformations,
// then implicit-shift QR sweeps built from plane rotations, with deflation,
// splitting, sign correction and ordering (s1 >= s2 >= 0).
//
// Input: rows 0..n-1 of `a` (two columns) are A; rows from n on are neither
// read nor written.
//
// On return: rows 0..n-1 of `a` are zero except a[0][0] = s1, a[1][1] = s2
// (n >= 2) and a[0][1] = the final superdiagonal (0 after convergence); `u` is
// n x n with the left singular vectors in columns 0 and 1 (column 0 only when
// n = 1) and zeros elsewhere; `v` is 2 x 2 with row k the right singular vector
// of s(k+1). Returns 1 on convergence, -1 when 60 sweeps between two
// convergences did not suffice (the current values are written all the same).
//
// A superdiagonal element e is taken as zero when |e| <= tol * (|d1| + |d2|),
// a diagonal element d when |d| <= tol * (sum of its neighbours' |e|).
//
// Column norms and rotation lengths are computed without scaling, so the
// squares of the entries must stay within the normal double range (roughly
// 1e-154 < |entry| < 1e154 for non-zero entries).
//
// Implemented by filter/svd_core.h, which thinSvdValues and thinSvdValuesPair
// (filter/thin_svd_values.h) share: they give the same bits for s and V.
//
// REQUIRES: 1 <= n <= a.rows, a.cols == 2.
#pragma once

#include "matrix/matrix.h"

int thinSvd(Matrix<double>& a, Matrix<double>& u, Matrix<double>& v, int n, double tol);

// The plane rotation taking (a, b) to (r, 0): r = +-sqrt(a^2 + b^2) with the
// sign of whichever of a, b is larger in magnitude (of b on a tie), c = a / r,
// s = b / r. For a = b = 0: r = 0, c = 1, s = 0.
void planeRotation(double a, double b, double& r, double& c, double& s);
