// Storage and lifetime of Matrix<T>, the same for every element type.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "matrix_test_util.h"

template <typename T>
class MatrixStorage : public ::testing::Test {};

using ElementTypes = ::testing::Types<double, int, StructInf, oval_Array<float>>;
TYPED_TEST_SUITE(MatrixStorage, ElementTypes);

template <typename T>
void expectRowTableOffsets(const Matrix<T>& m) {
    ASSERT_NE(m.rowTable, nullptr);
    for (int i = 0; i < m.rows; ++i) EXPECT_EQ(m.rowTable[i], m.data + i * m.cols) << "row " << i;
}

TYPED_TEST(MatrixStorage, DefaultIsEmptyWithNullBuffers) {
    Matrix<TypeParam> m;
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.rowTable, nullptr);
    EXPECT_EQ(m.data, nullptr);
}

TYPED_TEST(MatrixStorage, SizedConstructorAllocatesDefaultElements) {
    Matrix<TypeParam> m(3, 4);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.cols, 4);
    expectRowTableOffsets(m);
    // 0 for numbers (elements are zero-filled), the default record, an empty array.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(m.elementAt(k), TypeParam()) << "element " << k;
}

TYPED_TEST(MatrixStorage, SizedConstructorWithNonPositiveCountIsEmpty) {
    const struct { int rows, cols; } cases[] = {{0, 3}, {3, 0}, {0, 0}, {-2, 5}, {5, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols);
        Matrix<TypeParam> m(c.rows, c.cols);
        EXPECT_EQ(m.rows, 0);
        EXPECT_EQ(m.cols, 0);
        EXPECT_EQ(m.rowTable, nullptr);
        EXPECT_EQ(m.data, nullptr);
    }
}

TYPED_TEST(MatrixStorage, ResizeToSameShapeKeepsBuffersAndContents) {
    Matrix<TypeParam> m = sampleMatrix<TypeParam>(2, 3);
    TypeParam* const data = m.data;
    TypeParam** const rowTable = m.rowTable;
    m.resize(2, 3);
    EXPECT_EQ(m.data, data);
    EXPECT_EQ(m.rowTable, rowTable);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(m.elementAt(k), sample<TypeParam>(k)) << "element " << k;
}

TYPED_TEST(MatrixStorage, ResizeToAnotherShapeDropsContents) {
    Matrix<TypeParam> m = sampleMatrix<TypeParam>(3, 4);
    m.resize(1, 1);
    EXPECT_EQ(m.rows, 1);
    EXPECT_EQ(m.cols, 1);
    m.resize(3, 4);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.cols, 4);
    expectRowTableOffsets(m);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(m.elementAt(k), TypeParam()) << "element " << k;
}

TYPED_TEST(MatrixStorage, ResizeToZeroByZeroReleasesEverything) {
    Matrix<TypeParam> m = sampleMatrix<TypeParam>(2, 2);
    m.resize(0, 0);
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.rowTable, nullptr);
    EXPECT_EQ(m.data, nullptr);
}

// A shape with rows but no columns holds no elements, yet every row has its
// (empty) row, so code that fetches rowTable[i] before looping over columns works.
TYPED_TEST(MatrixStorage, RowsWithoutColumnsStillHaveRowTable) {
    Matrix<TypeParam> m;
    m.resize(3, 0);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.data, nullptr);
    expectRowTableOffsets(m);
}

TYPED_TEST(MatrixStorage, ElementAtByRowColAndByIndexNameTheSameElement) {
    const Matrix<TypeParam> m = sampleMatrix<TypeParam>(3, 5);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(m.elementAt(i, j), m.elementAt(i * 5 + j));
            EXPECT_EQ(m.elementAt(i, j), m.rowTable[i][j]);
        }
}

TYPED_TEST(MatrixStorage, AssignSameShapeReusesBuffersAndCopiesAll) {
    const Matrix<TypeParam> source = sampleMatrix<TypeParam>(2, 3);
    Matrix<TypeParam> target(2, 3);
    TypeParam* const data = target.data;
    TypeParam** const rowTable = target.rowTable;
    target.assign(source);
    EXPECT_EQ(target.data, data);
    EXPECT_EQ(target.rowTable, rowTable);
    EXPECT_EQ(valuesOf(target), valuesOf(source));
    EXPECT_NE(target.data, source.data);
}

TYPED_TEST(MatrixStorage, AssignAnotherShapeTakesShapeAndContents) {
    const Matrix<TypeParam> source = sampleMatrix<TypeParam>(4, 2);
    Matrix<TypeParam> target = sampleMatrix<TypeParam>(1, 3);
    Matrix<TypeParam>& returned = target.assign(source);
    EXPECT_EQ(&returned, &target);
    EXPECT_EQ(target.rows, 4);
    EXPECT_EQ(target.cols, 2);
    expectRowTableOffsets(target);
    EXPECT_EQ(valuesOf(target), valuesOf(source));

    target.assign(Matrix<TypeParam>());
    EXPECT_EQ(target.rows, 0);
    EXPECT_EQ(target.data, nullptr);
}

TYPED_TEST(MatrixStorage, SelfAssignChangesNothing) {
    Matrix<TypeParam> m = sampleMatrix<TypeParam>(2, 3);
    TypeParam* const data = m.data;
    const Matrix<TypeParam>& alias = m;
    m.assign(alias);
    m = alias;
    EXPECT_EQ(m.data, data);
    EXPECT_EQ(valuesOf(m), valuesOf(sampleMatrix<TypeParam>(2, 3)));
}

