#include "filter/svd.h"

#include "filter/svd_core.h"

// thinSvd is filter/svd_core.h with U accumulated; thinSvdValues and
// thinSvdValuesPair (filter/thin_svd_values.cpp) are the same template without
// U. What is left here is thinSvd's way of handing the results back.

void planeRotation(double a, double b, double& r, double& c, double& s) {
    svd_core::rotation(a, b, r, c, s);
}

int thinSvd(Matrix<double>& a, Matrix<double>& u, Matrix<double>& v, int n, double tol) {
    using svd_core::at;
    svd_core::Decomposition<svd_core::Vectors::kLeftAndRight> d[1];
    d[0].u = &u;
    svd_core::start(d[0], &a, n, tol);
    for (int i = 1; i <= n; ++i) at(&a, i, 1) = at(&a, i, 2) = 0.0;
    svd_core::iterate(d);

    const double* s = d[0].s;
    const double* e = d[0].e;
    const int stored = n < 2 ? n : 2;
    for (int i = 1; i <= stored; ++i) at(&a, i, i) = s[i];
    for (int i = 1; i <= stored - 1; ++i) at(&a, i, i + 1) = e[i];
    if (n == 1) at(&a, 1, 2) = e[1];

    // Hand V back transposed: row k is the right singular vector of s(k+1).
    v.resize(2, 2);
    v.rowTable[0][0] = d[0].v[0][0];
    v.rowTable[0][1] = d[0].v[1][0];
    v.rowTable[1][0] = d[0].v[0][1];
    v.rowTable[1][1] = d[0].v[1][1];
    return d[0].result;
}
