#include "filter/thin_svd_values.h"

#include <cmath>

// The steps and their order follow thinSvd line for line (1-based indices
// included), with every operation on U left out; see filter/svd.cpp for the
// method. Any change there must be made here too: the structure stage's band
// version is tested bit for bit against the whole-image stage.

namespace {

constexpr int kSweepLimit = 60;

// Element (i, j) of the n x 2 input, 1-based.
inline double& at(std::array<double, 2>* a, int i, int j) { return a[i - 1][j - 1]; }

// Rotates columns x and y (1-based) of the 2 x 2 matrix v as thinSvd's
// rotateColumns does, skipping the identity rotation.
void rotateColumns(double (&v)[2][2], int x, int y, double c, double s) {
    if (c == 1.0 && s == 0.0) return;
    for (double* row : v) {
        const double xi = row[x - 1];
        const double yi = row[y - 1];
        row[x - 1] = c * xi + s * yi;
        row[y - 1] = c * yi - s * xi;
    }
}

// planeRotation of filter/svd.h, here where it can be inlined.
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

void swapColumns(double (&v)[2][2], int x, int y) {
    for (double* row : v) {
        const double t = row[x - 1];
        row[x - 1] = row[y - 1];
        row[y - 1] = t;
    }
}

// One decomposition in progress: the bidiagonal s(1..2), e(1..2) and V, as
// thinSvd holds them, and where its QR iteration stands.
struct Decomposition {
    double s[3] = {0.0, 0.0, 0.0};
    double e[3] = {0.0, 0.0, 0.0};
    double v[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    int n = 0;
    int m = 0;
    int order = 0;
    int sweepsLeft = kSweepLimit;
    int result = 1;
    double tol = 0.0;
};

// The Householder reduction of the columns and the set-up of the iteration.
inline void start(Decomposition& d, std::array<double, 2>* a, int n, double tol) {
    constexpr int p = 2;
    double* s = d.s;
    double* e = d.e;
    d.n = n;
    d.tol = tol;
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
            if (s[l] != 0.0) {
                double dot = 0.0;
                for (int i = l; i <= n; ++i) dot += at(a, i, l) * at(a, i, j);
                const double t = -(dot / at(a, l, l));
                for (int i = l; i <= n; ++i) at(a, i, j) = at(a, i, j) + t * at(a, i, l);
            }
            e[j] = at(a, l, j);
        }
    }

    int m = p < n + 1 ? p : n + 1;
    if (nct < p) s[nct + 1] = at(a, nct + 1, nct + 1);
    if (n < m) s[m] = 0.0;
    e[1] = at(a, 1, m);
    e[m] = 0.0;

    d.v[0][0] = 1.0;
    d.v[1][1] = 1.0;
    d.m = m;
    d.order = m;
}

// One pass of the QR iteration's loop; false once it has ended.
inline bool step(Decomposition& d) {
    constexpr int p = 2;
    double* s = d.s;
    double* e = d.e;
    double(&v)[2][2] = d.v;
    int& m = d.m;
    const double tol = d.tol;
    const int order = d.order;
    int& sweepsLeft = d.sweepsLeft;
    if (m <= 0) return false;
    if (sweepsLeft == 0) {
        d.result = -1;
        return false;
    }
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
            double f = e[m - 1];
            e[m - 1] = 0.0;
            for (int k = m - 1; k >= l; --k) {
                rotation(s[k], f, r, c, sn);
                s[k] = r;
                if (k != l) {
                    f = -sn * e[k - 1];
                    e[k - 1] = c * e[k - 1];
                }
                rotateColumns(v, k, m, c, sn);
            }
            break;
        }
        case kSplit: {
            double f = e[l - 1];
            e[l - 1] = 0.0;
            for (int k = l; k <= m; ++k) {
                rotation(s[k], f, r, c, sn);
                s[k] = r;
                f = -sn * e[k];
                e[k] = c * e[k];
            }
            break;
        }
        case kSweep: {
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

            for (int k = l; k <= m - 1; ++k) {
                rotation(f, g, r, c, sn);
                f = r;
                if (k != l) e[k - 1] = f;
                f = c * s[k] + sn * e[k];
                e[k] = c * e[k] - sn * s[k];
                g = sn * s[k + 1];
                s[k + 1] = c * s[k + 1];
                rotateColumns(v, k, k + 1, c, sn);

                rotation(f, g, r, c, sn);
                s[k] = r;
                f = c * e[k] + sn * s[k + 1];
                s[k + 1] = -sn * e[k] + c * s[k + 1];
                g = sn * e[k + 1];
                e[k + 1] = c * e[k + 1];
            }
            e[m - 1] = f;
            --sweepsLeft;
            break;
        }
        case kConverged: {
            if (s[l] < 0.0) {
                s[l] = -s[l];
                for (int i = 0; i < p; ++i) v[i][l - 1] = -v[i][l - 1];
            }
            while (l != order && s[l + 1] > s[l]) {
                const double t = s[l];
                s[l] = s[l + 1];
                s[l + 1] = t;
                if (l < p) swapColumns(v, l, l + 1);
                ++l;
            }
            sweepsLeft = kSweepLimit;
            --m;
            break;
        }
    }
    return m > 0;
}

void finish(const Decomposition& d, SvdValues* out) {
    out->s1 = d.s[1];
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
    Decomposition d;
    start(d, a, n, tol);
    while (step(d)) {
    }
    finish(d, out);
    return d.result;
}

void thinSvdValuesPair(std::array<double, 2>* a, std::array<double, 2>* b, int n, double tol,
                       SvdValues* outA, SvdValues* outB, int* resultA, int* resultB) {
    Decomposition da;
    Decomposition db;
    start(da, a, n, tol);
    start(db, b, n, tol);
    // Alternating the passes of the two iterations gives the processor two
    // independent chains of square roots and divisions to overlap.
    bool runningA = true;
    bool runningB = true;
    while (runningA || runningB) {
        if (runningA) runningA = step(da);
        if (runningB) runningB = step(db);
    }
    finish(da, outA);
    finish(db, outB);
    *resultA = da.result;
    *resultB = db.result;
}
