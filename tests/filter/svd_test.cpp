#include "filter/svd.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Row = std::array<double, 2>;

// Fills the rows of a matrix of `rows` x 2 from `values`; rows beyond them get
// a sentinel that the decomposition must leave alone.
constexpr double kSentinel = -777.25;

Matrix<double> makeInput(const std::vector<Row>& values, int rows) {
    Matrix<double> a;
    a.resize(rows, 2);
    for (int i = 0; i < rows; ++i) {
        const bool given = i < static_cast<int>(values.size());
        a.rowTable[i][0] = given ? values[i][0] : kSentinel;
        a.rowTable[i][1] = given ? values[i][1] : kSentinel - i;
    }
    return a;
}

bool sameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// ---------------------------------------------------------------------------
// The worked examples.

TEST(ThinSvdExamples, SingleRowGivesItsLengthAndDirection) {
    Matrix<double> a = makeInput({{3.0, 4.0}, {7.0, -9.0}}, 2);
    Matrix<double> u, v;
    ASSERT_EQ(thinSvd(a, u, v, 1, 1e-6), 1);

    EXPECT_EQ(a.rowTable[0][0], 5.0);
    EXPECT_EQ(a.rowTable[0][1], 0.0);
    EXPECT_EQ(a.rowTable[1][0], 7.0);  // row 1 is outside the matrix: untouched
    EXPECT_EQ(a.rowTable[1][1], -9.0);

    ASSERT_EQ(u.rows, 1);
    ASSERT_EQ(u.cols, 1);
    EXPECT_EQ(u.rowTable[0][0], 1.0);

    ASSERT_EQ(v.rows, 2);
    ASSERT_EQ(v.cols, 2);
    EXPECT_EQ(v.rowTable[0][0], 0.6);
    EXPECT_EQ(v.rowTable[0][1], 0.8);
    EXPECT_EQ(v.rowTable[1][0], -0.8);
    EXPECT_EQ(v.rowTable[1][1], 0.6);
}

