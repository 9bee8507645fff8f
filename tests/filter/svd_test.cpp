/*
 * Checks the singular value decomposition of n x 2 matrices and the plane rotation in three ways:
 * worked examples, mathematical properties over seeded inputs, and results pinned bit for bit.
 * Inputs pass through makeInput, which adds spare rows below the n that are decomposed. thinSvd
 * then overwrites those n rows with the singular values and fills u and v, where v holds the right
 * singular vectors as rows. The property tests multiply the factors back together and compare with
 * a second, unmodified matrix. The pinned tests look up rows by case name and hold thinSvd,
 * thinSvdValues and thinSvdValuesPair to one shared table.
 */
#include "filter/svd.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filter/thin_svd_values.h"

namespace {

using Row = std::array<double, 2>;

// Fills the rows of a matrix of `rows` x 2 from `values`; rows beyond them get
// a sentinel that the decomposition must leave alone.
constexpr double kSentinel = -777.25;

// The caller chooses `rows` larger than the n it passes to thinSvd, so the surplus rows show
// whether the decomposition writes past its own part.
Matrix<double> makeInput(const std::vector<Row>& values, int rows) {
    Matrix<double> a;
    a.resize(rows, 2);
    for (int i = 0; i < rows; ++i) {
        const bool given = i < static_cast<int>(values.size());
        a.rowTable[i][0] = given ? values[i][0] : kSentinel;
        // The second column also depends on the row index, so a spare row that was exchanged with
        // another is noticed as well as one that was overwritten. Row 2 holds -777.25 and -779.25.
        a.rowTable[i][1] = given ? values[i][1] : kSentinel - i;
    }
    return a;
}

// Unlike ==, this tells 0.0 from -0.0, and it accepts a NaN only if sign and payload match too.
bool sameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// ---------------------------------------------------------------------------
// The worked examples.

TEST(ThinSvdExamples, SingleRowGivesItsLengthAndDirection) {
    // A 3-4-5 triangle: the length is 5 and the direction (3/5, 4/5). Both rows are given but n is
    // 1, so the second one plays the part of a spare row.
    Matrix<double> a = makeInput({{3.0, 4.0}, {7.0, -9.0}}, 2);
    Matrix<double> u, v;
    ASSERT_EQ(thinSvd(a, u, v, 1, 1e-6), 1);

    EXPECT_EQ(a.rowTable[0][0], 5.0);
    EXPECT_EQ(a.rowTable[0][1], 0.0);
    EXPECT_EQ(a.rowTable[1][0], 7.0);  // row 1 is outside the matrix: untouched
    EXPECT_EQ(a.rowTable[1][1], -9.0);

    // u is n x n, here 1 x 1, while v is 2 x 2 even for a single row. The second row of v then
    // completes the basis: (-0.8, 0.6) is perpendicular to (0.6, 0.8).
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
        // One row more than n is allocated, so with n = 1 row 1 exists but holds the sentinel.
        // That is why the check of a[1][1] below needs n >= 2.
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
        // At most two columns of u carry a vector, since the matrix has two columns. For n = 3 the
        // expected u is the unit matrix with its last diagonal element 0; for n = 1 it is the
        // single element 1.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                EXPECT_EQ(u.rowTable[i][j], (i == j && j < 2) ? 1.0 : 0.0) << i << "," << j;
    }
}

TEST(ThinSvdExamples, ProportionalRowsHaveOneSingularValue) {
    // All rows lie along the first axis, so the one singular value is the root of 1 + 4 + 9 = 14,
    // and the other must be exactly zero. The sign of the singular vector is left open, hence the
    // fabs below.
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
    // Two rows are given and the third is spare. After a failure only the shapes of u and v and
    // the spare row are checked here, not the contents of the factors.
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
    // Becomes part of the test name, so it must be unique within the suite and hold only letters,
    // digits and underscores, as GoogleTest requires.
    std::string name;
    std::vector<Row> rows;
    // Set where the second value must vanish. Cases that leave it false are not claimed to have
    // full rank; they only skip that check. With n = 1 the second value is taken as 0 anyway.
    bool rankOne = false;  // the second singular value is zero in exact arithmetic
};

// GoogleTest prints the parameter with this when a test fails, giving the case name instead of a
// dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const SvdCase& c) { return os << c.name; }

// Uniform in [-1, 1) from the raw engine output, so that the inputs are the
// same with every standard library.
double uniform(std::mt19937& gen) { return static_cast<double>(gen()) / 4294967296.0 * 2.0 - 1.0; }

