// StructInf's element operations and what the matrix operations make of them.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "matrix_test_util.h"

namespace {

// Pins down StructInf as a record of four doubles whose arithmetic and ordering carry no numeric
// meaning: an operator gives back its left operand, < and > are false, and only == looks at the
// fields. The record tests establish these rules one by one. The matrix tests then show what
// follows from them, such as sums that stay at the zero record and extremes that are simply the
// first element. Results are mostly compared through expectSameFields, against the constants below
// or records built on the spot.
const StructInf kDefault(-1.0, -1.0, -1.0, -1.0);
const StructInf kZero(0.0, 0.0, 0.0, 0.0);
const StructInf kA(10.0, 2.0, 3.0, -1.0);
const StructInf kB(45.0, 0.5, 1.5, -1.0);

// Compares field by field instead of with ==, so a failure shows which field is off and the check
// does not rest on the operator that EqualityIsFieldWise tests.
void expectSameFields(const StructInf& actual, const StructInf& expected) {
    EXPECT_EQ(actual.angle, expected.angle);
    EXPECT_EQ(actual.scale, expected.scale);
    EXPECT_EQ(actual.elongation, expected.elongation);
    EXPECT_EQ(actual.extra, expected.extra);
}

// A rows x cols matrix of records that all differ.
Matrix<StructInf> records(int rows, int cols) { return sampleMatrix<StructInf>(rows, cols); }

// An empty matrix passes without a single comparison, so the shape has to be checked separately
// where it matters.
void expectAllRecords(const Matrix<StructInf>& m, const StructInf& expected) {
    for (int k = 0; k < m.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "record " << k);
        expectSameFields(m.elementAt(k), expected);
    }
}

}  // namespace

TEST(StructInfRecord, DefaultAndNumberConstruction) {
    expectSameFields(StructInf(), kDefault);
    expectSameFields(StructInf(2.5), StructInf(2.5, 2.5, 2.5, 2.5));
    StructInf s = kA;
    // Assigning a number replaces the whole record, extra included; nothing of kA is left.
    s = 0;
    expectSameFields(s, kZero);
    s = 1.0;
    expectSameFields(s, StructInf(1.0, 1.0, 1.0, 1.0));
}

TEST(StructInfRecord, ArithmeticYieldsTheLeftOperand) {
    using Op = std::function<StructInf(const StructInf&, const StructInf&)>;
    const struct {
        const char* name;
        Op op;
    } ops[] = {
        {"+", [](const StructInf& a, const StructInf& b) { return a + b; }},
        {"-", [](const StructInf& a, const StructInf& b) { return a - b; }},
        {"*", [](const StructInf& a, const StructInf& b) { return a * b; }},
        {"/", [](const StructInf& a, const StructInf& b) { return a / b; }},
        {"+ 7", [](const StructInf& a, const StructInf&) { return a + 7; }},
        {"- 7", [](const StructInf& a, const StructInf&) { return a - 7.0; }},
        {"* 7", [](const StructInf& a, const StructInf&) { return a * 7; }},
        {"/ 7", [](const StructInf& a, const StructInf&) { return a / 7.0; }},
        {"+=",
         [](const StructInf& a, const StructInf& b) {
             // The operands arrive as const references, so the compound operators work on a local
             // copy, which is then returned by value.
             StructInf t = a;
             return t += b;
         }},
        {"-=",
         [](const StructInf& a, const StructInf& b) {
             StructInf t = a;
             return t -= b;
         }},
        {"*=",
         [](const StructInf& a, const StructInf& b) {
             StructInf t = a;
             return t *= b;
         }},
        {"/=",
         [](const StructInf& a, const StructInf& b) {
             StructInf t = a;
             return t /= b;
         }},
        {"+= 7",
         [](const StructInf& a, const StructInf&) {
             StructInf t = a;
             return t += 7;
         }},
        {"/= 0",
         [](const StructInf& a, const StructInf&) {
             // The divisor does not enter the result, so dividing by zero yields neither an
             // infinity nor a NaN.
             StructInf t = a;
             return t /= 0.0;
         }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        // Running each operator in both orders rules out one that returns its right operand or a
        // fixed record.
        expectSameFields(o.op(kA, kB), kA);
        expectSameFields(o.op(kB, kA), kB);
    }
    // With a number on the left, the result is the record that number stands for.
    expectSameFields(0 - kA, kZero);
    // The 2.0 becomes the record (2, 2, 2, 2), which is the left operand and therefore comes back;
    // kA has no influence. The order of the operands matters: kA * 2.0 would be kA.
    expectSameFields(2.0 * kA, StructInf(2.0));
    expectSameFields(1 + kA, StructInf(1.0));
    expectSameFields(3.0 / kA, StructInf(3.0));
}

TEST(StructInfRecord, ComparisonsAreAlwaysFalse) {
    // Even with every field of one record below the other's, neither order holds. Code that sorts
    // or searches with these operators sees all records as equivalent.
    const StructInf low(0, 0, 0, 0), high(9, 9, 9, 9);
    EXPECT_FALSE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low > high);
    EXPECT_FALSE(high > low);
    EXPECT_FALSE(kA < kA);
    EXPECT_FALSE(kA > kA);
    EXPECT_FALSE(low < 1.0);
    EXPECT_FALSE(high > 0);
    EXPECT_FALSE(-5 < low);
    EXPECT_FALSE(20.0 > high);
}