TEST(ThinSvdExamples, AllZeroInputGivesZerosAndUnitVectors) {
    for (int n : {1, 2, 3, 9}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Matrix<double> a = makeInput(std::vector<Row>(n, Row{0.0, 0.0}), n + 1);
        Matrix<double> u, v;
        ASSERT_EQ(thinSvd(a, u, v, n, 1e-6), 1);

        EXPECT_EQ(a.rowTable[0][0], 0.0);
        if (n >= 2) {
            EXPECT_EQ(a.rowTable[1][1], 0.0);
        }
        EXPECT_EQ(v.rowTable[0][0], 1.0);
        EXPECT_EQ(v.rowTable[0][1], 0.0);
        EXPECT_EQ(v.rowTable[1][0], 0.0);
        EXPECT_EQ(v.rowTable[1][1], 1.0);
        ASSERT_EQ(u.rows, n);
        ASSERT_EQ(u.cols, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                EXPECT_EQ(u.rowTable[i][j], (i == j && j < 2) ? 1.0 : 0.0) << i << "," << j;
    }
}

TEST(ThinSvdExamples, ProportionalRowsHaveOneSingularValue) {
    Matrix<double> a = makeInput({{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}}, 3);
    Matrix<double> u, v;
    ASSERT_EQ(thinSvd(a, u, v, 3, 1e-6), 1);

    EXPECT_DOUBLE_EQ(a.rowTable[0][0], std::sqrt(14.0));
    EXPECT_EQ(a.rowTable[1][1], 0.0);
    EXPECT_EQ(std::fabs(v.rowTable[0][0]), 1.0);
    EXPECT_EQ(v.rowTable[0][1], 0.0);
}

// A matrix with a NaN never converges: the sweep limit ends the iteration and
// the failure is reported instead of looping for ever.
TEST(ThinSvdExamples, NonFiniteInputRunsOutOfSweeps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Matrix<double> a = makeInput({{nan, 1.0}, {2.0, 3.0}}, 3);
    Matrix<double> u, v;
    EXPECT_EQ(thinSvd(a, u, v, 2, 1e-6), -1);
    EXPECT_EQ(u.rows, 2);
    EXPECT_EQ(v.rows, 2);
    EXPECT_EQ(a.rowTable[2][0], kSentinel);
    EXPECT_EQ(a.rowTable[2][1], kSentinel - 2);
}

// ---------------------------------------------------------------------------
// Properties of the decomposition over many inputs.

struct SvdCase {
    std::string name;
    std::vector<Row> rows;
    bool rankOne = false;  // the second singular value is zero in exact arithmetic
};

std::ostream& operator<<(std::ostream& os, const SvdCase& c) { return os << c.name; }

// Uniform in [-1, 1) from the raw engine output, so that the inputs are the
// same with every standard library.
double uniform(std::mt19937& gen) { return static_cast<double>(gen()) / 4294967296.0 * 2.0 - 1.0; }

std::vector<SvdCase> makeCases() {
    std::vector<SvdCase> cases;
    for (int n = 1; n <= 9; ++n) {
        std::mt19937 gen(1000u + static_cast<unsigned>(n));
        const std::string suffix = "_n" + std::to_string(n);
        auto randomRows = [&](double scale0, double scale1) {
            std::vector<Row> rows(n);
            for (Row& r : rows) r = {scale0 * uniform(gen), scale1 * uniform(gen)};
            return rows;
        };

        for (int k = 0; k < 3; ++k)
            cases.push_back({"random" + std::to_string(k) + suffix, randomRows(1.0, 1.0)});
        cases.push_back({"tiny" + suffix, randomRows(1e-150, 1e-150)});
        cases.push_back({"huge" + suffix, randomRows(1e150, 1e150)});
        cases.push_back({"unevenColumns" + suffix, randomRows(1e6, 1e-6)});

        {
            const double p = uniform(gen), q = uniform(gen);
            std::vector<Row> rows(n);
            for (Row& r : rows) {
                const double t = uniform(gen);
                r = {t * p, t * q};
            }
            cases.push_back({"proportional" + suffix, rows, true});
        }
        {
            std::vector<Row> rows(n, Row{uniform(gen), uniform(gen)});
            cases.push_back({"repeatedRow" + suffix, rows, true});
        }
        {
            std::vector<Row> rows = randomRows(1.0, 1.0);
            for (Row& r : rows) r[0] = 0.0;
            cases.push_back({"zeroFirstColumn" + suffix, rows, true});
        }
        {
            std::vector<Row> rows = randomRows(1.0, 1.0);
            for (Row& r : rows) r[1] = 0.0;
            cases.push_back({"zeroSecondColumn" + suffix, rows, true});
        }
        {
            std::vector<Row> rows(n, Row{0.0, 0.0});
            rows[n / 2] = {uniform(gen), uniform(gen)};
            cases.push_back({"oneNonZeroRow" + suffix, rows, true});
        }
        {
            std::vector<Row> rows = randomRows(1.0, 1.0);
            for (Row& r : rows) r[1] = 2.0 * r[0] + 1e-9 * uniform(gen);
            cases.push_back({"nearlyDependent" + suffix, rows});
        }
        {
            std::vector<Row> rows(n, Row{0.0, 0.0});
            rows[0] = {uniform(gen), 0.0};
            if (n >= 2) rows[1] = {0.0, uniform(gen)};
            cases.push_back({"diagonal" + suffix, rows, n == 1});
        }
    }
    return cases;
}

// Decomposes the case with tolerance `tol` and checks the result. A
// superdiagonal element is dropped once it is below tol * (|s1| + |s2|), so the
// results are exact up to about 2 * tol * s1 plus rounding; the checks allow
// for that and nothing more.
void checkDecomposition(const SvdCase& c, double tol) {
    const int n = static_cast<int>(c.rows.size());
    const int spare = 2;
    Matrix<double> a = makeInput(c.rows, n + spare);
    const Matrix<double> input = makeInput(c.rows, n + spare);

    // Outputs of the right shape holding garbage: they must be cleared.
    Matrix<double> u, v;
    u.resize(n, n);
    v.resize(2, 2);
    for (int i = 0; i < n * n; ++i) u.data[i] = 7.0;
    for (int i = 0; i < 4; ++i) v.data[i] = 7.0;

    ASSERT_EQ(thinSvd(a, u, v, n, tol), 1);
    ASSERT_EQ(u.rows, n);
    ASSERT_EQ(u.cols, n);
    ASSERT_EQ(v.rows, 2);
    ASSERT_EQ(v.cols, 2);

    // Rows 0..n-1 hold only the singular values; rows from n on are untouched.
    const double sigma[2] = {a.rowTable[0][0], n >= 2 ? a.rowTable[1][1] : 0.0};
    EXPECT_EQ(a.rowTable[0][1], 0.0);
    if (n >= 2) {
        EXPECT_EQ(a.rowTable[1][0], 0.0);
    }
    for (int i = 2; i < n; ++i) {
        EXPECT_EQ(a.rowTable[i][0], 0.0) << "row " << i;
        EXPECT_EQ(a.rowTable[i][1], 0.0) << "row " << i;
    }
    for (int i = n; i < n + spare; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_TRUE(sameBits(a.rowTable[i][j], input.rowTable[i][j])) << "row " << i;

    EXPECT_GE(sigma[0], sigma[1]);
    EXPECT_GE(sigma[1], 0.0);

    // The remaining checks work on values scaled by the largest singular
    // value, so that one absolute bound serves every magnitude.
    const double ref = sigma[0];
    if (ref == 0.0) {
        for (const Row& r : c.rows) EXPECT_TRUE(r[0] == 0.0 && r[1] == 0.0);
        return;
    }
    const double rounding = 1e-13;
    const double bound = 4.0 * tol + rounding;
    auto A = [&](int i, int j) { return input.rowTable[i][j] / ref; };
    const double s[2] = {sigma[0] / ref, sigma[1] / ref};

    if (c.rankOne) {
        EXPECT_LE(s[1], rounding);
    }

    double inputSquares = 0.0;
    for (int i = 0; i < n; ++i) inputSquares += A(i, 0) * A(i, 0) + A(i, 1) * A(i, 1);
    EXPECT_NEAR(s[0] * s[0] + s[1] * s[1], inputSquares, bound);

    // Rows of v are orthonormal whatever the tolerance.
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) {
            const double dot =
                v.rowTable[k][0] * v.rowTable[l][0] + v.rowTable[k][1] * v.rowTable[l][1];
            EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, rounding) << "v rows " << k << "," << l;
        }

    // The first min(n, 2) columns of u are orthonormal, the others zero.
    const int ncu = n < 2 ? n : 2;
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) {
            double dot = 0.0;
            for (int i = 0; i < n; ++i) dot += u.rowTable[i][k] * u.rowTable[i][l];
            const double expected = (k == l && k < ncu) ? 1.0 : 0.0;
            EXPECT_NEAR(dot, expected, rounding) << "u columns " << k << "," << l;
        }
    for (int i = 0; i < n; ++i)
        for (int j = ncu; j < n; ++j) EXPECT_EQ(u.rowTable[i][j], 0.0) << i << "," << j;

    // u * diag(sigma) * v gives back A.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 2; ++j) {
            double sum = 0.0;
            for (int k = 0; k < ncu; ++k) sum += u.rowTable[i][k] * s[k] * v.rowTable[k][j];
            EXPECT_NEAR(sum, A(i, j), bound) << "element " << i << "," << j;
        }

    // Each row of v is a right singular vector: A^T A v_k = sigma_k^2 v_k.
    for (int k = 0; k < 2; ++k) {
        std::vector<double> av(n);
        for (int i = 0; i < n; ++i) av[i] = A(i, 0) * v.rowTable[k][0] + A(i, 1) * v.rowTable[k][1];
        for (int j = 0; j < 2; ++j) {
            double atav = 0.0;
            for (int i = 0; i < n; ++i) atav += A(i, j) * av[i];
            EXPECT_NEAR(atav, s[k] * s[k] * v.rowTable[k][j], bound) << "v row " << k;
        }
    }
}

