// Recommended settings of the joint filter (filter/joint_filter.h) for a
// stack of C channels of L looks each.
//
// Measured on stacks of C dates of independent L-look speckle over the
// natural scenes and two radar-like scenes, with a field that brightens on
// half of the dates and a point target that appears on one
// (tools/stack_eval.py, tools/stack_tune.py; figures in bench/joint/): per
// C in 2, 4, 8, 16 and L in 1 and 4 the setting of the best mean PSNR whose
// changed areas lose at most 0.3 dB against filtering each date alone,
// found by a coordinate search from the single-channel row of C L looks.
// The joint similarity is the guide's (the mean intensity), whose ENL is
// the row's; the scatterer test runs on the guide at C L looks (at C 2 and
// L 1 the union of the channels' own tests at L looks measured better; at
// C 8 and L 4 no class did).
//
// For a C between the measured ones the row of the measured C below it is
// taken (above 16: 16), for an L the row of the measured L below it (below
// 1: 1); one channel takes the single-channel row (filter/presets.h), so
// that a stack of one is today's filter.
#pragma once

#include <span>

#include "filter/filter_parameters.h"
#include "filter/joint_filter.h"

struct JointPreset {
    int channels;
    double looks;
    float enl;
    float threshold;
    float h;
    float kernelRadius;
    int windowSize;
    int patchSize;
    int minRegion;
    int aggregate;
    float falseAlarm;  // 0: no scatterer class
    JointScatterers mask;
};

// The measured rows, by increasing looks, then channels.
std::span<const JointPreset> jointPresets();

struct JointSetting {
    FilterParameters parameters;
    JointOptions options;
};

// The setting for `channels` (>= 1) channels of `looks` (> 0) looks each.
JointSetting jointSettingFor(double looks, int channels);
