#include "filter/svd.h"

#include <cmath>

// The decomposition is written with 1-based indices (s(1), e(1), column 1 of
// U, ...) because the method is usually stated that way; the accessors below
// map them onto the 0-based storage. Every floating-point operation is spelled
// out in the order it is evaluated: the structure stage that calls this is
// compared bit for bit against faster versions of itself.

namespace {

constexpr int kSweepLimit = 60;

// Element (i, j) of m, 1-based.
inline double& at(Matrix<double>& m, int i, int j) { return m.rowTable[i - 1][j - 1]; }

// Rotates columns x and y (1-based) of the first `rows` rows of m: every pair
// (x, y) becomes (c*x + s*y, c*y - s*x). The identity rotation is skipped, which
// keeps signed zeros and non-finite entries exactly as they were.
void rotateColumns(Matrix<double>& m, int rows, int x, int y, double c, double s) {
    if (c == 1.0 && s == 0.0) return;
    for (int i = 0; i < rows; ++i) {
        double* row = m.rowTable[i];
        const double xi = row[x - 1];
        const double yi = row[y - 1];
        row[x - 1] = c * xi + s * yi;
        row[y - 1] = c * yi - s * xi;
    }
}

void swapColumns(Matrix<double>& m, int rows, int x, int y) {
    for (int i = 0; i < rows; ++i) {
        double* row = m.rowTable[i];
        const double t = row[x - 1];
        row[x - 1] = row[y - 1];
        row[y - 1] = t;
    }
}

// Sum over rows first..last of m(i, x) * m(i, y), accumulated in row order.
double columnDot(Matrix<double>& m, int first, int last, int x, int y) {
    double dot = 0.0;
    for (int i = first; i <= last; ++i) dot += at(m, i, x) * at(m, i, y);
    return dot;
}

// Column y -= (column x . column y) / m(first, x) * column x over rows
// first..last: applies the Householder reflection stored in column x.
void reflectColumn(Matrix<double>& m, int first, int last, int x, int y) {
    const double t = -(columnDot(m, first, last, x, y) / at(m, first, x));
    for (int i = first; i <= last; ++i) at(m, i, y) = at(m, i, y) + t * at(m, i, x);
}

}  // namespace

void planeRotation(double a, double b, double& r, double& c, double& s) {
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

int thinSvd(Matrix<double>& a, Matrix<double>& u, Matrix<double>& v, int n, double tol) {
    constexpr int p = 2;  // columns

    u.resize(n, n);
    v.resize(p, p);
    for (int i = 0; i < n * n; ++i) u.data[i] = 0.0;
    for (int i = 0; i < p * p; ++i) v.data[i] = 0.0;

    // Diagonal s(1..2) and superdiagonal e(1..2) of the bidiagonal; index 0 is
    // unused. With two columns nothing beyond index 2 is ever touched.
    double s[p + 1] = {0.0, 0.0, 0.0};
    double e[p + 1] = {0.0, 0.0, 0.0};

    // Householder reduction of the columns. With two columns no row
    // transformation is needed: the bidiagonal is upper triangular already.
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
        for (int i = l; i <= n; ++i) at(u, i, l) = at(a, i, l);
    }

    // The bidiagonal of order m.
    int m = p < n + 1 ? p : n + 1;
    if (nct < p) s[nct + 1] = at(a, nct + 1, nct + 1);
    if (n < m) s[m] = 0.0;
    e[1] = at(a, 1, m);
    e[m] = 0.0;

    // U: unit columns where no reflection was made, then the reflections
    // accumulated from the last one back to the first.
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

    // V: no row transformations, so it starts as the identity.
    for (int l = 1; l <= p; ++l) at(v, l, l) = 1.0;

    for (int i = 1; i <= n; ++i) at(a, i, 1) = at(a, i, 2) = 0.0;

    // QR iteration on the bidiagonal s(1..m), e(1..m-1).
    const int order = m;
    int sweepsLeft = kSweepLimit;
    int result = 1;
    while (m > 0) {
        if (sweepsLeft == 0) {
            result = -1;
            break;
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

        enum { kDeflate, kSplit, kSweep, kConverged } step;
        if (l == m - 1) {
            step = kConverged;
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
                step = kSweep;
            } else if (ls == m) {
                step = kDeflate;
            } else {
                step = kSplit;
                l = ls;
            }
        }
        ++l;

        double r, c, sn;
        switch (step) {
            case kDeflate: {
                // s(m) is zero: chase e(m-1) up and out with rotations from
                // the right.
                double f = e[m - 1];
                e[m - 1] = 0.0;
                for (int k = m - 1; k >= l; --k) {
                    planeRotation(s[k], f, r, c, sn);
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
                // s(l-1) is zero: chase e(l-1) down and out with rotations
                // from the left.
                double f = e[l - 1];
                e[l - 1] = 0.0;
                for (int k = l; k <= m; ++k) {
                    planeRotation(s[k], f, r, c, sn);
                    s[k] = r;
                    f = -sn * e[k];
                    e[k] = c * e[k];
                    rotateColumns(u, n, k, l - 1, c, sn);
                }
                break;
            }
            case kSweep: {
                // Shift from the trailing 2 x 2 block, on values scaled by
                // their largest magnitude.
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
                    planeRotation(f, g, r, c, sn);
                    f = r;
                    if (k != l) e[k - 1] = f;
                    f = c * s[k] + sn * e[k];
                    e[k] = c * e[k] - sn * s[k];
                    g = sn * s[k + 1];
                    s[k + 1] = c * s[k + 1];
                    rotateColumns(v, p, k, k + 1, c, sn);

                    planeRotation(f, g, r, c, sn);
                    s[k] = r;
                    f = c * e[k] + sn * s[k + 1];
                    s[k + 1] = -sn * e[k] + c * s[k + 1];
                    g = sn * e[k + 1];
                    e[k + 1] = c * e[k + 1];
                    if (k < n) rotateColumns(u, n, k, k + 1, c, sn);
                }
                e[m - 1] = f;
                --sweepsLeft;
                break;
            }
            case kConverged: {
                // Make s(l) non-negative, then move it down past smaller
                // values so that the singular values come out in order.
                if (s[l] < 0.0) {
                    s[l] = -s[l];
                    for (int i = 1; i <= p; ++i) at(v, i, l) = -at(v, i, l);
                }
                while (l != order && s[l + 1] > s[l]) {
                    const double t = s[l];
                    s[l] = s[l + 1];
                    s[l + 1] = t;
                    if (l < p) swapColumns(v, p, l, l + 1);
                    if (l < n) swapColumns(u, n, l, l + 1);
                    ++l;
                }
                sweepsLeft = kSweepLimit;
                --m;
                break;
            }
        }
    }

    const int stored = n < p ? n : p;
    for (int i = 1; i <= stored; ++i) at(a, i, i) = s[i];
    for (int i = 1; i <= stored - 1; ++i) at(a, i, i + 1) = e[i];
    if (n == 1) at(a, 1, 2) = e[1];

    // Hand V back transposed: row k is the right singular vector of s(k+1).
    const double t = v.rowTable[0][1];
    v.rowTable[0][1] = v.rowTable[1][0];
    v.rowTable[1][0] = t;
    return result;
}