class ThinSvdProperties : public ::testing::TestWithParam<SvdCase> {};

// The structure stage's tolerance, and one close to the rounding level that
// makes the checks tight.
TEST_P(ThinSvdProperties, DecomposesTheInput) {
    for (double tol : {1e-6, 1e-15}) {
        SCOPED_TRACE("tol = " + std::to_string(tol));
        checkDecomposition(GetParam(), tol);
    }
}

INSTANTIATE_TEST_SUITE_P(SeededMatrices, ThinSvdProperties, ::testing::ValuesIn(makeCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Plane rotations.

TEST(PlaneRotation, TakesThePairToItsSignedLength) {
    struct Case {
        double a, b, r, c, s;
    };
    const double root2 = std::sqrt(2.0);
    const Case cases[] = {
        {3.0, 4.0, 5.0, 0.6, 0.8},                       // |a| < |b|: sign of b
        {3.0, -4.0, -5.0, -0.6, 0.8},                    //
        {-4.0, 3.0, -5.0, 0.8, -0.6},                    // |a| > |b|: sign of a
        {4.0, -3.0, 5.0, 0.8, -0.6},                     //
        {1.0, -1.0, -root2, -1.0 / root2, 1.0 / root2},  // tie: sign of b
        {-1.0, 1.0, root2, -1.0 / root2, 1.0 / root2},   //
        {0.0, -2.0, -2.0, -0.0, 1.0},                    // a zero
        {-2.0, 0.0, -2.0, 1.0, -0.0},                    // b zero
        {0.0, 0.0, 0.0, 1.0, 0.0},                       // both zero: the identity
        {-0.0, 0.0, 0.0, 1.0, 0.0},                      //
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("a = " + std::to_string(k.a) + ", b = " + std::to_string(k.b));
        double r = 99.0, c = 99.0, s = 99.0;
        planeRotation(k.a, k.b, r, c, s);
        EXPECT_EQ(r, k.r);
        EXPECT_EQ(c, k.c);
        EXPECT_EQ(s, k.s);
        EXPECT_NEAR(c * k.a + s * k.b, r, 1e-15 * std::fabs(r));
        EXPECT_NEAR(c * k.b - s * k.a, 0.0, 1e-15);
    }
}

}  // namespace
