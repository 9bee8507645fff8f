#include "filter/joint_presets.h"

#include <gtest/gtest.h>

#include "filter/presets.h"

namespace {

// One channel is the single-channel row, its scatterer test at the row's L.
TEST(JointPresets, OneChannelTakesTheSingleChannelRow) {
    for (const double looks : {0.5, 1.0, 2.0, 4.0, 8.0, 20.0}) {
        const JointSetting s = jointSettingFor(looks, 1);
        const FilterParameters row = presetParameters(presetFor(looks), false);
        EXPECT_EQ(s.parameters.enl, row.enl) << looks;
        EXPECT_EQ(s.parameters.threshold, row.threshold) << looks;
        EXPECT_EQ(s.parameters.h, row.h) << looks;
        EXPECT_EQ(s.parameters.kernelRadius, row.kernelRadius) << looks;
        EXPECT_EQ(s.parameters.windowSize, row.windowSize) << looks;
        EXPECT_EQ(s.parameters.patchSize, row.patchSize) << looks;
        EXPECT_EQ(s.parameters.minRegion, row.minRegion) << looks;
        EXPECT_EQ(s.parameters.aggregate, row.aggregate) << looks;
        EXPECT_EQ(s.parameters.scattererLooks, row.scattererLooks) << looks;
        EXPECT_EQ(s.parameters.scattererFalseAlarm, row.scattererFalseAlarm) << looks;
    }
}

// A stack takes the measured C and L at or below its own (the smallest
// measured when it is below them all), and its scatterer test sees the
// guide's C L looks.
TEST(JointPresets, AStackTakesTheMeasuredRowBelowIt) {
    struct Case {
        double looks;
        int channels;
        double rowLooks;
        int rowChannels;
    };
    const Case cases[] = {{1.0, 2, 1.0, 2},   {1.0, 3, 1.0, 2}, {1.0, 8, 1.0, 8},
                          {1.0, 40, 1.0, 16}, {2.0, 8, 1.0, 8}, {0.5, 2, 1.0, 2},
                          {4.0, 4, 4.0, 4},   {6.0, 5, 4.0, 4}, {16.0, 16, 4.0, 16}};
    for (const Case& c : cases) {
        const JointPreset* row = nullptr;
        for (const JointPreset& p : jointPresets())
            if (p.looks == c.rowLooks && p.channels == c.rowChannels) row = &p;
        ASSERT_NE(row, nullptr) << c.rowLooks << " " << c.rowChannels;
        const JointSetting s = jointSettingFor(c.looks, c.channels);
        EXPECT_EQ(s.parameters.enl, row->enl) << c.looks << " x " << c.channels;
        EXPECT_EQ(s.parameters.threshold, row->threshold);
        EXPECT_EQ(s.parameters.h, row->h);
        EXPECT_EQ(s.parameters.kernelRadius, row->kernelRadius);
        EXPECT_EQ(s.parameters.windowSize, row->windowSize);
        EXPECT_EQ(s.parameters.patchSize, row->patchSize);
        EXPECT_EQ(s.parameters.minRegion, row->minRegion);
        EXPECT_EQ(s.parameters.aggregate, row->aggregate);
        EXPECT_EQ(s.options.scatterers, row->mask);
        EXPECT_EQ(s.options.similarity, JointSimilarity::kGuide);
        EXPECT_EQ(s.options.channelScattererLooks, static_cast<float>(c.looks));
        if (row->falseAlarm > 0.0f) {
            EXPECT_EQ(s.parameters.scattererLooks, static_cast<float>(c.looks * c.channels));
            EXPECT_EQ(s.parameters.scattererFalseAlarm, row->falseAlarm);
        } else {
            EXPECT_EQ(s.parameters.scattererLooks, 0.0f);
        }
    }
}

// Every row is a setting the stages take: odd window and patch, the patch
// inside the window, a positive ENL and a T inside (0, 1).
TEST(JointPresets, RowsAreValidSettings) {
    for (const JointPreset& p : jointPresets()) {
        EXPECT_EQ(p.windowSize % 2, 1);
        EXPECT_EQ(p.patchSize % 2, 1);
        EXPECT_LE(p.patchSize, p.windowSize);
        EXPECT_GT(p.enl, 0.0f);
        EXPECT_GT(p.threshold, 0.0f);
        EXPECT_LT(p.threshold, 1.0f);
        EXPECT_GE(p.minRegion, 1);
    }
}

}  // namespace
