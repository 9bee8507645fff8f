// oval_Array: slot growth, copies, the element-wise operators, and the matrix
// operations on Matrix<oval_Array<float>>.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "matrix/pixel_pos.h"
#include "matrix_test_util.h"

namespace {

using Items = std::vector<float>;

// Pins down how oval_Array stores and combines items, and how Matrix operations behave when an
// element is itself an array. The first group of tests drives append, clear, assignment and the
// operators on small arrays, and reads results back as plain vectors through itemsOf, so capacity
// stays out of those comparisons. The slot flags are checked separately, as a prefix that must
// match the count. The second group builds matrices through kernelsOf, and its expected values
// follow from the length rules of the operator table: a sum takes the longer length, a difference
// or product the shorter.
oval_Array<float> filled(int n) {
    oval_Array<float> a;
    for (int i = 0; i < n; ++i) a.append(static_cast<float>(i));
    return a;
}

// Occupied slots must form an unbroken run from slot 0. Walking up to capacity rather than count
// also catches a stale flag left behind by clear or by assigning a shorter array.
template <typename T>
void expectFlagsArePrefix(const oval_Array<T>& a) {
    for (int i = 0; i < a.capacity; ++i)
        EXPECT_EQ(a.occupied[i], i < a.count ? 1 : 0) << "slot " << i;
}

}  // namespace

TEST(OvalArray, NewArrayIsEmptyWithFiveSlots) {
    const oval_Array<float> a;
    EXPECT_EQ(a.step, 2);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 5);
    EXPECT_EQ(a.lastIndex, -1);
    expectFlagsArePrefix(a);
}

TEST(OvalArray, AppendGrowsByTwoSlotsOnlyWhenFull) {
    const struct {
        int append;  // 1-based number of the append
        int index, capacity;
    } cases[] = {{1, 0, 5}, {5, 4, 5}, {6, 5, 7},   {7, 6, 7},
                 {8, 7, 9}, {9, 8, 9}, {10, 9, 11}, {12, 11, 13}};
    oval_Array<float> a;
    int done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "append #" << c.append);
        // The inner loop appends until c.append items are stored, with done carried over from case
        // to case, so index ends as the return value of the last append. Between cases 10 and 12
        // it appends twice: the 11th item fills the last of 11 slots, and the 12th forces the
        // growth to 13.
        int index = -1;
        while (done < c.append) index = a.append(static_cast<float>(10 * done++));
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(a.capacity, c.capacity);
        EXPECT_EQ(a.count, c.append);
        EXPECT_EQ(a.lastIndex, c.append - 1);
        expectFlagsArePrefix(a);
        // Growth has to carry the old items over, so the earlier values are read back too, not
        // only the newest.
        for (int i = 0; i < a.count; ++i) EXPECT_EQ(a[i], 10.0f * i) << "item " << i;
    }
}

TEST(OvalArray, ClearFreesTheSlotsAndKeepsTheCapacity) {
    oval_Array<float> a = filled(8);
    a.clear();
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.lastIndex, -1);
    EXPECT_EQ(a.capacity, 9);
    expectFlagsArePrefix(a);
    // After a clear the next item lands in slot 0 again and needs no growth, because the 9 slots
    // reached by eight appends are still there.
    EXPECT_EQ(a.append(4.0f), 0);
    EXPECT_EQ(a.capacity, 9);
}

TEST(OvalArray, AssignmentCopiesTheItemsAndNeverShrinks) {
    oval_Array<float> target = filled(10);
    ASSERT_EQ(target.capacity, 11);
    const oval_Array<float> three = makeArray({7, 8, 9});
    // Ten items give way to three: count and lastIndex must drop, and the flags of slots 3 to 9
    // must return to 0, while the 11 slots stay.
    target = three;
    EXPECT_EQ(itemsOf(target), (Items{7, 8, 9}));
    EXPECT_EQ(target.count, 3);
    EXPECT_EQ(target.lastIndex, 2);
    EXPECT_EQ(target.capacity, 11);
    expectFlagsArePrefix(target);

    // The other direction: an array with 5 slots receives 8 items and has to grow before it can
    // hold them.
    oval_Array<float> grown;
    grown = filled(8);
    EXPECT_EQ(grown.capacity, 9);
    EXPECT_EQ(itemsOf(grown), itemsOf(filled(8)));

    // Assigning an array to itself must keep its items; emptying the target before reading the
    // source would lose them.
    oval_Array<float>& alias = grown;
    grown = alias;
    EXPECT_EQ(itemsOf(grown), itemsOf(filled(8)));
}

