/*
 * Checks padMirror, which surrounds an image with reflected pixels without repeating the border
 * pixel itself. Small images are compared with results written by hand, and a table of shapes and
 * margins with reflectRepeatedly, which states the rule one index at a time. Each test first loads
 * the engine's image with setImage, then pads into a separate matrix.
 */
#include "filter/mirror_padding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/test_engine.h"

using despeckle_test::setImage;
using despeckle_test::values;

namespace {

// The reflection written as the mirror rule applied until the index lands in
// the image: -i below 0, 2n - 2 - i from n on.
int reflectRepeatedly(int i, int n) {
    // With n = 1 the loop would never end: 1 becomes -1, then 1 again.
    if (n == 1) return 0;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
    return i;
}

}  // namespace

TEST(PadMirror, ThreeByThreeWithMarginOne) {
    StageRun engine;
    setImage(engine, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    Matrix<double> out;
    engine.padMirror(out, 1);
    ASSERT_EQ(out.rows, 5);
    ASSERT_EQ(out.cols, 5);
    // Row by row; the corner 5 is the centre pixel, since index -1 reflects to 1 on both axes.
    const std::vector<double> expected = {5, 4, 5, 6, 5, 2, 1, 2, 3, 2, 5, 4, 5,
                                          6, 5, 8, 7, 8, 9, 8, 5, 4, 5, 6, 5};
    EXPECT_EQ(values(out), expected);
}

TEST(PadMirror, MarginZeroIsACopy) {
    StageRun engine;
    setImage(engine, 4, 3, [](int r, int c) { return 10.0 * r + c; });
    Matrix<double> out;
    engine.padMirror(out, 0);
    ASSERT_EQ(out.rows, 4);
    ASSERT_EQ(out.cols, 3);
    EXPECT_EQ(values(out), values(engine.image));
}

struct PadCase {
    std::string name;
    int rows;
    int cols;
    int margin;
};

// Margins beyond the image, and images of one row or one column, reflect again
// and again; every padded element is the image element the repeated mirror
// rule points at.
TEST(PadMirror, AnyMarginReflectsRepeatedly) {
    const std::vector<PadCase> cases = {
        {"margin equal to the size", 3, 3, 3},
        {"margin far beyond", 3, 4, 11},
        {"two by two", 2, 2, 5},
        {"one by one", 1, 1, 6},
        {"one row", 1, 5, 7},
        {"one column", 4, 1, 3},
        {"allowed margin", 7, 5, 4},
    };
    for (const PadCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        StageRun engine;
        // Columns stay below 100, so each value names its source pixel.
        setImage(engine, tc.rows, tc.cols, [](int r, int c) { return 100.0 * r + c; });
        Matrix<double> out;
        engine.padMirror(out, tc.margin);
        // Stops here on a wrong size, before the loops index rowTable with it.
        ASSERT_EQ(out.rows, tc.rows + 2 * tc.margin);
        ASSERT_EQ(out.cols, tc.cols + 2 * tc.margin);
        for (int j = 0; j < out.rows; ++j) {
            for (int k = 0; k < out.cols; ++k) {
                const int r = reflectRepeatedly(j - tc.margin, tc.rows);
                const int c = reflectRepeatedly(k - tc.margin, tc.cols);
                ASSERT_EQ(out.rowTable[j][k], 100.0 * r + c) << "at " << j << ", " << k;
            }
        }
    }
}

TEST(PadMirror, OneByOneFillsWithItsPixel) {
    StageRun engine;
    setImage(engine, {{7.5}});
    Matrix<double> out;
    engine.padMirror(out, 2);
    // 25 is (1 + 2 * 2) squared.
    EXPECT_EQ(values(out), std::vector<double>(25, 7.5));
}

TEST(PadMirror, OneRowRepeatsItsMirroredRow) {
    StageRun engine;
    setImage(engine, {{1, 2, 3}});
    Matrix<double> out;
    engine.padMirror(out, 3);
    // The first element is column -3, which reflects to 3 and then to 1, the value 2.
    const std::vector<double> row = {2, 3, 2, 1, 2, 3, 2, 1, 2};
    ASSERT_EQ(out.rows, 7);
    for (int j = 0; j < out.rows; ++j)
        EXPECT_EQ(std::vector<double>(out.rowTable[j], out.rowTable[j] + out.cols), row);
}
