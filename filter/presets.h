// Recommended parameters for an image of L looks.
//
// Measured on simulated amplitude speckle of L = 1, 2, 4 and 8 looks
// (tools/sweep.py, bench/sweep/summary.md): per L the setting with the best
// PSNR gain over several scenes, and a faster one that costs a third of the
// time or less for a little less quality. For an L between the measured rows
// the nearest measured row below it is taken (the settings of fewer looks
// smooth a little more, which errs on the side of removing speckle); an L
// below 1 takes the row of 1, one above 8 the row of 8.
#pragma once

#include <span>
#include <string_view>

#include "filter/filter_parameters.h"

struct LooksPreset {
    double looks;              // the measured L
    std::string_view setting;  // ENL T h KerR Windowsize Patchsize, as on the command line
    std::string_view faster;
};

// The measured rows, by increasing looks.
std::span<const LooksPreset> looksPresets();

// The row that serves `looks` (> 0) by the rule above.
const LooksPreset& presetFor(double looks);

// The parameters of a row's setting (or of its faster one).
FilterParameters presetParameters(const LooksPreset& preset, bool faster);