TEST(OvalArray, CopyConstructionOwnsItsBuffers) {
    const oval_Array<float> original = filled(6);
    oval_Array<float> copy(original);
    EXPECT_EQ(copy.step, original.step);
    EXPECT_EQ(copy.count, original.count);
    EXPECT_EQ(copy.capacity, original.capacity);
    EXPECT_EQ(copy.lastIndex, original.lastIndex);
    EXPECT_NE(copy.items, original.items);
    EXPECT_NE(copy.occupied, original.occupied);
    expectFlagsArePrefix(copy);
    copy[0] = 99.0f;
    // With 6 items in 7 slots this append needs no growth, so it writes into the copy's existing
    // buffer.
    copy.append(1.0f);
    EXPECT_EQ(itemsOf(original), itemsOf(filled(6)));
}

TEST(OvalArray, PixelPositionSlotsStartAtMinusOne) {
    oval_Array<PixelPos> region;
    // Reads items directly up to capacity, past count, because the unused slots are what is being
    // checked.
    for (int i = 0; i < region.capacity; ++i) {
        EXPECT_EQ(region.items[i].col, -1);
        EXPECT_EQ(region.items[i].row, -1);
    }
    // The sixth append exceeds the 5 initial slots and adds two, which leaves slot 6 unused for
    // the check below.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(region.append(PixelPos(i, 2 * i)), i);
    EXPECT_EQ(region.capacity, 7);
    EXPECT_EQ(region.items[5].col, 5);
    EXPECT_EQ(region.items[5].row, 10);
    EXPECT_EQ(region.items[6].col, -1) << "a slot added by growth is default-constructed";
    region.clear();
    EXPECT_EQ(region.count, 0);
    EXPECT_EQ(region.append(PixelPos(3, 4)), 0);
}

