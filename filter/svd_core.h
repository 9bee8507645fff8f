// The one implementation of the two-column thin SVD behind thinSvd
// (filter/svd.h), thinSvdValues and thinSvdValuesPair (filter/thin_svd_values.h).
//
// Householder bidiagonalisation, then implicit-shift QR sweeps built from
// plane rotations, with deflation, splitting, sign correction and ordering
// (s1 >= s2 >= 0); filter/svd.h states what is computed. A compile-time policy
// chooses whether U is accumulated (Vectors::kLeftAndRight, thinSvd) or left
// out (Vectors::kRightOnly, the values-only forms). Nothing of s, e and V ever
// depends on U, and every operation on U sits behind `if constexpr`, so both
// policies perform the same floating-point operations on s, e and V in the
// same order and give the same bits: the structure stage's band version is
// tested bit for bit against the whole-image stage, which uses thinSvd.
//
// The decomposition is written with 1-based indices (s(1), e(1), column 1 of
// U, ...) because the method is usually stated that way; the accessors below
// map them onto the 0-based storage. Every floating-point operation is spelled
// out in the order it is evaluated.
//
// Use: start() each decomposition, iterate() them (several at once to have
// their passes interleaved), then read s, e, v and result. Internal to
// filter/svd.cpp, filter/thin_svd_values.cpp and filter/svd_lanes.cpp; the
// last one runs the same operations in vector lanes for the common passes
// and calls step() for a lane's rare ones, and is tested bit for bit against
// this scalar code, the oracle.
#pragma once

#include <array>
#include <cmath>
#include <type_traits>

#include "matrix/matrix.h"

namespace svd_core {

constexpr int kSweepLimit = 60;

// What a decomposition accumulates besides the singular values.
enum class Vectors {
    kLeftAndRight,  // U and V
    kRightOnly,     // V only
};

// Element (i, j), 1-based, of an n x 2 input held as a matrix or as an array
// of rows, and of U.
inline double& at(Matrix<double>* m, int i, int j) { return m->rowTable[i - 1][j - 1]; }
inline double& at(std::array<double, 2>* a, int i, int j) { return a[i - 1][j - 1]; }

// Row i (0-based) of U or of the 2 x 2 V.
inline double* row(Matrix<double>* m, int i) { return m->rowTable[i]; }
inline double* row(double (*v)[2], int i) { return v[i]; }

// The plane rotation taking (a, b) to (r, 0); see planeRotation in
// filter/svd.h, which is this function.
inline void rotation(double a, double b, double& r, double& c, double& s) {
    if (std::fabs(a) + std::fabs(b) == 0.0) {
        c = 1.0;
        s = 0.0;
        r = 0.0;
        return;
    }
    const double signSource = std::fabs(a) > std::fabs(b) ? a : b;
    r = std::sqrt(a * a + b * b);
    if (signSource < 0.0) r = -r;
    c = a / r;
    s = b / r;
}

// Rotates columns x and y (1-based) of the first `rows` rows of m: every pair
// (x, y) becomes (c*x + s*y, c*y - s*x). The identity rotation is skipped, which
// keeps signed zeros and non-finite entries exactly as they were.
template <class M>
inline void rotateColumns(M m, int rows, int x, int y, double c, double s) {
    if (c == 1.0 && s == 0.0) return;
    for (int i = 0; i < rows; ++i) {
        double* r = row(m, i);
        const double xi = r[x - 1];
        const double yi = r[y - 1];
        r[x - 1] = c * xi + s * yi;
        r[y - 1] = c * yi - s * xi;
    }
}

template <class M>
inline void swapColumns(M m, int rows, int x, int y) {
    for (int i = 0; i < rows; ++i) {
        double* r = row(m, i);
        const double t = r[x - 1];
        r[x - 1] = r[y - 1];
        r[y - 1] = t;
    }
}

// Column y -= (column x . column y) / m(first, x) * column x over rows
// first..last, the dot product accumulated in row order: applies the
// Householder reflection stored in column x.
template <class M>
inline void reflectColumn(M m, int first, int last, int x, int y) {
    double dot = 0.0;
    for (int i = first; i <= last; ++i) dot += at(m, i, x) * at(m, i, y);
    const double t = -(dot / at(m, first, x));
    for (int i = first; i <= last; ++i) at(m, i, y) = at(m, i, y) + t * at(m, i, x);
}

struct NoLeftVectors {};

// One decomposition in progress: the bidiagonal s(1..2), e(1..2) (index 0 is
// unused; with two columns nothing beyond index 2 is ever touched), V as
// thinSvd holds it before handing it back transposed, U when accumulated, and
// where the QR iteration stands.
template <Vectors kVectors>
struct Decomposition {
    static constexpr bool kWithU = kVectors == Vectors::kLeftAndRight;

