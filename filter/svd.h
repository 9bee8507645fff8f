// Thin SVD of n x 2 matrices (n >= 1), A = U * diag(s1, s2) * V^T.
//
// Householder bidiagonalisation with accumulation of the left transformations,
// then implicit-shift QR sweeps built from plane rotations, with deflation,
// splitting, sign correction and ordering (s1 >= s2 >= 0).
//
// On return: rows 0..n-1 of `a` are zero except a[0][0] = s1, a[1][1] = s2
// (n >= 2) and a[0][1] = the final superdiagonal (0 after convergence); `u` is
// n x n with the left singular vectors in columns 0 and 1; `v` is 2 x 2 with
// row k the right singular vector of s(k+1). Returns 1 on convergence, -1 when
// 60 sweeps between two convergences did not suffice.
#pragma once

#include "matrix/matrix.h"

int thinSvd(Matrix<double>& a, Matrix<double>& u, Matrix<double>& v, int n, double tol);

// The plane rotation taking (a, b) to (r, 0): c = a / r, s = b / r.
void planeRotation(double a, double b, double& r, double& c, double& s);