TEST(StructInfRecord, EqualityIsFieldWise) {
    // Fields compare as doubles do, not as bytes: a record with a NaN differs from an identical
    // one, while 0.0 and -0.0 are equal.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        StructInf a, b;
        bool equal;
    } cases[] = {
        {"same fields", kA, StructInf(10.0, 2.0, 3.0, -1.0), true},
        {"angle differs", kA, StructInf(11.0, 2.0, 3.0, -1.0), false},
        {"scale differs", kA, StructInf(10.0, 2.5, 3.0, -1.0), false},
        {"elongation differs", kA, StructInf(10.0, 2.0, 3.5, -1.0), false},
        {"extra differs", kA, StructInf(10.0, 2.0, 3.0, 0.0), false},
        {"NaN field", StructInf(nan, 1, 1, 1), StructInf(nan, 1, 1, 1), false},
        {"signed zeros", StructInf(0.0), StructInf(-0.0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
    // A number compares as the record with that number in all four fields, on either side of ==.
    EXPECT_TRUE(kZero == 0);
    EXPECT_TRUE(0.0 == kZero);
    EXPECT_FALSE(kDefault == 0);
    EXPECT_TRUE(kDefault == -1);
}

// ---- Matrix<StructInf> -----------------------------------------------------

TEST(StructInfMatrix, FillsWriteTheNumberIntoAllFields) {
    // The matrix starts with varied records, so leftovers would be noticed. With 2 x 3, the ones
    // land at (0, 0) and (1, 1), and column 2 has no diagonal element at all.
    Matrix<StructInf> m = records(2, 3);
    m.setIdentity();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            SCOPED_TRACE(::testing::Message() << "(" << i << ", " << j << ")");
            expectSameFields(m.elementAt(i, j), StructInf(i == j ? 1.0 : 0.0));
        }
    m = records(2, 3);
    m.setZero();
    expectAllRecords(m, kZero);
}

TEST(StructInfMatrix, ExtremesAreTheFirstRecord) {
    const Matrix<StructInf> m = records(2, 3);
    // No later record can replace the first, because neither < nor > ever holds, although the
    // angles rise from 0 to 5.
    expectSameFields(m.minValue(), sample<StructInf>(0));
    expectSameFields(m.maxValue(), sample<StructInf>(0));
    // With no element to start from, the result is the default record with -1 in each field.
    expectSameFields(Matrix<StructInf>().minValue(), kDefault);
    expectSameFields(Matrix<StructInf>().maxValue(), kDefault);
}

TEST(StructInfMatrix, ReductionsGiveTheZeroRecord) {
    // A total that starts at zero stays there, since zero plus a record gives back the zero on the
    // left. Dividing it by the element count changes nothing either, so even the 0 x 0 mean is the
    // zero record.
    const struct { int rows, cols; } shapes[] = {{0, 0}, {1, 1}, {2, 3}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.rows << " x " << s.cols);
        const Matrix<StructInf> m = records(s.rows, s.cols);
        expectSameFields(m.sum(), kZero);
        expectSameFields(m.sumOfSquares(), kZero);
        expectSameFields(m.mean(), kZero);
        expectSameFields(m.variance(), kZero);
    }
}

