#include "filter/presets.h"

#include <gtest/gtest.h>

// A row's setting carries its completion and second pass into the
// parameters, separately for the setting and its faster one; a row that says
// nothing about them is the classic filter.
TEST(Presets, ParametersCarryTheRowsPasses) {
    const LooksPreset row = {8.0, "4 0.45 0.5 0.75 25 3", "3.5 0.45 0.5 0.5 11 3",
                             PresetPasses{3, 2, 0.7f, 12.0f}, PresetPasses{5, 1, 0.6f, 16.0f}};
    const FilterParameters setting = presetParameters(row, false);
    EXPECT_EQ(setting.windowSize, 25);
    EXPECT_EQ(setting.minRegion, 3);
    EXPECT_EQ(setting.passes, 2);
    EXPECT_EQ(setting.secondThreshold, 0.7f);
    EXPECT_EQ(setting.secondEnl, 12.0f);
    const FilterParameters faster = presetParameters(row, true);
    EXPECT_EQ(faster.windowSize, 11);
    EXPECT_EQ(faster.minRegion, 5);
    EXPECT_EQ(faster.passes, 1);

    const LooksPreset plain = {1.0, "1 0.35 0.875 1.25 9 7", "0.25 0.375 0.5 1.25 7 3"};
    for (bool fast : {false, true}) {
        const FilterParameters p = presetParameters(plain, fast);
        EXPECT_EQ(p.minRegion, 1);
        EXPECT_EQ(p.passes, 1);
        EXPECT_EQ(p.secondThreshold, FilterParameters{}.secondThreshold);
        EXPECT_EQ(p.secondEnl, FilterParameters{}.secondEnl);
    }
}
