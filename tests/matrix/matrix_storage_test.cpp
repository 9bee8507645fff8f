#include <gtest/gtest.h>

#include "matrix/matrix.h"

TEST(MatrixStorage, DefaultIsEmpty) {
    Matrix<double> m;
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.rowTable, nullptr);
}