    double s[3] = {0.0, 0.0, 0.0};
    double e[3] = {0.0, 0.0, 0.0};
    double v[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    int n = 0;
    int m = 0;  // order of the part of the bidiagonal still iterated on
    int order = 0;
    int sweepsLeft = kSweepLimit;
    int result = 1;  // 1 on convergence, -1 when the sweeps ran out
    double tol = 0.0;
    // Set by the caller before start(); resized to n x n there.
    [[no_unique_address]] std::conditional_t<kWithU, Matrix<double>*, NoLeftVectors> u{};
};

// The Householder reduction of the columns of the n x 2 input `a` (rows 1..n
// are overwritten, later rows are neither read nor written), the set-up of U
// (when accumulated) and V, and of the iteration.
template <Vectors kVectors, class Input>
inline void start(Decomposition<kVectors>& d, Input a, int n, double tol) {
    constexpr bool kWithU = Decomposition<kVectors>::kWithU;
    constexpr int p = 2;  // columns
    double* s = d.s;
    double* e = d.e;
    d.n = n;
    d.tol = tol;
    if constexpr (kWithU) {
        d.u->resize(n, n);
        for (int i = 0; i < n * n; ++i) d.u->data[i] = 0.0;
    }

    // With two columns no row transformation is needed: the bidiagonal is
    // upper triangular already.
    const int nct = n - 1 < p ? n - 1 : p;
    for (int l = 1; l <= nct; ++l) {
        double sumOfSquares = 0.0;
        for (int i = l; i <= n; ++i) sumOfSquares += at(a, i, l) * at(a, i, l);
        s[l] = std::sqrt(sumOfSquares);
        if (s[l] != 0.0) {
            if (at(a, l, l) != 0.0) s[l] = std::copysign(s[l], at(a, l, l));
            const double scale = 1.0 / s[l];
            for (int i = l; i <= n; ++i) at(a, i, l) = scale * at(a, i, l);
            at(a, l, l) = 1.0 + at(a, l, l);
        }
        s[l] = -s[l];
        for (int j = l + 1; j <= p; ++j) {
            if (s[l] != 0.0) reflectColumn(a, l, n, l, j);
            e[j] = at(a, l, j);
        }
        // Keep the Householder vector for building U.
        if constexpr (kWithU) {
            for (int i = l; i <= n; ++i) at(d.u, i, l) = at(a, i, l);
        }
    }

    // The bidiagonal of order m.
    int m = p < n + 1 ? p : n + 1;
    if (nct < p) s[nct + 1] = at(a, nct + 1, nct + 1);
    if (n < m) s[m] = 0.0;
    e[1] = at(a, 1, m);
    e[m] = 0.0;

    // U: unit columns where no reflection was made, then the reflections
    // accumulated from the last one back to the first.
    if constexpr (kWithU) {
        Matrix<double>* u = d.u;
        const int ncu = n < p ? n : p;
        for (int j = nct + 1; j <= ncu; ++j) {
            for (int i = 1; i <= n; ++i) at(u, i, j) = 0.0;
            at(u, j, j) = 1.0;
        }
        for (int l = nct; l >= 1; --l) {
            if (s[l] != 0.0) {
                for (int j = l + 1; j <= ncu; ++j) reflectColumn(u, l, n, l, j);
                for (int i = l; i <= n; ++i) at(u, i, l) = -at(u, i, l);
                at(u, l, l) = 1.0 + at(u, l, l);
                for (int i = 1; i < l; ++i) at(u, i, l) = 0.0;
            } else {
                for (int i = 1; i <= n; ++i) at(u, i, l) = 0.0;
                at(u, l, l) = 1.0;
            }
        }
    }

    // V: no row transformations, so it starts as the identity.
    d.v[0][0] = 1.0;
    d.v[0][1] = 0.0;
    d.v[1][0] = 0.0;
    d.v[1][1] = 1.0;
    d.m = m;
    d.order = m;
    d.sweepsLeft = kSweepLimit;
    d.result = 1;
}

// One pass of the QR iteration on the bidiagonal s(1..m), e(1..m-1): a
// deflation, a split, a sweep or the acceptance of s(m). False once the
// iteration has ended (converged, or out of sweeps with result -1).
template <Vectors kVectors>
inline bool step(Decomposition<kVectors>& d) {
    constexpr bool kWithU = Decomposition<kVectors>::kWithU;
    constexpr int p = 2;
    double* s = d.s;
    double* e = d.e;
    double(*v)[2] = d.v;
    int& m = d.m;
    const int n = d.n;
    const double tol = d.tol;
    const int order = d.order;
    int& sweepsLeft = d.sweepsLeft;
    if (m <= 0) return false;
    if (sweepsLeft == 0) {
        d.result = -1;
        return false;
    }

    // l: the last negligible superdiagonal element above s(m), or 0.
    int l = m - 1;
    for (; l >= 1; --l) {
        if (e[l] == 0.0) break;
        if (std::fabs(e[l]) <= tol * (std::fabs(s[l]) + std::fabs(s[l + 1]))) {
            e[l] = 0.0;
            break;
        }
    }

    enum { kDeflate, kSplit, kSweep, kConverged } kind;
    if (l == m - 1) {
        kind = kConverged;
    } else {
        // ls: the last negligible diagonal element in s(l+1..m), or l.
        int ls = m;
        for (; ls >= l + 1; --ls) {
            if (s[ls] == 0.0) break;
            const double neighbours =
                (ls != m ? std::fabs(e[ls]) : 0.0) + (ls != l + 1 ? std::fabs(e[ls - 1]) : 0.0);
            if (std::fabs(s[ls]) <= tol * neighbours) {
                s[ls] = 0.0;
                break;
            }
        }
        if (ls == l) {
            kind = kSweep;
        } else if (ls == m) {
            kind = kDeflate;
        } else {
            kind = kSplit;
            l = ls;
        }
    }
    ++l;

    double r, c, sn;
    switch (kind) {
        case kDeflate: {
            // s(m) is zero: chase e(m-1) up and out with rotations from the
            // right.
            double f = e[m - 1];
            e[m - 1] = 0.0;
            for (int k = m - 1; k >= l; --k) {
                rotation(s[k], f, r, c, sn);
                s[k] = r;
                if (k != l) {
                    f = -sn * e[k - 1];
                    e[k - 1] = c * e[k - 1];
                }
                rotateColumns(v, p, k, m, c, sn);
            }
            break;
        }
        case kSplit: {
            // s(l-1) is zero: chase e(l-1) down and out with rotations from
            // the left.
            double f = e[l - 1];
            e[l - 1] = 0.0;
            for (int k = l; k <= m; ++k) {
                rotation(s[k], f, r, c, sn);
                s[k] = r;
                f = -sn * e[k];
                e[k] = c * e[k];
                if constexpr (kWithU) rotateColumns(d.u, n, k, l - 1, c, sn);
            }
            break;
        }
        case kSweep: {
            // Shift from the trailing 2 x 2 block, on values scaled by their
            // largest magnitude.
            double scale = std::fabs(s[m]);
            if (std::fabs(s[m - 1]) > scale) scale = std::fabs(s[m - 1]);
            if (std::fabs(e[m - 1]) > scale) scale = std::fabs(e[m - 1]);
            if (std::fabs(s[l]) > scale) scale = std::fabs(s[l]);
            if (std::fabs(e[l]) > scale) scale = std::fabs(e[l]);
            const double sm = s[m] / scale;
            const double smm1 = s[m - 1] / scale;
            const double emm1 = e[m - 1] / scale;
            const double sl = s[l] / scale;
            const double el = e[l] / scale;
            const double b = ((smm1 - sm) * (smm1 + sm) + emm1 * emm1) * 0.5;
            const double cc = (emm1 * sm) * (emm1 * sm);
            double shift = 0.0;
            if (!(b == 0.0 && cc == 0.0)) {
                double root = std::sqrt(b * b + cc);
                if (b < 0.0) root = -root;
                shift = cc / (b + root);
            }
            double f = (sl - sm) * (sl + sm) - shift;
            double g = el * sl;

            // Chase the bulge down the bidiagonal.
            for (int k = l; k <= m - 1; ++k) {
                rotation(f, g, r, c, sn);
                f = r;
                if (k != l) e[k - 1] = f;
                f = c * s[k] + sn * e[k];
                e[k] = c * e[k] - sn * s[k];
                g = sn * s[k + 1];
                s[k + 1] = c * s[k + 1];
                rotateColumns(v, p, k, k + 1, c, sn);

                rotation(f, g, r, c, sn);
                s[k] = r;
                f = c * e[k] + sn * s[k + 1];
                s[k + 1] = -sn * e[k] + c * s[k + 1];
                g = sn * e[k + 1];
                e[k + 1] = c * e[k + 1];
                if constexpr (kWithU) {
                    if (k < n) rotateColumns(d.u, n, k, k + 1, c, sn);
                }
            }
            e[m - 1] = f;
            --sweepsLeft;
            break;
        }
        case kConverged: {
            // Make s(l) non-negative, then move it down past smaller values
            // so that the singular values come out in order.
            if (s[l] < 0.0) {
                s[l] = -s[l];
                for (int i = 0; i < p; ++i) v[i][l - 1] = -v[i][l - 1];
            }
            while (l != order && s[l + 1] > s[l]) {
                const double t = s[l];
                s[l] = s[l + 1];
                s[l + 1] = t;
                if (l < p) swapColumns(v, p, l, l + 1);
                if constexpr (kWithU) {
                    if (l < n) swapColumns(d.u, n, l, l + 1);
                }
                ++l;
            }
            sweepsLeft = kSweepLimit;
            --m;
            break;
        }
    }
    return m > 0;
}

// Runs the QR iterations of kCount started decompositions to their ends. With
// more than one, their passes alternate, which gives the processor independent
// chains of square roots and divisions to overlap; each decomposition goes
// through exactly the passes it would go through alone.
template <Vectors kVectors, int kCount>
inline void iterate(Decomposition<kVectors> (&d)[kCount]) {
    bool running[kCount];
    for (int k = 0; k < kCount; ++k) running[k] = true;
    for (bool any = true; any;) {
        any = false;
        for (int k = 0; k < kCount; ++k) {
            if (running[k]) running[k] = step(d[k]);
            any = any || running[k];
        }
    }
}

}  // namespace svd_core
