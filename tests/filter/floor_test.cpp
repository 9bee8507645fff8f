#include "filter/floor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "filter/test_engine.h"

using despeckle_test::setImage;
using despeckle_test::values;

struct FloorCase {
    std::string name;
    std::vector<std::vector<double>> image;
    std::vector<double> expected;  // row-major
};

TEST(RaiseFloor, LiftsEverythingBelowTheSmallestPositiveElement) {
    const std::vector<FloorCase> cases = {
        {"zeros and positives", {{0, 4, 0}, {7, 2.5, 0}}, {2.5, 4, 2.5, 7, 2.5, 2.5}},
        {"all zeros", {{0, 0}, {0, 0}}, {0, 0, 0, 0}},
        {"no positive element", {{0, -1}, {-3.5, 0}}, {0, 0, 0, 0}},
        {"repeated smallest value", {{3, 0, 2}, {5, 2, -1}}, {3, 2, 2, 5, 2, 2}},
        // The tiny value stands first in scan order; it is the floor, and the
        // larger positive values after it stay as they are.
        {"tiny positive value early", {{1e-9, 0, 5}, {3, 0.5, -2}}, {1e-9, 1e-9, 5, 3, 0.5, 1e-9}},
        {"tiny positive value late", {{5, 0, 3}, {0.5, 1e-9, 0}}, {5, 1e-9, 3, 0.5, 1e-9, 1e-9}},
        {"single pixel", {{0}}, {0}},
    };
    for (const FloorCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        StageRun engine;
        setImage(engine, tc.image);
        engine.raiseFloor();
        EXPECT_EQ(values(engine.image), tc.expected);
    }
}

TEST(RaiseFloor, NotANumberTakesNoPart) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    StageRun engine;
    setImage(engine, {{nan, 0.0, 4.0}, {-1.0, nan, 6.0}});
    engine.raiseFloor();
    const std::vector<double> got = values(engine.image);
    EXPECT_TRUE(std::isnan(got[0]));
    EXPECT_TRUE(std::isnan(got[4]));
    EXPECT_EQ(got[1], 4.0);
    EXPECT_EQ(got[2], 4.0);
    EXPECT_EQ(got[3], 4.0);
    EXPECT_EQ(got[5], 6.0);
}

// Blocks of rows scanned in any order and merged give the floor of the whole
// image, as the engine's threads find it.
TEST(RaiseFloor, BlocksMergedInAnyOrderGiveTheSameFloor) {
    StageRun engine;
    setImage(engine, {{0, 9, 4}, {7, 0.25, 0}, {3, 0, 0.5}, {-2, 8, 6}});
    const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (const auto& order : orders) {
        FloorScan merged;
        for (int b : order) {
            FloorScan block;
            scanFloorRows(engine.image, b, b + 1, &block);
            merged.merge(block);
        }
        EXPECT_EQ(merged.floor(), 0.25);
    }
    FloorScan none;
    EXPECT_EQ(none.floor(), 0.0);
}