TEST(StructInfMatrix, AbsIsACopy) {
    Matrix<StructInf> m = records(2, 2);
    // Negative fields must come through unchanged, because abs does not touch the signs of a
    // record.
    m.rowTable[0][1] = StructInf(-5.0, -2.0, -3.0, -1.0);
    const Matrix<StructInf> a = m.abs();
    EXPECT_EQ(a.rows, 2);
    EXPECT_EQ(a.cols, 2);
    // With a shared buffer the field comparison below would hold trivially, so the addresses are
    // compared first.
    EXPECT_NE(a.data, m.data);
    for (int k = 0; k < 4; ++k) expectSameFields(a.elementAt(k), m.elementAt(k));
}

TEST(StructInfMatrix, CorrelationsAndConvolutionsGiveZeroRecords) {
    const Matrix<StructInf> m = records(3, 4);
    const Matrix<StructInf> k = records(2, 3);
    // Each product is a record from the matrix, but adding it to a zero total leaves zero. Row -10
    // has no overlap at all and ends at the same value.
    expectSameFields(m.correlateAt(k, 1, 1), kZero);
    expectSameFields(m.correlateAt(k, -10, 0), kZero);
    expectSameFields(k.correlateAt(m, 0, 0), kZero);  // the other loop
    expectSameFields(m.correlateAtCircular(k, -1, 2), kZero);
    expectSameFields(k.correlateAtCircular(m, 1, -2), kZero);

    const struct {
        const char* name;
        Matrix<StructInf> out;
    } results[] = {
        {"convolve2D", m.convolve2D(k)},
        {"convolveRows", m.convolveRows(k)},
        {"convolveColumns", m.convolveColumns(k)},
        {"convolveSeparable", m.convolveSeparable(k)},
    };
    for (const auto& r : results) {
        SCOPED_TRACE(r.name);
        // The output takes the 3 x 4 shape of the input, not that of the 2 x 3 kernel.
        EXPECT_EQ(r.out.rows, 3);
        EXPECT_EQ(r.out.cols, 4);
        expectAllRecords(r.out, kZero);
    }
}

TEST(StructInfMatrix, SubtractMeanChangesNothing) {
    Matrix<StructInf> m = records(2, 3);
    m.subtractMean();
    // A record minus the mean is the record itself. The comparison is against a freshly built
    // matrix and uses the field-wise ==.
    EXPECT_EQ(valuesOf(m), valuesOf(records(2, 3)));
}

TEST(StructInfMatrix, IsColumnConstantComparesEveryField) {
    Matrix<StructInf> m;
    m.resize(3, 2);
    for (int i = 0; i < 3; ++i) m.rowTable[i][1] = kA;
    StructInf first;
    EXPECT_TRUE(m.isColumnConstant(first, 1));
    expectSameFields(first, kA);
    EXPECT_TRUE(m.isColumnConstant(first, 0));  // three default records
    expectSameFields(first, kDefault);

    // Pointers to members let one loop alter each of the four fields in turn.
    double StructInf::*const fields[] = {&StructInf::angle, &StructInf::scale,
                                         &StructInf::elongation, &StructInf::extra};
    for (auto field : fields) {
        // A fresh copy per pass keeps the difference to one field. It sits in the last row, so the
        // comparison must run down the whole column to find it.
        Matrix<StructInf> changed(m);
        changed.rowTable[2][1].*field += 0.5;
        EXPECT_FALSE(changed.isColumnConstant(first, 1));
        // Before the first pass, first held the default record, so finding kA here shows that it
        // is filled even when the answer is false.
        expectSameFields(first, kA);
    }
}

TEST(StructInfMatrix, IndexToRowColAsForNumbers) {
    const Matrix<StructInf> m = records(3, 3);
    int row = 0, col = 0;
    // In row-major order with 3 columns, 7 = 2 * 3 + 1.
    m.indexToRowCol(7, row, col);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(col, 1);
}
