// The numeric operations of Matrix<double> and Matrix<int>. Behaviours the two
// share run as typed tests on integer-valued data; where integer arithmetic
// gives a different outcome, tables list both.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "matrix_test_util.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
Matrix<T> convert(const Matrix<double>& m) {
    Matrix<T> out;
    out.resize(m.rows, m.cols);
    for (int k = 0; k < m.size(); ++k) out.data[k] = static_cast<T>(m.data[k]);
    return out;
}

}  // namespace

template <typename T>
class MatrixNumeric : public ::testing::Test {
  protected:
    // Builds a Matrix<T> from integer values written row-major.
    static Matrix<T> make(int rows, int cols, std::vector<int> values) {
        std::vector<T> converted(values.begin(), values.end());
        return makeMatrix<T>(rows, cols, converted);
    }
    static std::vector<T> list(std::vector<int> values) {
        return std::vector<T>(values.begin(), values.end());
    }
};

using NumericTypes = ::testing::Types<double, int>;
TYPED_TEST_SUITE(MatrixNumeric, NumericTypes);

TYPED_TEST(MatrixNumeric, SetIdentityWorksForAnyShape) {
    Matrix<TypeParam> wide = this->make(2, 3, {5, 5, 5, 5, 5, 5});
    wide.setIdentity();
    EXPECT_EQ(valuesOf(wide), this->list({1, 0, 0, 0, 1, 0}));
    Matrix<TypeParam> tall = this->make(3, 2, {5, 5, 5, 5, 5, 5});
    tall.setIdentity();
    EXPECT_EQ(valuesOf(tall), this->list({1, 0, 0, 1, 0, 0}));
}

TYPED_TEST(MatrixNumeric, SetZeroClearsEveryElement) {
    Matrix<TypeParam> m = this->make(2, 2, {1, -2, 3, 4});
    m.setZero();
    EXPECT_EQ(valuesOf(m), this->list({0, 0, 0, 0}));
}

TYPED_TEST(MatrixNumeric, ExtremesAndSums) {
    const struct {
        int rows, cols;
        std::vector<int> values;
        int min, max, sum, sumOfSquares;
    } cases[] = {
        {1, 1, {7}, 7, 7, 7, 49},
        {2, 3, {4, -2, 9, -2, 9, 0}, -2, 9, 18, 186},
        {0, 0, {}, 0, 0, 0, 0},  // an empty matrix: 0 throughout
        {3, 0, {}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols);
        const Matrix<TypeParam> m = this->make(c.rows, c.cols, c.values);
        EXPECT_EQ(m.minValue(), c.min);
        EXPECT_EQ(m.maxValue(), c.max);
        EXPECT_EQ(m.sum(), c.sum);
        EXPECT_EQ(m.sumOfSquares(), c.sumOfSquares);
    }
}

TYPED_TEST(MatrixNumeric, IndexToRowColTruncates) {
    const struct {
        int index, cols, row, col;
    } cases[] = {{7, 3, 2, 1}, {0, 3, 0, 0}, {2, 3, 0, 2}, {3, 3, 1, 0}, {5, 1, 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " on " << c.cols << " columns");
        Matrix<TypeParam> m;
        m.resize(4, c.cols);
        int row = -9, col = -9;
        m.indexToRowCol(c.index, row, col);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(col, c.col);
    }
}

