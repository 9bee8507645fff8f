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
    // The scatterer class's false-alarm rate (0: no class; the test takes
    // the row's L) and the aggregation of the regions' estimates.
    float falseAlarm = 0.0f;
    int aggregate = 0;

    bool classic() const {
        return minRegion == 1 && passes == 1 && falseAlarm == 0.0f && aggregate == 0;
    }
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

// The row that serves an estimated number of looks (> 0): the row nearest
// on a logarithmic scale, the boundary between neighbouring rows L1 < L2
// lying at sqrt(L1 L2) (which goes to the larger row). An estimate is off
// either way by a few per cent, so the row below would serve an image of
// exactly a row's looks half of the time, and the rows are steep: the
// neighbouring row costs 0.5 to 5 dB on natural scenes.
const LooksPreset& presetNearest(double looks);

// The parameters of a row's setting (or of its faster one), its passes
// included.
FilterParameters presetParameters(const LooksPreset& preset, bool faster);

// Correlated speckle. Real products are sampled finer than their
// resolution, so neighbouring pixels' speckle is correlated; the patch
// similarity then reads the speckle as texture and the white rows smooth
// too little. A row is adapted to speckle of lag-1 intensity correlation
// rho by the shifts measured at two correlations, 0.25 and 0.55 (per
// correlation the setting tuned on the natural scenes speckled at it,
// starting from the white row; bench/sweep/natural/correlated.md),
// interpolated linearly in rho between the white row (rho = 0, no shift)
// and the two, and the shift of 0.55 beyond it; the ENL factor alone is
// that of the nearer of the two correlations around rho (the midpoint goes
// to the larger), since only the integer part of 2 ENL reaches the
// similarity. With the shift at rho
// (factors fENL, fh, fK, a difference dT, growths dW, dP):
//
//     ENL' = ENL fENL,  T' = T + dT,  h' = h fh,  KerR' = KerR fK,
//     W' = W + 2 floor(dW / 2 + 1/2),  P' = P + 2 floor(dP / 2 + 1/2),
//
// each rounded to single precision, the window and patch growths left out
// for the faster row (its 9 x 9 window and 3 x 3 patch are its speed). A
// correlation below kWhiteBelow (an estimate's noise on white speckle) is
// taken as white: the row unchanged, bit for bit.
struct CorrelatedShift {
    double rho;  // where it was measured
    double enlFactor = 1.0;
    double thresholdShift = 0.0;
    double hFactor = 1.0;
    double kernelFactor = 1.0;
    double windowGrowth = 0.0;  // pixels, even at the measured rho
    double patchGrowth = 0.0;
};

inline constexpr double kWhiteBelow = 0.1;

// The measured shifts of the row that serves `looks` (> 0), by increasing
// rho.
std::span<const CorrelatedShift> correlatedShiftsFor(double looks);

// The shift at `rho` by the interpolation above (rho 0: none).
CorrelatedShift correlatedShiftAt(std::span<const CorrelatedShift> shifts, double rho);

// `white` (a row's parameters, the faster one's when `faster`) adapted to
// the correlation `rho` (>= 0) by the rule above.
FilterParameters correlatedParameters(const FilterParameters& white,
                                      std::span<const CorrelatedShift> shifts, double rho,
                                      bool faster);
