// Recommended parameters for an image of L looks.
//
// Measured on simulated amplitude speckle over ten natural photographs
// (tools/natural_scenes.py, tools/sweep_natural.py; figures in
// bench/sweep/natural/summary.md) at L = 1, 2, 3, 4, 6, 8, 12 and 16: per L
// the setting with the best mean PSNR, and a faster one. For an L between
// the measured rows the nearest measured row below it is taken (the
// settings of fewer looks smooth a little more, which errs on the side of
// removing speckle); an L below 1 takes the row of 1, one above 16 the row
// of 16.
#pragma once

#include <span>
#include <string_view>

#include "filter/filter_parameters.h"

// What a setting adds to its six numbers: the completion of small regions
// and the guided second pass (FilterParameters tells their meaning). The
// defaults are the classic filter: K 1, one pass.
struct PresetPasses {
    int minRegion = 1;
    int passes = 1;
    float secondThreshold = FilterParameters{}.secondThreshold;
    float secondEnl = FilterParameters{}.secondEnl;

    bool classic() const { return minRegion == 1 && passes == 1; }
};

struct LooksPreset {
    double looks;              // the measured L
    std::string_view setting;  // ENL T h KerR Windowsize Patchsize, as on the command line
    std::string_view faster;
    PresetPasses settingPasses{};
    PresetPasses fasterPasses{};
};

// The measured rows, by increasing looks.
std::span<const LooksPreset> looksPresets();

// The row that serves `looks` (> 0) by the rule above.
const LooksPreset& presetFor(double looks);

// The parameters of a row's setting (or of its faster one), its passes
// included.
FilterParameters presetParameters(const LooksPreset& preset, bool faster);