TEST(OvalArray, BinaryOperatorsAndResultLengths) {
    const oval_Array<float> three = makeArray({1, 2, 3});
    const oval_Array<float> five = makeArray({10, 20, 30, 40, 50});
    const oval_Array<float> empty;
    // The results are computed while the table is built, so the checks after the loop can tell
    // whether an operator changed its operands. In 3 + 5 the items 40 and 50 have no partner and
    // are taken over as they are; in 3 - 5 they are dropped.
    const struct {
        const char* name;
        oval_Array<float> result;
        Items expected;
    } cases[] = {
        {"3 + 5", three + five, {11, 22, 33, 40, 50}},
        {"5 + 3", five + three, {11, 22, 33, 40, 50}},
        {"3 + empty", three + empty, {1, 2, 3}},
        {"empty + 5", empty + five, {10, 20, 30, 40, 50}},
        {"3 - 5", three - five, {-9, -18, -27}},
        {"5 - 3", five - three, {9, 18, 27}},
        {"3 - empty", three - empty, {}},
        {"empty - 3", empty - three, {}},
        {"3 * 5", three * five, {10, 40, 90}},
        {"5 * 3", five * three, {10, 40, 90}},
        {"empty * 5", empty * five, {}},
        {"3 / 2", three / 2.0, {0.5f, 1.0f, 1.5f}},
        {"empty / 2", empty / 2.0, {}},
        // The quotient is taken in double precision, then stored as float.
        {"1 / 3", makeArray({1}) / 3.0, {static_cast<float>(1.0 / 3.0)}},
        // Sums are single precision: 2^24 + 1 is not a float.
        {"2^24 + 1", makeArray({16777216.0f}) + makeArray({1.0f}), {16777216.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(itemsOf(c.result), c.expected);
        EXPECT_EQ(c.result.lastIndex, c.result.count - 1);
        expectFlagsArePrefix(c.result);
    }
    EXPECT_EQ(itemsOf(three), (Items{1, 2, 3})) << "operands are left alone";
    EXPECT_EQ(itemsOf(five), (Items{10, 20, 30, 40, 50}));
}

TEST(OvalArray, CompoundAddChangesOnlyTheCommonItems) {
    oval_Array<float> shortLeft = makeArray({1, 2, 3});
    // Unlike +, which takes the longer length, += keeps the length of its left side, so 40 and 50
    // are ignored here.
    shortLeft += makeArray({10, 20, 30, 40, 50});
    EXPECT_EQ(itemsOf(shortLeft), (Items{11, 22, 33}));
    EXPECT_EQ(shortLeft.count, 3);

    oval_Array<float> longLeft = makeArray({10, 20, 30, 40, 50});
    longLeft += makeArray({1, 2, 3});
    EXPECT_EQ(itemsOf(longLeft), (Items{11, 22, 33, 40, 50}));

    // An empty left side stays empty, so a running total that starts from an empty array has to be
    // formed with + rather than +=.
    oval_Array<float> empty;
    empty += makeArray({1, 2});
    EXPECT_EQ(empty.count, 0);
}

TEST(OvalArray, EqualityIgnoresCapacityAndThereIsNoOrder) {
    oval_Array<float> roomy = filled(9);
    roomy = makeArray({1, 2});
    const oval_Array<float> tight = makeArray({1, 2});
    // The equality checks below would prove nothing about capacity if both arrays had the same
    // number of slots: roomy keeps 9, tight has 5.
    ASSERT_NE(roomy.capacity, tight.capacity);
    EXPECT_TRUE(roomy == tight);
    EXPECT_TRUE(tight == roomy);
    EXPECT_FALSE(tight == makeArray({1, 2, 3}));
    EXPECT_FALSE(makeArray({1, 2, 3}) == tight);
    EXPECT_FALSE(tight == makeArray({1, 5}));
    EXPECT_TRUE(oval_Array<float>() == oval_Array<float>());
    // Items compare as floats do, so an array holding a NaN is not even equal to one with the same
    // content.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(makeArray({nan}) == makeArray({nan}));

    for (const auto& other : {makeArray({1, 2, 3}), makeArray({0}), makeArray({1, 2})}) {
        EXPECT_FALSE(tight < other);
        EXPECT_FALSE(tight > other);
        EXPECT_FALSE(other < tight);
        EXPECT_FALSE(other > tight);
    }
}

// ---- Matrix<oval_Array<float>> ---------------------------------------------

namespace {

using Kernels = Matrix<oval_Array<float>>;

// Elements are listed row by row, and there must be rows * cols of them: makeMatrix reports a
// mismatch as a test failure and then copies only as many as both sides have.
Kernels kernelsOf(int rows, int cols, std::initializer_list<std::initializer_list<float>> items) {
    std::vector<oval_Array<float>> arrays;
    for (const auto& list : items) arrays.push_back(makeArray(list));
    return makeMatrix<oval_Array<float>>(rows, cols, arrays);
}

std::vector<Items> itemsOf(const Kernels& m) {
    std::vector<Items> out;
    for (int k = 0; k < m.size(); ++k) out.push_back(itemsOf(m.data[k]));
    return out;
}

}  // namespace

TEST(OvalMatrix, ReductionsOfTwoKernels) {
    const Kernels m = kernelsOf(1, 2, {{1, 2}, {10, 20, 30}});
    // The third item exists in one kernel only and is carried through: 1 + 10, 2 + 20, 30. The
    // squares give 1 + 100, 4 + 400, 900. The mean divides by the two elements even where only one
    // contributes, so 30 becomes 15.
    EXPECT_EQ(itemsOf(m.sum()), (Items{11, 22, 30}));
    EXPECT_EQ(itemsOf(m.sumOfSquares()), (Items{101, 404, 900}));
    EXPECT_EQ(itemsOf(m.mean()), (Items{5.5f, 11, 15}));
    EXPECT_EQ(itemsOf(m.variance()), Items{});
    // Since < and > are false for any two arrays, no later element can displace the first one, and
    // both extremes are {1, 2}.
    EXPECT_EQ(itemsOf(m.minValue()), (Items{1, 2}));
    EXPECT_EQ(itemsOf(m.maxValue()), (Items{1, 2}));
}

TEST(OvalMatrix, ReductionsOfAnEmptyMatrixAreEmptyArrays) {
    const Kernels empty;
    EXPECT_EQ(empty.sum().count, 0);
    EXPECT_EQ(empty.sumOfSquares().count, 0);
    EXPECT_EQ(empty.mean().count, 0);
    EXPECT_EQ(empty.variance().count, 0);
    EXPECT_EQ(empty.minValue().count, 0);
    EXPECT_EQ(empty.maxValue().count, 0);
}

TEST(OvalMatrix, FillsAndAbsLeaveTheItemsAlone) {
    Kernels m = kernelsOf(2, 2, {{-1, 2}, {3}, {}, {4, -5, 6}});
    // Taken as plain vectors, so the fills cannot alter it. Neither 0 nor 1 becomes an item, and
    // abs keeps the signs of -1 and -5.
    const auto before = itemsOf(m);
    m.setZero();
    EXPECT_EQ(itemsOf(m), before);
    m.setIdentity();
    EXPECT_EQ(itemsOf(m), before);
    const Kernels a = m.abs();
    EXPECT_EQ(a.rows, 2);
    EXPECT_EQ(a.cols, 2);
    EXPECT_EQ(itemsOf(a), before);
}

TEST(OvalMatrix, SubtractMeanShortensToTheMean) {
    Kernels m = kernelsOf(1, 2, {{1, 2}, {10, 20, 30}});
    m.subtractMean();  // mean 5.5, 11, 15
    // The first element has no third item, so the mean's 15 is dropped there: 1 - 5.5 and 2 - 11.
    // The second gives 10 - 5.5, 20 - 11 and 30 - 15.
    EXPECT_EQ(itemsOf(m), (std::vector<Items>{{-4.5f, -9}, {4.5f, 9, 15}}));

    // A lone element is left as it is; subtracting its own mean would have given {0, 0}.
    Kernels single = kernelsOf(1, 1, {{1, 2}});
    single.subtractMean();
    EXPECT_EQ(itemsOf(single), (std::vector<Items>{{1, 2}}));
    Kernels allEmpty = kernelsOf(1, 2, {{}, {}});
    allEmpty.subtractMean();
    EXPECT_EQ(itemsOf(allEmpty), (std::vector<Items>{{}, {}}));
}

TEST(OvalMatrix, CorrelationsMultiplyAndSumArrays) {
    const Kernels m = kernelsOf(1, 2, {{1, 2}, {3}});
    const Kernels k = kernelsOf(1, 2, {{10, 10, 10}, {2, 2}});
    // {1, 2} * {10, 10, 10} = {10, 20}; {3} * {2, 2} = {6}; summed, the tail stays.
    EXPECT_EQ(itemsOf(m.correlateAt(k, 0, 0)), (Items{16, 20}));
    EXPECT_EQ(itemsOf(m.correlateAt(k, 0, 1)), (Items{30}));  // {3} x {10, 10, 10}
    // Column 5 lies beyond the matrix, so no product is formed and the result is an empty array.
    EXPECT_EQ(itemsOf(m.correlateAt(k, 0, 5)), Items{});
    const Kernels unit = kernelsOf(1, 1, {{2}});
    // Column -1 wraps round to column 1, giving {3} * {2}. In the next check row 3 wraps to 0 and
    // column 2 to 0, and {1, 2} * {2} keeps only the first item.
    EXPECT_EQ(itemsOf(m.correlateAtCircular(unit, 0, -1)), (Items{6}));
    EXPECT_EQ(itemsOf(m.correlateAtCircular(unit, 3, 2)), (Items{2}));
}

TEST(OvalMatrix, ConvolutionsStartFromEmptyArrays) {
    const Kernels m = kernelsOf(1, 2, {{1, 2}, {3}});
    // The tap holds a single item, so each product is cut to one item: {1, 2} * {2} is {2}.
    const Kernels unit = kernelsOf(1, 1, {{2}});
    const struct {
        const char* name;
        Kernels out;
        std::vector<Items> expected;
    } results[] = {
        {"convolve2D", m.convolve2D(unit), {{2}, {6}}},
        {"convolveRows", m.convolveRows(unit), {{2}, {6}}},
        {"convolveColumns", m.convolveColumns(unit), {{2}, {6}}},
        // The single tap is applied along the rows and again along the columns.
        {"convolveSeparable", m.convolveSeparable(unit), {{4}, {12}}},
    };
    for (const auto& r : results) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.out.rows, 1);
        EXPECT_EQ(r.out.cols, 2);
        EXPECT_EQ(itemsOf(r.out), r.expected);
    }
    // Two taps: output (0, 1) = m[0][1] * k[0] + m[0][0] * k[1], output (0, 0) = m[0][0] * k[0].
    const Kernels taps = kernelsOf(1, 2, {{1, 1}, {10, 10, 10}});
    // For (0, 1), {3} * {1, 1} is {3} and {1, 2} * {10, 10, 10} is {10, 20}; their sum is {13,
    // 20}.
    EXPECT_EQ(itemsOf(m.convolve2D(taps)), (std::vector<Items>{{1, 2}, {13, 20}}));
}

