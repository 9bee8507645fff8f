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

    // The scatterer class takes the row's L; its rate and the aggregation
    // are the row's.
    PresetPasses radar{5};
    radar.falseAlarm = 1e-8f;
    radar.aggregate = 1;
    const LooksPreset structured = {4.0, "2 0.5 0.5 1 13 9", "2 0.5 0.5 1 9 3", radar,
                                    PresetPasses{5}};
    const FilterParameters withClass = presetParameters(structured, false);
    EXPECT_EQ(withClass.scattererLooks, 4.0f);
    EXPECT_EQ(withClass.scattererFalseAlarm, 1e-8f);
    EXPECT_EQ(withClass.aggregate, 1);
    const FilterParameters withoutClass = presetParameters(structured, true);
    EXPECT_FALSE(withoutClass.scatterers());
    EXPECT_EQ(withoutClass.aggregate, 0);

    const LooksPreset plain = {1.0, "1 0.35 0.875 1.25 9 7", "0.25 0.375 0.5 1.25 7 3"};
    for (bool fast : {false, true}) {
        const FilterParameters p = presetParameters(plain, fast);
        EXPECT_EQ(p.minRegion, 1);
        EXPECT_EQ(p.passes, 1);
        EXPECT_FALSE(p.scatterers());
        EXPECT_EQ(p.aggregate, 0);
        EXPECT_EQ(p.secondThreshold, FilterParameters{}.secondThreshold);
        EXPECT_EQ(p.secondEnl, FilterParameters{}.secondEnl);
    }
}

// The correlation rule shifts each row by the change measured near its own
// looks: for every row and correlation the shifted setting keeps a patch of
// at least 3 x 3 (the four-look shift's patch - 2 once took the 3 x 3
// patches of the rows of 12 and 16 looks down to single pixels), grows the
// window, and stays a setting the filter accepts.
TEST(Presets, CorrelatedRowsKeepAPatchAndGrowTheirWindow) {
    for (const LooksPreset& row : looksPresets()) {
        for (const bool faster : {false, true}) {
            const FilterParameters white = presetParameters(row, faster);
            for (const double rho : {0.1, 0.25, 0.4, 0.55, 0.9}) {
                SCOPED_TRACE("row of " + std::to_string(row.looks) + " looks, rho " +
                             std::to_string(rho) + (faster ? ", faster" : ""));
                const FilterParameters f =
                    correlatedParameters(white, correlatedShiftsFor(row.looks), rho, faster);
                EXPECT_GE(f.patchSize, 3);
                EXPECT_EQ(f.patchSize % 2, 1);
                EXPECT_EQ(f.windowSize % 2, 1);
                EXPECT_GE(f.windowSize, white.windowSize);
                if (!faster && rho >= 0.25) {
                    EXPECT_GT(f.windowSize, white.windowSize);
                }
                EXPECT_GE(f.kernelRadius, 1.0f / 12.0f);
                EXPECT_GT(f.enl, 0.0f);
                EXPECT_GT(f.h, 0.0f);
            }
        }
    }
}

// Which measured shifts serve which rows: the nearest measured looks.
TEST(Presets, ShiftsComeFromTheNearestMeasuredLooks) {
    const auto measuredAt = [](double looks) { return correlatedShiftsFor(looks).data(); };
    EXPECT_EQ(measuredAt(1.0), measuredAt(2.0));
    EXPECT_EQ(measuredAt(3.0), measuredAt(4.0));
    EXPECT_EQ(measuredAt(4.0), measuredAt(6.0));
    EXPECT_EQ(measuredAt(8.0), measuredAt(16.0));
    EXPECT_NE(measuredAt(2.0), measuredAt(3.0));
    EXPECT_NE(measuredAt(6.0), measuredAt(8.0));
}
