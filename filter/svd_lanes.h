// thinSvdValues (filter/thin_svd_values.h) of several n x 2 matrices at once,
// one per vector lane: 8 lanes with SSE2, 16 with AVX2 (four registers each).
//
// Every lane performs the floating-point operations of the scalar
// decomposition of filter/svd_core.h, in the same order, so each lane's s1,
// s2, V and result have the bits thinSvdValues gives for that matrix alone.
// The vector code keeps to the scalar code's shape: where the scalar code
// branches, the vector code evaluates the branch taken by any lane and keeps
// its result only in the lanes that take it (a lane mask), so a lane never
// sees an operation its scalar twin does not perform. The Householder
// reduction and the sweeps of the QR iteration (the passes that cost square
// roots and divisions) run in the lanes; a pass that accepts a singular
// value, deflates or splits runs on that lane alone through the scalar step,
// so lanes whose iterations differ in length or path stay exact. No fused
// multiply-add is used (the build sets -ffp-contract=off, and the AVX2 copy
// is compiled without FMA); square root and division are correctly rounded
// in the vector units as in the scalar ones.
//
// Input: the rows as two columns, first[i * lanes + j] and
// second[i * lanes + j] the row i (0-based) of lane j's matrix. The input is
// only read (thinSvdValues uses its rows as workspace; these values do not
// depend on that workspace).
#pragma once

#include "filter/simd_level.h"
#include "filter/thin_svd_values.h"

// Lanes of one group at `simd`.
int svdLanesOf(SimdLevel simd);

inline constexpr int kMaxSvdLanes = 16;

struct SvdLaneGroup {
    const double* first = nullptr;   // n * lanes values
    const double* second = nullptr;  // n * lanes values
    SvdValues* out = nullptr;        // lanes results
    int* results = nullptr;          // lanes results: 1 converged, -1 out of sweeps
};

// Decomposes svdLanesOf(simd) matrices of n rows each.
// REQUIRES: n >= 3.
void thinSvdValuesLanes(SimdLevel simd, const SvdLaneGroup& group, int n, double tol);