TYPED_TEST(MatrixNumeric, CorrelateAtOverlap) {
    const Matrix<TypeParam> m = this->make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Matrix<TypeParam> sameShape = this->make(3, 3, {9, 8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(m.correlateAt(sameShape, 0, 0), 9 + 16 + 21 + 24 + 25 + 24 + 21 + 16 + 9);

    const Matrix<TypeParam> k = this->make(2, 2, {1, 10, 100, 1000});
    EXPECT_EQ(m.correlateAt(k, 1, 1), 5 + 60 + 800 + 9000);
    EXPECT_EQ(m.correlateAt(k, -1, -1), 1000);  // only the kernel's last cell overlaps
    EXPECT_EQ(m.correlateAt(k, 2, 0), 7 + 80);  // the kernel's lower row hangs outside
    EXPECT_EQ(m.correlateAt(k, 3, 0), 0);       // wholly below
    EXPECT_EQ(m.correlateAt(k, 0, -2), 0);      // wholly left
    EXPECT_EQ(m.correlateAt(Matrix<TypeParam>(), 0, 0), 0);
}

// The loops run over the smaller operand, so swapping the operands (and
// negating the offset) exercises the other loop: the value must not change.
TYPED_TEST(MatrixNumeric, CorrelateAtIsIndependentOfTheTraversedOperand) {
    const Matrix<TypeParam> small = this->make(2, 3, {1, -2, 3, 4, 5, -6});
    const Matrix<TypeParam> large =
        this->make(4, 4, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3});
    for (int dr = -3; dr <= 4; ++dr)
        for (int dc = -4; dc <= 4; ++dc) {
            SCOPED_TRACE(::testing::Message() << "offset (" << dr << ", " << dc << ")");
            TypeParam expected = 0;
            for (int r = 0; r < small.rows; ++r)
                for (int c = 0; c < small.cols; ++c)
                    if (r + dr >= 0 && r + dr < 4 && c + dc >= 0 && c + dc < 4)
                        expected += large.rowTable[r + dr][c + dc] * small.rowTable[r][c];
            EXPECT_EQ(large.correlateAt(small, dr, dc), expected);
            EXPECT_EQ(small.correlateAt(large, -dr, -dc), expected);
        }
}

TYPED_TEST(MatrixNumeric, CorrelateAtCircularWithSingleCellKernelWraps) {
    const Matrix<TypeParam> m = this->make(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix<TypeParam> k = this->make(1, 1, {10});
    const struct {
        int dr, dc, expected;
    } cases[] = {{0, 0, 10}, {1, 2, 60}, {2, 3, 10}, {-1, 0, 40}, {-1, -1, 60}, {-3, -4, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset (" << c.dr << ", " << c.dc << ")");
        EXPECT_EQ(m.correlateAtCircular(k, c.dr, c.dc), c.expected);
    }
}

// The operand with fewer cells is traversed and the other wraps; equal cell
// counts traverse the kernel. With different shapes this decides the value.
TYPED_TEST(MatrixNumeric, CorrelateAtCircularWrapsTheLargerOperand) {
    const Matrix<TypeParam> square = this->make(2, 2, {1, 2, 3, 4});
    // Kernel with fewer cells: m[(r+dr) mod 2][(c+dc) mod 2] * k[r][c].
    EXPECT_EQ(square.correlateAtCircular(this->make(1, 3, {10, 20, 30}), 0, 0), 10 + 40 + 30);
    // Equal counts: the kernel is traversed, so the row offset selects row 1
    // of the matrix (traversing the matrix would give 16 instead).
    EXPECT_EQ(square.correlateAtCircular(this->make(1, 4, {1, 2, 3, 4}), 1, 0), 3 + 8 + 9 + 16);
    // Matrix with fewer cells: k[(x-dr) mod 2][(y-dc) mod 2] * m[x][y].
    const Matrix<TypeParam> row = this->make(1, 2, {5, 7});
    EXPECT_EQ(row.correlateAtCircular(square, 0, 1), 2 * 5 + 1 * 7);
    EXPECT_EQ(row.correlateAtCircular(square, -1, 0), 3 * 5 + 4 * 7);
}

TYPED_TEST(MatrixNumeric, Convolve2DWithCentredUnitKernelCopies) {
    const Matrix<TypeParam> m = this->make(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const Matrix<TypeParam> unit = this->make(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    const Matrix<TypeParam> out = m.convolve2D(unit);
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.cols, 4);
    EXPECT_EQ(valuesOf(out), valuesOf(m));
}

// Output (i, j) = sum of m[cr+i-k][cc+j-l] * kernel[k][l]: a unit at the
// kernel's corner (0, 0) with centre (1, 1) reads m[i+1][j+1].
TYPED_TEST(MatrixNumeric, Convolve2DShiftsByTheKernelCentre) {
    const Matrix<TypeParam> m = this->make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Matrix<TypeParam> corner = this->make(3, 3, {1, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(valuesOf(m.convolve2D(corner)), this->list({5, 6, 0, 8, 9, 0, 0, 0, 0}));
}

// A 2 x 2 kernel has its centre at (0, 0): output (i, j) draws on rows i and
// i-1 and columns j and j-1.
TYPED_TEST(MatrixNumeric, Convolve2DWithEvenKernelDrawsOnPreviousRowAndColumn) {
    const Matrix<TypeParam> m = this->make(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix<TypeParam> k = this->make(2, 2, {1, 10, 100, 1000});
    EXPECT_EQ(valuesOf(m.convolve2D(k)), this->list({1, 12, 23, 104, 1245, 2356}));
}

TYPED_TEST(MatrixNumeric, ConvolveRowsUsesOnlyTheKernelsFirstRow) {
    const Matrix<TypeParam> m = this->make(2, 3, {1, 2, 3, 4, 5, 6});
    // Taps 1, 10, 100 centred on the middle one; the second row must be ignored.
    const Matrix<TypeParam> k = this->make(2, 3, {1, 10, 100, 7, 7, 7});
    const Matrix<TypeParam> out = m.convolveRows(k);
    EXPECT_EQ(valuesOf(out), this->list({12, 123, 230, 45, 456, 560}));
    EXPECT_EQ(valuesOf(m.convolveRows(this->make(1, 3, {1, 10, 100}))), valuesOf(out));
}

TYPED_TEST(MatrixNumeric, ConvolveColumnsUsesOnlyTheKernelsFirstColumn) {
    const Matrix<TypeParam> m = this->make(3, 2, {1, 4, 2, 5, 3, 6});
    const Matrix<TypeParam> k = this->make(3, 2, {1, 7, 10, 7, 100, 7});
    const Matrix<TypeParam> out = m.convolveColumns(k);
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.cols, 2);
    EXPECT_EQ(valuesOf(out), this->list({12, 45, 123, 456, 230, 560}));
}

// Both passes use the kernel's first row: a unit impulse comes out as the
// outer product of those taps with themselves.
TYPED_TEST(MatrixNumeric, ConvolveSeparableRunsTheFirstRowAlongBothAxes) {
    const Matrix<TypeParam> impulse = this->make(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    const Matrix<TypeParam> k = this->make(2, 3, {1, 2, 3, 7, 7, 7});
    EXPECT_EQ(valuesOf(impulse.convolveSeparable(k)), this->list({1, 2, 3, 2, 4, 6, 3, 6, 9}));
}

TYPED_TEST(MatrixNumeric, ConvolutionsOfAnEmptyMatrixAreEmpty) {
    const Matrix<TypeParam> empty;
    const Matrix<TypeParam> k = this->make(1, 3, {1, 2, 3});
    EXPECT_EQ(empty.convolve2D(k).size(), 0);
    EXPECT_EQ(empty.convolveRows(k).size(), 0);
    EXPECT_EQ(empty.convolveColumns(k).size(), 0);
    EXPECT_EQ(empty.convolveSeparable(k).size(), 0);
}

TYPED_TEST(MatrixNumeric, IsColumnConstant) {
    const struct {
        const char* name;
        int rows, cols;
        std::vector<int> values;
        int col;
        bool expected;
        int first;  // expected value of `first`; -99 = left untouched
    } cases[] = {
        {"constant column", 3, 2, {4, 1, 4, 2, 4, 3}, 0, true, 4},
        {"last row differs", 3, 2, {4, 1, 4, 1, 4, 2}, 1, false, 1},
        {"one row", 1, 3, {8, 9, 10}, 2, true, 10},
        {"no rows", 0, 3, {}, 1, true, -99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix<TypeParam> m = this->make(c.rows, c.cols, c.values);
        TypeParam first = -99;
        EXPECT_EQ(m.isColumnConstant(first, c.col), c.expected);
        EXPECT_EQ(first, c.first);
    }
}

// ---- Outcomes that differ between double and int ---------------------------

TEST(MatrixNumericOutcomes, MeanAndVariance) {
    const struct {
        int rows, cols;
        std::vector<double> values;
        double mean, variance;
        int intMean, intVariance;
    } cases[] = {
        {0, 0, {}, 0, 0, 0, 0},
        {1, 1, {5}, 5, 0, 5, 0},
        {1, 4, {1, 2, 3, 4}, 2.5, 5.0 / 3.0, 2, 2},     // int: mean 10/4 = 2, (1+0+1+4)/3 = 2
        {2, 1, {-3, -4}, -3.5, 0.5, -3, 1},             // int: -7/2 truncated toward zero
        {1, 3, {1, 2, 4}, 7.0 / 3.0, 7.0 / 3.0, 2, 2},  // int: 5/2 truncated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        const Matrix<double> d = makeMatrix<double>(c.rows, c.cols, c.values);
        EXPECT_DOUBLE_EQ(d.mean(), c.mean);
        EXPECT_DOUBLE_EQ(d.variance(), c.variance);
        const Matrix<int> i = convert<int>(d);
        EXPECT_EQ(i.mean(), c.intMean);
        EXPECT_EQ(i.variance(), c.intVariance);
    }
    // The quotient of {1, 2, 3, 4} is exactly 5 / 3 in double precision.
    EXPECT_EQ(makeMatrix<double>(2, 2, {1, 2, 3, 4}).variance(), 5.0 / 3.0);
}

TEST(MatrixNumericOutcomes, SubtractMeanIncludesTheFirstElement) {
    const struct {
        const char* name;
        int rows, cols;
        std::vector<double> values, after;
        std::vector<int> intAfter;
    } cases[] = {
        {"whole mean", 2, 2, {1, 2, 3, 6}, {-2, -1, 0, 3}, {-2, -1, 0, 3}},
        // int: 7/3 = 2.33 in double precision, truncated to 2.
        {"fractional mean", 1, 3, {1, 2, 4}, {1 - 7.0 / 3, 2 - 7.0 / 3, 4 - 7.0 / 3}, {-1, 0, 2}},
        {"negative mean",
         1,
         3,
         {-1, -2, -4},
         {-1 + 7.0 / 3, -2 + 7.0 / 3, -4 + 7.0 / 3},
         {1, 0, -2}},
        {"zero sum is left alone", 1, 2, {-1, 1}, {-1, 1}, {-1, 1}},
        {"one element is left alone", 1, 1, {5}, {5}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<double> d = makeMatrix<double>(c.rows, c.cols, c.values);
        Matrix<int> i = convert<int>(d);
        d.subtractMean();
        i.subtractMean();
        EXPECT_EQ(valuesOf(d), c.after);
        EXPECT_EQ(valuesOf(i), c.intAfter);
    }
}

TEST(MatrixNumericOutcomes, ExtremesWithTiesAndNaN) {
    // Ties keep the first element found: tell them apart by the sign of zero.
    const Matrix<double> zeros = makeMatrix<double>(1, 3, {0.0, -0.0, 0.0});
    EXPECT_FALSE(std::signbit(zeros.minValue()));
    EXPECT_FALSE(std::signbit(zeros.maxValue()));
    const Matrix<double> negZeroFirst = makeMatrix<double>(1, 2, {-0.0, 0.0});
    EXPECT_TRUE(std::signbit(negZeroFirst.minValue()));
    EXPECT_TRUE(std::signbit(negZeroFirst.maxValue()));

    // A NaN after the first element never compares, so it is ignored.
    const Matrix<double> laterNaN = makeMatrix<double>(2, 2, {1.0, kNaN, -2.5, 4.0});
    EXPECT_EQ(laterNaN.minValue(), -2.5);
    EXPECT_EQ(laterNaN.maxValue(), 4.0);
    // A NaN in the first element stays the result.
    const Matrix<double> firstNaN = makeMatrix<double>(1, 3, {kNaN, 1.0, -1.0});
    EXPECT_TRUE(std::isnan(firstNaN.minValue()));
    EXPECT_TRUE(std::isnan(firstNaN.maxValue()));
}

TEST(MatrixNumericOutcomes, AbsNegatesOnlyElementsBelowZero) {
    const Matrix<double> d = makeMatrix<double>(2, 2, {-1.5, 2.0, -0.0, kNaN});
    const Matrix<double> a = d.abs();
    ASSERT_EQ(a.rows, 2);
    ASSERT_EQ(a.cols, 2);
    EXPECT_EQ(a.data[0], 1.5);
    EXPECT_EQ(a.data[1], 2.0);
    EXPECT_EQ(a.data[2], 0.0);
    EXPECT_TRUE(std::signbit(a.data[2])) << "-0.0 is copied unchanged";
    EXPECT_TRUE(std::isnan(a.data[3]));

    const Matrix<int> i = makeMatrix<int>(1, 3, {-3, 0, 4});
    EXPECT_EQ(valuesOf(i.abs()), (std::vector<int>{3, 0, 4}));
    EXPECT_EQ(Matrix<int>().abs().size(), 0);
}

// The double reductions add in row-major order with a single accumulator:
// fractions whose sum depends on the order show it.
TEST(MatrixNumericOutcomes, DoubleSumAddsInRowMajorOrder) {
    const Matrix<double> m = makeMatrix<double>(2, 2, {1e16, 1.0, -1e16, 1.0});
    EXPECT_EQ(m.sum(), ((1e16 + 1.0) + -1e16) + 1.0);
    EXPECT_EQ(m.sumOfSquares(), ((1e32 + 1.0) + 1e32) + 1.0);
}

#ifndef NDEBUG
TEST(MatrixPreconditionDeathTest, AssertedInDebugBuilds) {
    Matrix<double> noColumns;
    noColumns.resize(2, 0);
    int row = 0, col = 0;
    EXPECT_DEATH(noColumns.indexToRowCol(3, row, col), "indexToRowCol");
    const Matrix<double> m = makeMatrix<double>(2, 2, {1, 2, 3, 4});
    double first = 0;
    EXPECT_DEATH((void)m.isColumnConstant(first, 2), "isColumnConstant");
    EXPECT_DEATH((void)m.isColumnConstant(first, -1), "isColumnConstant");
}
#endif