TYPED_TEST(MatrixStorage, CopiesOwnTheirBuffersAndMovesEmptyTheSource) {
    Matrix<TypeParam> original = sampleMatrix<TypeParam>(2, 2);
    Matrix<TypeParam> copy(original);
    EXPECT_NE(copy.data, original.data);
    EXPECT_EQ(valuesOf(copy), valuesOf(original));
    copy.data[0] = sample<TypeParam>(99);
    EXPECT_EQ(original.elementAt(0), sample<TypeParam>(0));

    TypeParam* const data = original.data;
    Matrix<TypeParam> moved(std::move(original));
    EXPECT_EQ(moved.data, data);
    EXPECT_EQ(original.rows, 0);
    EXPECT_EQ(original.data, nullptr);
    EXPECT_EQ(original.rowTable, nullptr);

    copy = std::move(moved);
    EXPECT_EQ(copy.data, data);
    EXPECT_EQ(moved.data, nullptr);
}

TYPED_TEST(MatrixStorage, TransposeSwapsRowsAndColumns) {
    const Matrix<TypeParam> m = sampleMatrix<TypeParam>(2, 3);
    const Matrix<TypeParam> t = m.transpose();
    ASSERT_EQ(t.rows, 3);
    ASSERT_EQ(t.cols, 2);
    expectRowTableOffsets(t);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_EQ(t.elementAt(i, j), m.elementAt(j, i));
    EXPECT_EQ(valuesOf(m), valuesOf(sampleMatrix<TypeParam>(2, 3))) << "source changed";
}

TYPED_TEST(MatrixStorage, TransposeOfSingleRowKeepsElementSequence) {
    const Matrix<TypeParam> row = sampleMatrix<TypeParam>(1, 5);
    const Matrix<TypeParam> column = row.transpose();
    EXPECT_EQ(column.rows, 5);
    EXPECT_EQ(column.cols, 1);
    EXPECT_EQ(valuesOf(column), valuesOf(row));
}

TYPED_TEST(MatrixStorage, TransposeTwiceGivesBackTheMatrix) {
    const Matrix<TypeParam> m = sampleMatrix<TypeParam>(3, 4);
    const Matrix<TypeParam> back = m.transpose().transpose();
    EXPECT_EQ(back.rows, 3);
    EXPECT_EQ(back.cols, 4);
    EXPECT_EQ(valuesOf(back), valuesOf(m));
}

TYPED_TEST(MatrixStorage, TransposeOfEmptyIsEmpty) {
    const Matrix<TypeParam> empty;
    const Matrix<TypeParam> t = empty.transpose();
    EXPECT_EQ(t.rows, 0);
    EXPECT_EQ(t.cols, 0);
    EXPECT_EQ(t.data, nullptr);
}

// ---- Allocation failure ----------------------------------------------------

namespace {

const char kAllocationMessage[] = "\n Memory allocation Error ! ";

// Caps the address space of this (death-test child) process a few megabytes
// above what it uses now, so that the next large allocation fails for real.
void capAddressSpace(long headroomBytes) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         static_cast<rlim_t>(headroomBytes);
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceCapWorks = false;  // the sanitizer reserves huge shadow regions
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceCapWorks = false;
#else
constexpr bool kAddressSpaceCapWorks = true;
#endif
#else
constexpr bool kAddressSpaceCapWorks = true;
#endif

}  // namespace

// Element counts of 2^31 or more cannot be held (rows*cols is a 32-bit int),
// and negative dimensions are no shape at all: each path that allocates
// throws std::bad_alloc and leaves the matrix empty, so that the run unwinds
// (removing its temporary files) before the driver reports the failure.
TEST(MatrixAllocation, ImpossibleShapesThrow) {
    EXPECT_THROW(Matrix<double>(46341, 46341), std::bad_alloc);
    Matrix<int> m(2, 3);
    EXPECT_THROW(m.resize(65536, 32768), std::bad_alloc);
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.data, nullptr);
    Matrix<StructInf> records;
    EXPECT_THROW(records.resize(-1, 3), std::bad_alloc);
    EXPECT_EQ(records.size(), 0);
}

TEST(MatrixAllocationDeathTest, OutOfMemoryThrows) {
    if (!kAddressSpaceCapWorks) GTEST_SKIP() << "address-space cap unusable with AddressSanitizer";
    // 2000 x 2000 doubles take 32 MB; each child caps its address space 8 MB
    // above its use after building the source, and exits with 3 when the
    // allocation threw (and the target was left empty).
    auto threw = [](auto body) {
        try {
            body();
        } catch (const std::bad_alloc&) {
            std::exit(3);
        }
        std::exit(0);
    };
    EXPECT_EXIT(threw([] {
                    Matrix<double> source(2000, 2000);
                    capAddressSpace(8 << 20);
                    Matrix<double> t = source.transpose();
                }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(threw([] {
                    Matrix<double> source(2000, 2000);
                    capAddressSpace(8 << 20);
                    Matrix<double> target;
                    try {
                        target.assign(source);
                    } catch (const std::bad_alloc&) {
                        if (target.size() == 0 && target.data == nullptr) throw;
                    }
                }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(threw([] {
                    capAddressSpace(8 << 20);
                    Matrix<double> m;
                    m.resize(2000, 2000);
                }),
                ::testing::ExitedWithCode(3), "");
    // The element buffer (40 MB) fits, but the two small buffers each of the
    // million arrays allocates do not: the failure inside an element's
    // construction is reported the same way.
    EXPECT_EXIT(threw([] {
                    capAddressSpace(48 << 20);
                    Matrix<oval_Array<float>> kernels;
                    kernels.resize(1000, 1000);
                }),
                ::testing::ExitedWithCode(3), "");
}

// The driver reports a failure with the historical line.
TEST(MatrixAllocation, TheReportIsTheHistoricalLine) {
    testing::internal::CaptureStderr();
    printAllocationFailure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kAllocationMessage));
}