TEST(OvalMatrix, IsColumnConstantUsesArrayEquality) {
    Kernels m = kernelsOf(3, 1, {{1, 2}, {1, 2}, {1, 2}});
    m.rowTable[1][0] = filled(9);          // grow this element's capacity ...
    m.rowTable[1][0] = makeArray({1, 2});  // ... then give it the same items
    ASSERT_EQ(m.rowTable[1][0].capacity, 9);
    // Starts with six unrelated items, so the check after the call shows that they are replaced by
    // the column's first element, not merged with it.
    oval_Array<float> first = makeArray({7, 7, 7, 7, 7, 7});
    EXPECT_TRUE(m.isColumnConstant(first, 0));
    EXPECT_EQ(itemsOf(first), (Items{1, 2}));

    m.rowTable[2][0].append(3.0f);
    EXPECT_FALSE(m.isColumnConstant(first, 0));
}

TEST(OvalMatrix, ElementCopiesAreIndependent) {
    Kernels m = kernelsOf(1, 2, {{1, 2}, {3, 4, 5}});
    {
        // The copy is changed and then destroyed at the end of the block, before m is read again,
        // so a buffer shared with m would show up there.
        oval_Array<float> copy = m.elementAt(0, 1);
        copy[0] = 99.0f;
        copy.append(6.0f);
        EXPECT_NE(copy.items, m.rowTable[0][1].items);
    }
    { const oval_Array<float> copy = m.elementAt(0); }
    EXPECT_EQ(itemsOf(m), (std::vector<Items>{{1, 2}, {3, 4, 5}}));

    // Seven items fill exactly 7 slots. After the assignment two are in use and the append makes
    // three, so the capacity stays at 7.
    Kernels target = kernelsOf(1, 2, {{9, 9, 9, 9, 9, 9, 9}, {}});
    target.assign(m);
    EXPECT_EQ(itemsOf(target), itemsOf(m));
    target.rowTable[0][0].append(1.0f);
    EXPECT_EQ(itemsOf(m), (std::vector<Items>{{1, 2}, {3, 4, 5}}));
    EXPECT_EQ(target.rowTable[0][0].capacity, 7) << "element assignment never shrinks";
}
