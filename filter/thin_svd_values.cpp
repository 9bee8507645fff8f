#include "filter/thin_svd_values.h"

#include "filter/svd_core.h"

// thinSvdValues and thinSvdValuesPair are filter/svd_core.h without U, for one
// decomposition and for two interleaved ones; thinSvd (filter/svd.cpp) is the
// same template with U. What is left here is the way of handing the results
// back.

namespace {

using Decomposition = svd_core::Decomposition<svd_core::Vectors::kRightOnly>;

void finish(const Decomposition& d, SvdValues* out) {
    out->s1 = d.s[1];
    // thinSvd does not write row 1 for n = 1; the caller's zero stays.
    out->s2 = d.n >= 2 ? d.s[2] : 0.0;
    // thinSvd hands V back transposed: row k is the right singular vector of
    // s(k+1).
    out->v[0][0] = d.v[0][0];
    out->v[0][1] = d.v[1][0];
    out->v[1][0] = d.v[0][1];
    out->v[1][1] = d.v[1][1];
}

}  // namespace

int thinSvdValues(std::array<double, 2>* a, int n, double tol, SvdValues* out) {
    Decomposition d[1];
    svd_core::start(d[0], a, n, tol);
    svd_core::iterate(d);
    finish(d[0], out);
    return d[0].result;
}

void thinSvdValuesPair(std::array<double, 2>* a, std::array<double, 2>* b, int n, double tol,
                       SvdValues* outA, SvdValues* outB, int* resultA, int* resultB) {
    Decomposition d[2];
    svd_core::start(d[0], a, n, tol);
    svd_core::start(d[1], b, n, tol);
    svd_core::iterate(d);
    finish(d[0], outA);
    finish(d[1], outB);
    *resultA = d[0].result;
    *resultB = d[1].result;
}