// Gives 13 matrices for each n from 1 to 9. The generator is seeded per n and its draws are used
// in order, so adding or moving a case changes the data of the later cases with the same n but
// leaves the other row counts alone.
std::vector<SvdCase> makeCases() {
    std::vector<SvdCase> cases;
    for (int n = 1; n <= 9; ++n) {
        std::mt19937 gen(1000u + static_cast<unsigned>(n));
        const std::string suffix = "_n" + std::to_string(n);
        auto randomRows = [&](double scale0, double scale1) {
            std::vector<Row> rows(n);
            // Elements of a braced list are evaluated left to right, so the first draw goes to
            // column 0 with every compiler. Function arguments would not give that guarantee.
            for (Row& r : rows) r = {scale0 * uniform(gen), scale1 * uniform(gen)};
            return rows;
        };

        for (int k = 0; k < 3; ++k)
            cases.push_back({"random" + std::to_string(k) + suffix, randomRows(1.0, 1.0)});
        // The largest squares are about 1e-300 here and 1e300 in the next case, near both ends of
        // the double range. Even 18 squares of the huge kind add up to at most 1.8e301, which does
        // not overflow.
        cases.push_back({"tiny" + suffix, randomRows(1e-150, 1e-150)});
        cases.push_back({"huge" + suffix, randomRows(1e150, 1e150)});
        cases.push_back({"unevenColumns" + suffix, randomRows(1e6, 1e-6)});

        {
            // The rows are multiples t of one vector (p, q). Rounding of t * p and t * q can leave
            // a second singular value at rounding level, so the check on rankOne uses a small
            // bound and not zero.
            const double p = uniform(gen), q = uniform(gen);
            std::vector<Row> rows(n);
            for (Row& r : rows) {
                const double t = uniform(gen);
                r = {t * p, t * q};
            }
            cases.push_back({"proportional" + suffix, rows, true});
        }
        {
            // The two draws happen once and the row is then copied n times, so the rows are
            // identical bit for bit and not merely parallel.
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
            // n / 2 puts the only non-zero row at index 4 for n = 9 and at index 1 for n = 2, so
            // for n > 1 the matrix starts with a zero row.
            std::vector<Row> rows(n, Row{0.0, 0.0});
            rows[n / 2] = {uniform(gen), uniform(gen)};
            cases.push_back({"oneNonZeroRow" + suffix, rows, true});
        }
        {
            std::vector<Row> rows = randomRows(1.0, 1.0);
            // The second column leaves twice the first by at most 1e-9. That is far above the
            // 1e-13 allowed for rank one cases, so the flag stays false although the smaller
            // singular value is tiny.
            for (Row& r : rows) r[1] = 2.0 * r[0] + 1e-9 * uniform(gen);
            cases.push_back({"nearlyDependent" + suffix, rows});
        }
        {
            std::vector<Row> rows(n, Row{0.0, 0.0});
            rows[0] = {uniform(gen), 0.0};
            if (n >= 2) rows[1] = {0.0, uniform(gen)};
            // With n = 1 only the first axis has a value, which makes the matrix rank one. From n
            // = 2 on, the two entries may come in either size order and with either sign, while
            // the results must be sorted and non-negative.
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
    // thinSvd overwrites `a` with its results, so the original needs a matrix of its own, filled
    // from the same rows and with the same sentinels.
    const Matrix<double> input = makeInput(c.rows, n + spare);

    // Outputs of the right shape holding garbage: they must be cleared.
    Matrix<double> u, v;
    u.resize(n, n);
    v.resize(2, 2);
    for (int i = 0; i < n * n; ++i) u.data[i] = 7.0;
    for (int i = 0; i < 4; ++i) v.data[i] = 7.0;

    // A failed ASSERT returns from this helper only; the calling test still goes on to its next
    // tolerance. The shape checks are ASSERTs because the loops below index u and v by these
    // sizes.
    ASSERT_EQ(thinSvd(a, u, v, n, tol), 1);
    ASSERT_EQ(u.rows, n);
    ASSERT_EQ(u.cols, n);
    ASSERT_EQ(v.rows, 2);
    ASSERT_EQ(v.cols, 2);

    // Rows 0..n-1 hold only the singular values; rows from n on are untouched.
    const double sigma[2] = {a.rowTable[0][0], n >= 2 ? a.rowTable[1][1] : 0.0};
    EXPECT_EQ(a.rowTable[0][1], 0.0);
    // With n = 1, row 1 is a spare row and must still hold the sentinel, so it cannot be expected
    // to be zero.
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
    // A negative zero passes this comparison. The pinned cases further down are the ones that
    // distinguish the two zeros.
    EXPECT_GE(sigma[1], 0.0);

    // The remaining checks work on values scaled by the largest singular
    // value, so that one absolute bound serves every magnitude.
    const double ref = sigma[0];
    // Only a zero matrix has a largest singular value of zero. Returning here also keeps the
    // scaling below from dividing by zero.
    if (ref == 0.0) {
        for (const Row& r : c.rows) EXPECT_TRUE(r[0] == 0.0 && r[1] == 0.0);
        return;
    }
    const double rounding = 1e-13;
    // An error of 2 * tol in a value near 1 grows to about 4 * tol in its square. The bound is
    // thus about 4.1e-6 in total for tol = 1e-6 at most, and 1.04e-13 for tol = 1e-15, where
    // rounding dominates.
    const double bound = 4.0 * tol + rounding;
    auto A = [&](int i, int j) { return input.rowTable[i][j] / ref; };
    const double s[2] = {sigma[0] / ref, sigma[1] / ref};

    if (c.rankOne) {
        EXPECT_LE(s[1], rounding);
    }

    double inputSquares = 0.0;
    for (int i = 0; i < n; ++i) inputSquares += A(i, 0) * A(i, 0) + A(i, 1) * A(i, 1);
    // The squares of the elements add up to the squares of the singular values. For the single row
    // (3, 4) this is 9 + 16 = 25 = 5 * 5, or 1 on both sides after scaling.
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
            // Columns from ncu on are zero, so even their product with themselves is 0. For n = 9
            // this means two unit columns and seven zero ones.
            const double expected = (k == l && k < ncu) ? 1.0 : 0.0;
            EXPECT_NEAR(dot, expected, rounding) << "u columns " << k << "," << l;
        }
    // The products above would miss small leftovers: an element of 3e-7 adds only 9e-14 to its
    // column's square, which is within the rounding bound. Here the unused columns must be exactly
    // zero.
    for (int i = 0; i < n; ++i)
        for (int j = ncu; j < n; ++j) EXPECT_EQ(u.rowTable[i][j], 0.0) << i << "," << j;

    // u * diag(sigma) * v gives back A.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 2; ++j) {
            double sum = 0.0;
            // The sum stops at ncu because u has only one column when n = 1. The second row of v
            // then plays no part here and is covered by the eigenvector check that follows.
            for (int k = 0; k < ncu; ++k) sum += u.rowTable[i][k] * s[k] * v.rowTable[k][j];
            EXPECT_NEAR(sum, A(i, j), bound) << "element " << i << "," << j;
        }

    // Each row of v is a right singular vector: A^T A v_k = sigma_k^2 v_k.
    for (int k = 0; k < 2; ++k) {
        std::vector<double> av(n);
        // The product is formed as A^T (A v), without building A^T A. For n = 1 and k = 1 the
        // singular value is 0, so v's second row must be mapped to zero: 3 * -0.8 + 4 * 0.6 = 0.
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

// The 13 matrices for each of the 9 row counts make 117 tests, each run with both tolerances.
INSTANTIATE_TEST_SUITE_P(SeededMatrices, ThinSvdProperties, ::testing::ValuesIn(makeCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Pinned bits.
//
// thinSvd, thinSvdValues and thinSvdValuesPair are one template
// (filter/svd_core.h), so comparing them with each other cannot catch a change
// that all three share. These cases pin the bits that the implementation gave
// before the three were made one (two hand-kept copies then), over inputs
// that take every path: deflation (s(m) zero), splitting (s(1) zero, with the
// rotations of U), sweeps, the exchange of out-of-order values (in U too),
// sign corrections, signed zeros, equal singular values, n = 1 to 9, and
// non-finite inputs that run out of sweeps. A NaN only needs to be a NaN (see
// thin_svd_values_test.cpp); the hash of U takes every NaN as the same one.

struct PinnedCase {
    // The key for pinnedRows as well as the test's name. The row count is not stored; the tests
    // take it from the rows found under this name.
    const char* name;
    // 1 when the iteration converged, -1 when it ran out of sweeps.
    int result;
    double s1, s2, e;  // a[0][0], a[1][1] (0 for n = 1), a[0][1]
    double v[4];       // v row-major
    // Compared for thinSvd only. The n = 1 cases share one hash because their u is the single
    // element 1.
    std::uint64_t uHash;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows are returned by value, so a test may hand its copy to a function that overwrites it
// without changing the table for later tests.
std::vector<Row> pinnedRows(const std::string& name) {
    static const std::vector<std::pair<std::string, std::vector<Row>>> inputs = {
        {"n1_general", {{3.0, 4.0}}},
        {"n1_zero", {{0.0, 0.0}}},
        {"n1_negativeZeros", {{-0.0, -0.0}}},
        {"n1_firstOnly", {{-2.0, 0.0}}},
        {"n1_secondOnly", {{0.0, -3.0}}},
        {"n2_identity", {{1.0, 0.0}, {0.0, 1.0}}},
        {"n2_equalValuesRotated", {{1.0, 1.0}, {1.0, -1.0}}},
        {"n2_valuesOutOfOrder", {{1.0, 0.0}, {0.0, 3.0}}},
        {"n2_zeroFirstColumn", {{0.0, 1.0}, {0.0, 2.0}}},
        {"n2_zeroSecondColumn", {{1.0, 0.0}, {-2.0, 0.0}}},
        {"n2_zero", {{0.0, 0.0}, {0.0, 0.0}}},
        {"n2_rankOne", {{1.0, 2.0}, {2.0, 4.0}}},
        {"n2_general", {{0.5, -1.25}, {2.0, 0.75}}},
        {"n3_negativeDiagonal", {{-1.0, 0.0}, {0.0, -2.0}, {0.0, 0.0}}},
        {"n3_general", {{0.125, 0.375}, {-0.625, 0.25}, {0.875, -0.5}}},
        {"n4_general",
         {{0.3125, -0.1875}, {-0.4375, 0.0625}, {0.15625, 0.28125}, {-0.09375, -0.34375}}},
        {"n4_equalColumns", {{0.5, 0.5}, {-0.25, -0.25}, {0.75, 0.75}, {0.125, 0.125}}},
        {"n4_orthogonalEqualValues", {{1.0, 0.0}, {0.0, 1.0}, {0.0, -1.0}, {-1.0, 0.0}}},
        {"n4_zeroFirstColumn", {{0.0, 0.5}, {0.0, -1.5}, {0.0, 0.25}, {0.0, 2.0}}},
        {"n4_negativeZeros", {{-0.0, -0.0}, {-0.0, 0.0}, {0.0, -0.0}, {-0.0, -0.0}}},
        {"n6_general",
         {{0.2, -0.7}, {1.1, 0.3}, {-0.4, 0.9}, {0.6, 0.1}, {-1.3, -0.2}, {0.05, 0.45}}},
        {"n6_zeroSecondColumn",
         {{0.2, 0.0}, {1.1, 0.0}, {-0.4, 0.0}, {0.6, 0.0}, {-1.3, 0.0}, {0.05, 0.0}}},
        {"n6_oneNonZeroRow",
         {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.7, -0.3}, {0.0, 0.0}, {0.0, 0.0}}},
        {"n6_tinyAndHuge",
         {{1e-150, 2e-150},
          {3e150, -1e150},
          {-2e-150, 1e-150},
          {1e150, 1e150},
          {0.0, 1e-150},
          {-1e150, 0.0}}},
        {"n9_repeatedRow", std::vector<Row>(9, Row{0.25, 0.25})},
        {"n9_general",
         {{0.11, -0.52},
          {0.73, 0.24},
          {-0.35, 0.96},
          {0.47, -0.18},
          {-0.69, 0.31},
          {0.82, 0.05},
          {-0.13, -0.74},
          {0.28, 0.63},
          {-0.91, 0.17}}},
        {"n9_nearlyDependent",
         {{0.1, 0.2 + 1e-12},
          {0.3, 0.6},
          {-0.2, -0.4 - 1e-12},
          {0.5, 1.0},
          {0.7, 1.4},
          {-0.6, -1.2 + 1e-12},
          {0.9, 1.8},
          {0.4, 0.8},
          {-0.8, -1.6}}},
        {"n9_unevenColumns",
         {{1e6, 1e-6},
          {-2e6, 3e-6},
          {5e5, -1e-6},
          {3e6, 2e-6},
          {-1e6, -4e-6},
          {2e6, 1e-6},
          {7e5, 5e-6},
          {-3e6, -2e-6},
          {4e6, 3e-6}}},
        {"n2_nanRunsOutOfSweeps", {{kNaN, 1.0}, {2.0, 3.0}}},
        {"n4_infRunsOutOfSweeps", {{kInf, 1.0}, {1.0, 2.0}, {3.0, 1.0}, {0.0, 0.0}}},
        {"n9_nanSecondColumn",
         {{0.1, 0.2},
          {0.3, kNaN},
          {0.5, 0.6},
          {0.7, 0.8},
          {0.9, 1.0},
          {1.1, 1.2},
          {1.3, 1.4},
          {1.5, 1.6},
          {1.7, 1.8}}},
    };
    // The names here and in pinnedCases must match exactly. A name without an entry makes the
    // running test fail and yields an empty list.
    for (const auto& [key, rows] : inputs)
        if (key == name) return rows;
    ADD_FAILURE() << "no input for " << name;
    return {};
}

const std::vector<PinnedCase>& pinnedCases() {
    // Hexadecimal literals state the bits directly, with no decimal rounding: 0x1.4p+2 is 1.25 * 4
    // = 5, the length of (3, 4). The signs of zeros are part of the expectation, so -0x0p+0 must
    // not be tidied to 0x0p+0.
    static const std::vector<PinnedCase> cases = {
        {"n1_general",
         1,
         0x1.4p+2,
         0x0p+0,
         0x0p+0,
         {0x1.3333333333333p-1, 0x1.999999999999ap-1, -0x1.999999999999ap-1, 0x1.3333333333333p-1},
         0x4a542a7eb18a78faull},
        {"n1_zero",
         1,
         0x0p+0,
         0x0p+0,
         0x0p+0,
         {0x1p+0, 0x0p+0, 0x0p+0, 0x1p+0},
         0x4a542a7eb18a78faull},
        {"n1_negativeZeros",
         1,
         -0x0p+0,
         0x0p+0,
         -0x0p+0,
         {0x1p+0, 0x0p+0, 0x0p+0, 0x1p+0},
         0x4a542a7eb18a78faull},
        {"n1_firstOnly",
         1,
         0x1p+1,
         0x0p+0,
         0x0p+0,
         {-0x1p+0, -0x0p+0, 0x0p+0, 0x1p+0},
         0x4a542a7eb18a78faull},
        {"n1_secondOnly",
         1,
         0x1.8p+1,
         0x0p+0,
         0x0p+0,
         {-0x0p+0, -0x1p+0, -0x1p+0, -0x0p+0},
         0x4a542a7eb18a78faull},
        {"n2_identity",
         1,
         0x1p+0,
         0x1p+0,
         0x0p+0,
         {-0x1p+0, -0x0p+0, 0x0p+0, 0x1p+0},
         0x8a9c543bd4aec8a3ull},
        {"n2_equalValuesRotated",
         1,
         0x1.6a09e667f3bcdp+0,
         0x1.6a09e667f3bccp+0,
         0x0p+0,
         {-0x1p+0, -0x0p+0, -0x0p+0, -0x1p+0},
         0x3a454ff6cfb2bfbeull},
        {"n2_valuesOutOfOrder",
         1,
         0x1.8p+1,
         0x1p+0,
         0x0p+0,
         {0x0p+0, 0x1p+0, -0x1p+0, -0x0p+0},
         0xe950df8a0a6607e3ull},
        {"n2_zeroFirstColumn",
         1,
         0x1.1e3779b97f4a8p+1,
         -0x0p+0,
         0x0p+0,
         {0x0p+0, 0x1p+0, 0x1p+0, 0x0p+0},
         0xb8eb06c89ee46a93ull},
        {"n2_zeroSecondColumn",
         1,
         0x1.1e3779b97f4a8p+1,
         0x0p+0,
         0x0p+0,
         {-0x1p+0, -0x0p+0, 0x0p+0, 0x1p+0},
         0x6b992c4e0d4e0c80ull},
        {"n2_zero",
         1,
         -0x0p+0,
         0x0p+0,
         0x0p+0,
         {0x1p+0, 0x0p+0, 0x0p+0, 0x1p+0},
         0x6df8e4040a9255a3ull},
        {"n2_rankOne",
         1,
         0x1.4p+2,
         0x0p+0,
         0x0p+0,
         {-0x1.c9f25c5bfeddap-2, -0x1.c9f25c5bfeddap-1, -0x1.c9f25c5bfeddap-1,
          0x1.c9f25c5bfeddap-2},
         0xe409c02db599a280ull},
        {"n2_general",
         1,
         0x1.11735e203ca47p+1,
         0x1.5883fa69a66e9p+0,
         0x0p+0,
         {-0x1.e1ec76bbfbadp-1, -0x1.59cb8aac62a07p-2, -0x1.59cb8aac62a07p-2, 0x1.e1ec76bbfbadp-1},
         0xf3858b66cd0af3b7ull},
        {"n3_negativeDiagonal",
         1,
         0x1p+1,
         0x1p+0,
         0x0p+0,
         {0x0p+0, 0x1p+0, 0x1p+0, 0x0p+0},
         0xc3bc465198ecf423ull},
        {"n3_general",
         1,
         0x1.360e0158a40c6p+0,
         0x1.972d5b0efe303p-2,
         0x0p+0,
         {-0x1.c29d6e25f9348p-1, 0x1.e62b59aa08bbp-2, -0x1.e62b59aa08bbp-2, -0x1.c29d6e25f9348p-1},
         0x1f033d6a08e5d2e4ull},
        {"n4_general",
         1,
         0x1.2325ed4cfb027p-1,
         0x1.f0a5d4af0ae1cp-2,
         0x0p+0,
         {-0x1.fcce9ad91a62dp-1, 0x1.c8ba6d50d9284p-4, 0x1.c8ba6d50d9284p-4, 0x1.fcce9ad91a62dp-1},
         0x5c5a63985624dbd4ull},
        {"n4_equalColumns",
         1,
         0x1.55aaa002a9d5bp+0,
         0x0p+0,
         0x0p+0,
         {-0x1.6a09e667f3bccp-1, -0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bcdp-1,
          0x1.6a09e667f3bccp-1},
         0x5c01cad11b2f36f8ull},
        {"n4_orthogonalEqualValues",
         1,
         0x1.6a09e667f3bcdp+0,
         0x1.6a09e667f3bcdp+0,
         0x0p+0,
         {-0x1p+0, -0x0p+0, -0x0p+0, -0x1p+0},
         0x31200964ff1b96bbull},
        {"n4_zeroFirstColumn",
         1,
         0x1.47e7054af0989p+1,
         -0x0p+0,
         0x0p+0,
         {0x0p+0, 0x1p+0, 0x1p+0, 0x0p+0},
         0x6cd5ae483813f9cbull},
        {"n4_negativeZeros",
         1,
         -0x0p+0,
         -0x0p+0,
         -0x0p+0,
         {0x1p+0, 0x0p+0, 0x0p+0, 0x1p+0},
         0xc4c48e88a3907ee3ull},
        {"n6_general",
         1,
         0x1.dd7914182399cp+0,
         0x1.46779c219bdb5p+0,
         0x0p+0,
         {-0x1.fdc16ad037a25p-1, -0x1.7f1b53ba3fe4fp-4, 0x1.7f1b53ba3fe4fp-4,
          -0x1.fdc16ad037a25p-1},
         0xc25e9a785f4d87ebull},
        {"n6_zeroSecondColumn",
         1,
         0x1.dc5c0a0862f3dp+0,
         -0x0p+0,
         0x0p+0,
         {-0x1p+0, -0x0p+0, 0x0p+0, 0x1p+0},
         0x617834107aafa024ull},
        {"n6_oneNonZeroRow",
         1,
         0x1.85ed7614b038cp-1,
         -0x0p+0,
         0x0p+0,
         {-0x1.d69a2d686ac02p-1, 0x1.935f94a2a4a4bp-2, 0x1.935f94a2a4a4bp-2, 0x1.d69a2d686ac02p-1},
         0xda197ca22d06d823ull},
        {"n6_tinyAndHuge",
         1,
         0x1.08567e84aa426p+500,
         0x1.88a9fe5906971p+498,
         0x0p+0,
         {-0x1.f4d8ad1c8496ep-1, 0x1.a925b92182e66p-3, 0x1.a925b92182e66p-3, 0x1.f4d8ad1c8496ep-1},
         0x4a6939c7d2105971ull},
        {"n9_repeatedRow",
         1,
         0x1.0f876ccdf6cd9p+0,
         -0x0p+0,
         0x0p+0,
         {-0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bcdp-1,
          0x1.6a09e667f3bcdp-1},
         0x2775f0e39c6a7e8aull},
        {"n9_general",
         1,
         0x1.c49e112e5c442p+0,
         0x1.7ab3c7f21cca4p+0,
         0x0p+0,
         {-0x1.d092ee73c66ecp-1, 0x1.ae6b29c046689p-2, -0x1.ae6b29c046689p-2,
          -0x1.d092ee73c66ecp-1},
         0x6d539e535f470bb5ull},
        {"n9_nearlyDependent",
         1,
         0x1.e3307cc56cdf5p+1,
         0x0p+0,
         0x0p+0,
         {-0x1.c9f25c5bfef2ep-2, -0x1.c9f25c5bfed84p-1, -0x1.c9f25c5bfed84p-1,
          0x1.c9f25c5bfef2ep-2},
         0x162c9214e69141e4ull},
        {"n9_unevenColumns",
         1,
         0x1.98407269c1405p+22,
         0x1.e62426fe230dfp-18,
         0x0p+0,
         {-0x1p+0, -0x0p+0, -0x0p+0, -0x1p+0},
         0x7e2bf098d580e033ull},
        {"n2_nanRunsOutOfSweeps",
         -1,
         kNaN,
         kNaN,
         kNaN,
         {kNaN, kNaN, kNaN, kNaN},
         0x52ba49acb3f696e3ull},
        {"n4_infRunsOutOfSweeps",
         -1,
         kNaN,
         kNaN,
         kNaN,
         {kNaN, kNaN, kNaN, kNaN},
         0x2509acd50e2e1243ull},
        {"n9_nanSecondColumn",
         -1,
         kNaN,
         kNaN,
         kNaN,
         {kNaN, kNaN, kNaN, kNaN},
         0x261a6946984175d3ull},
    };
    return cases;
}

// The sign and payload of a NaN may differ, but a NaN against a number still fails, and so does
// 0.0 against -0.0.
bool sameBitsOrNaN(double x, double y) {
    return sameBits(x, y) || (std::isnan(x) && std::isnan(y));
}

// FNV-1a over the bits of u's elements, every NaN taken as kNaN.
std::uint64_t hashOf(const Matrix<double>& u) {
    // The hashes in pinnedCases depend on this start value and on the multiplier below; changing
    // either means taking all of them anew.
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < u.rows * u.cols; ++i) {
        // Without this, two NaNs with different payloads would give different hashes although the
        // element checks treat them as equal.
        const double x = std::isnan(u.data[i]) ? kNaN : u.data[i];
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        for (int k = 0; k < 8; ++k) {
            // Shifting the integer takes the lowest byte first on any machine, so the hash does
            // not depend on the byte order in memory. The multiplication wraps modulo 2^64, which
            // is well defined for unsigned types.
            h ^= (bits >> (8 * k)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// Shared by the tests of the two functions that give values without U; the pinned e and uHash are
// therefore not looked at. s2 is compared for n = 1 too, where it must be a positive zero.
void expectPinnedValues(const PinnedCase& k, const SvdValues& got, int result) {
    EXPECT_EQ(result, k.result);
    EXPECT_TRUE(sameBitsOrNaN(got.s1, k.s1)) << got.s1;
    EXPECT_TRUE(sameBitsOrNaN(got.s2, k.s2)) << got.s2;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(sameBitsOrNaN(got.v[i / 2][i % 2], k.v[i]))
            << "v " << i << ": " << got.v[i / 2][i % 2];
}

// Three tests run on each case, one for each function, against the same entry of the table.
class ThinSvdPinnedBits : public ::testing::TestWithParam<PinnedCase> {};

TEST_P(ThinSvdPinnedBits, ThinSvdGivesThePinnedBits) {
    const PinnedCase& k = GetParam();
    const std::vector<Row> rows = pinnedRows(k.name);
    const int n = static_cast<int>(rows.size());
    const int spare = 2;
    Matrix<double> a = makeInput(rows, n + spare);
    const Matrix<double> input = makeInput(rows, n + spare);
    Matrix<double> u, v;
    // The tolerance decides when an element is dropped, so another value could change the last
    // bits; the three tests must all keep 1e-6. This is an EXPECT because the cases that return -1
    // have pinned contents as well.
    EXPECT_EQ(thinSvd(a, u, v, n, 1e-6), k.result);

    EXPECT_TRUE(sameBitsOrNaN(a.rowTable[0][0], k.s1)) << a.rowTable[0][0];
    EXPECT_TRUE(sameBitsOrNaN(a.rowTable[0][1], k.e)) << a.rowTable[0][1];
    // For n = 1 the pinned s2 has no place in `a`, as row 1 is spare there.
    if (n >= 2) {
        EXPECT_TRUE(sameBitsOrNaN(a.rowTable[1][1], k.s2)) << a.rowTable[1][1];
        // Plain sameBits asks for a positive zero and accepts no NaN, so this element and the rows
        // from 2 on must be cleared even when the input is not finite.
        EXPECT_TRUE(sameBits(a.rowTable[1][0], 0.0));
    }
    for (int i = 2; i < n; ++i) {
        EXPECT_TRUE(sameBits(a.rowTable[i][0], 0.0)) << "row " << i;
        EXPECT_TRUE(sameBits(a.rowTable[i][1], 0.0)) << "row " << i;
    }
    for (int i = n; i < n + spare; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_TRUE(sameBits(a.rowTable[i][j], input.rowTable[i][j])) << "row " << i;

    ASSERT_EQ(v.rows, 2);
    ASSERT_EQ(v.cols, 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(sameBitsOrNaN(v.data[i], k.v[i])) << "v " << i << ": " << v.data[i];
    ASSERT_EQ(u.rows, n);
    ASSERT_EQ(u.cols, n);
    EXPECT_EQ(hashOf(u), k.uHash);
}

TEST_P(ThinSvdPinnedBits, ValuesOnlyGiveThePinnedBits) {
    const PinnedCase& k = GetParam();
    std::vector<Row> rows = pinnedRows(k.name);
    SvdValues got;
    // The rows go in as a plain array holding exactly n rows, so this test has no sentinel rows to
    // check.
    const int result = thinSvdValues(rows.data(), static_cast<int>(rows.size()), 1e-6, &got);
    expectPinnedValues(k, got, result);
}

// Paired with every case of the same row count (itself included), in both
// places: iterations of different lengths and paths interleaved.
TEST_P(ThinSvdPinnedBits, PairsGiveThePinnedBits) {
    const PinnedCase& k = GetParam();
    const std::vector<Row> rows = pinnedRows(k.name);
    for (const PinnedCase& other : pinnedCases()) {
        std::vector<Row> otherRows = pinnedRows(other.name);
        // The pair function takes one n for both matrices, so only cases of equal row count can be
        // combined. The nine cases with n = 2, for example, give 9 partners in 2 orders, or 18
        // calls per test.
        if (otherRows.size() != rows.size()) continue;
        SCOPED_TRACE(std::string("with ") + other.name);
        const int n = static_cast<int>(rows.size());
        for (bool first : {true, false}) {
            // Both orders start from fresh copies, so nothing that the first call does to its rows
            // can reach the second.
            std::vector<Row> mine = rows;
            std::vector<Row> theirs = otherRows;
            SvdValues got[2];
            // Zero is neither of the two pinned results, so an entry that the call fails to write
            // is noticed.
            int result[2] = {0, 0};
            if (first) {
                thinSvdValuesPair(mine.data(), theirs.data(), n, 1e-6, &got[0], &got[1], &result[0],
                                  &result[1]);
            } else {
                // The outputs are swapped together with the inputs, so index 0 belongs to this
                // case and index 1 to the partner in both orders.
                thinSvdValuesPair(theirs.data(), mine.data(), n, 1e-6, &got[1], &got[0], &result[1],
                                  &result[0]);
            }
            expectPinnedValues(k, got[0], result[0]);
            // The partner is checked too: a matrix that runs out of sweeps because of a NaN must
            // not disturb a finite one computed beside it, and neither may one that takes more
            // sweeps.
            expectPinnedValues(other, got[1], result[1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AdversarialInputs, ThinSvdPinnedBits, ::testing::ValuesIn(pinnedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Plane rotations.

TEST(PlaneRotation, TakesThePairToItsSignedLength) {
    struct Case {
        double a, b, r, c, s;
    };
    const double root2 = std::sqrt(2.0);
    // Columns are a, b and the expected r, c, s. For (3, 4), c * a + s * b = 1.8 + 3.2 = 5 and c *
    // b - s * a = 2.4 - 2.4 = 0. The sign of r follows the element of larger magnitude, and b when
    // they tie.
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
        // No expected value is 99, so an output left unset fails the comparison.
        double r = 99.0, c = 99.0, s = 99.0;
        planeRotation(k.a, k.b, r, c, s);
        // These comparisons treat 0.0 and -0.0 as equal, so the signs of zeros in the table are
        // not enforced here.
        EXPECT_EQ(r, k.r);
        EXPECT_EQ(c, k.c);
        EXPECT_EQ(s, k.s);
        // The rotation must carry (a, b) to (r, 0). This bound scales with r and becomes 0 when
        // both inputs are zero, where the result has to be exact; the next one is absolute because
        // its target is 0.
        EXPECT_NEAR(c * k.a + s * k.b, r, 1e-15 * std::fabs(r));
        EXPECT_NEAR(c * k.b - s * k.a, 0.0, 1e-15);
    }
}

}  // namespace
