#include "filter/presets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "filter/parameter_table.h"

namespace {

// One row per number of looks: the setting with the best sum of the mean
// PSNRs over the natural scenes of tools/natural_scenes.py and over
// radar-like scenes (fields, forest, water, roads, a town and point
// targets), held to no loss on the natural scenes against the rows before,
// and a faster one (9 x 9 window, 3 x 3 patches). Every row takes strong
// scatterers as a class of their own at a false-alarm rate of 1e-8 per
// pixel (with the test's 10 dB floor, which governs from three looks on)
// and aggregates the regions' estimates; a second pass did not pay at any
// L (bench/sweep/natural/summary.md). At 8 looks the faster setting beat
// the best larger one on both sets, so it is the setting too; from 12 looks
// on the search took windows below 9, faster than the faster settings.
constexpr float kFalseAlarm = 1e-8f;
constexpr PresetPasses radarRow(int minRegion) {
    PresetPasses p{minRegion};
    p.falseAlarm = kFalseAlarm;
    p.aggregate = 1;
    return p;
}
constexpr PresetPasses kRadar1 = radarRow(1);
constexpr PresetPasses kRadar5 = radarRow(5);

const std::array<LooksPreset, 8> kPresets = {{
    {1.0, "0.5 0.45 0.7875 0.75 15 9", "0.5 0.375 0.4922 1.2469 9 3", kRadar5, kRadar1},
    {2.0, "1 0.5 0.7875 0.5 11 9", "1.125 0.4 0.4375 0.75 9 3", kRadar5, kRadar5},
    {3.0, "3.75 0.45 0.525 0.9375 13 5", "3.75 0.4 0.4922 0.75 9 3", kRadar5, kRadar1},
    {4.0, "2.5 0.55 0.5469 0.75 13 9", "1.875 0.5 0.35 0.9375 9 3", kRadar5, kRadar1},
    {6.0, "5 0.55 0.6153 0.5625 13 9", "4.6875 0.5 0.6153 0.3955 9 3", kRadar5, kRadar1},
    {8.0, "6.5625 0.5 0.6328 0.374 9 3", "6.5625 0.5 0.6328 0.374 9 3", kRadar1, kRadar1},
    {12.0, "8.75 0.55 0.6327 0.374 7 3", "8.75 0.55 0.6327 0.374 9 3", kRadar1, kRadar1},
    {16.0, "11.25 0.5 0.4375 0.4988 5 3", "15 0.5 0.4375 0.5 9 3", kRadar1, kRadar1},
}};

}  // namespace

std::span<const LooksPreset> looksPresets() { return kPresets; }

const LooksPreset& presetFor(double looks) {
    const LooksPreset* chosen = &kPresets.front();
    for (const LooksPreset& p : kPresets)
        if (p.looks <= looks) chosen = &p;
    return *chosen;
}

const LooksPreset& presetNearest(double looks) {
    const LooksPreset* chosen = &kPresets.front();
    for (std::size_t k = 1; k < kPresets.size(); ++k)
        if (looks * looks >= kPresets[k - 1].looks * kPresets[k].looks) chosen = &kPresets[k];
    return *chosen;
}

FilterParameters presetParameters(const LooksPreset& preset, bool faster) {
    // The settings are this file's own literals: six numbers each,
    // in the order of the classic positionals, the table's required rows.
    const std::string text(faster ? preset.faster : preset.setting);
    const char* p = text.c_str();
    char* end = nullptr;
    FilterParameters f;
    for (const FilterParameterRow& row : filterParameterRows()) {
        if (!row.required()) continue;
        const double x = std::strtod(p, &end);
        p = end;
        ParameterValue value;
        value.real = static_cast<float>(x);
        value.integer = static_cast<std::int64_t>(x);
        row.set(f, value);
    }
    const PresetPasses& passes = faster ? preset.fasterPasses : preset.settingPasses;
    f.minRegion = passes.minRegion;
    f.passes = passes.passes;
    f.secondThreshold = passes.secondThreshold;
    f.secondEnl = passes.secondEnl;
    // The scatterer test takes the row's L.
    f.scattererLooks = passes.falseAlarm > 0.0f ? static_cast<float>(preset.looks) : 0.0f;
    if (passes.falseAlarm > 0.0f) f.scattererFalseAlarm = passes.falseAlarm;
    f.aggregate = passes.aggregate;
    return f;
}

namespace {

// The shifts measured at lag-1 correlations of 0.25 and 0.55 (oversampling
// 1.25, weighting 0.75 and 0.54): the rows below 3 looks take the one-look
// shifts, the rows of 3 to 6 looks the four-look ones, the rows from 8
// looks the eight-look ones (the four-look shifts take the 3 x 3 patches of
// the rows of 12 and 16 down to 1 x 1 and cost them 3 dB; on the row of 6
// they beat the eight-look ones by 0.6 dB).
// {rho, ENL factor, T shift, h factor, KerR factor, window growth, patch
// growth}. From the tuned settings (tools/tune_natural.py from the white
// row): L = 1 at 0.25 "0.5 0.4 1.2305 1 21 7", at 0.55 "0.25 0.45 1.5381 1
// 23 7"; L = 4 at 0.25 "2 0.5 0.6836 1 19 7", at 0.55 "1.5 0.5 0.7691 1 21
// 7". At 0.55 the search went on to windows of 31 (L = 1) and 25 (L = 4)
// for 0.05 and 0.016 dB more at nearly twice the time; the window is kept
// at the white row's + 8.
constexpr std::array<CorrelatedShift, 2> kShiftsFewLooks = {{
    {0.25, 1.0, 0.0, 1.25, 1.0, 6.0, -2.0},
    {0.55, 0.5, 0.05, 1.5625, 1.0, 8.0, -2.0},
}};
constexpr std::array<CorrelatedShift, 2> kShiftsManyLooks = {{
    {0.25, 1.0, 0.0, 1.25, 1.0, 6.0, -2.0},
    {0.55, 0.75, 0.0, 1.40625, 1.0, 8.0, -2.0},
}};
// L = 8 from "7 0.5 0.9844 0.25 13 11": at 0.25 "7 0.5 1.2459 0.0938 19 11",
// at 0.55 "4.375 0.5 1.1075 0.0938 21 11" (the search's factors of h and
// KerR, products of its steps).
constexpr std::array<CorrelatedShift, 2> kShiftsHighLooks = {{
    {0.25, 1.0, 0.0, 1.265625, 0.375, 6.0, 0.0},
    {0.55, 0.625, 0.0, 1.125, 0.375, 8.0, 0.0},
}};

double between(double a, double b, double t) { return a + t * (b - a); }

}  // namespace

std::span<const CorrelatedShift> correlatedShiftsFor(double looks) {
    if (looks < 3.0) return kShiftsFewLooks;
    if (looks < 8.0) return kShiftsManyLooks;
    return kShiftsHighLooks;
}

CorrelatedShift correlatedShiftAt(std::span<const CorrelatedShift> shifts, double rho) {
    CorrelatedShift below{0.0};
    for (const CorrelatedShift& above : shifts) {
        if (rho >= above.rho) {
            below = above;
            continue;
        }
        const double t = (rho - below.rho) / (above.rho - below.rho);
        // The similarity's power is 2 ENL truncated to an integer, so a blend
        // of the ENL would step at whatever correlation first crosses an
        // integer (just above 0.25 for the rows of 1 and 4 looks): the ENL
        // takes the nearer measured correlation's factor instead.
        return {rho,
                t < 0.5 ? below.enlFactor : above.enlFactor,
                between(below.thresholdShift, above.thresholdShift, t),
                between(below.hFactor, above.hFactor, t),
                between(below.kernelFactor, above.kernelFactor, t),
                between(below.windowGrowth, above.windowGrowth, t),
                between(below.patchGrowth, above.patchGrowth, t)};
    }
    return below;
}

FilterParameters correlatedParameters(const FilterParameters& white,
                                      std::span<const CorrelatedShift> shifts, double rho,
                                      bool faster) {
    if (!(rho >= kWhiteBelow)) return white;
    const CorrelatedShift shift = correlatedShiftAt(shifts, rho);
    auto grown = [](int side, double growth) {
        return side + 2 * static_cast<int>(std::floor(growth / 2.0 + 0.5));
    };
    FilterParameters f = white;
    f.enl = static_cast<float>(white.enl * shift.enlFactor);
    f.threshold = static_cast<float>(white.threshold + shift.thresholdShift);
    f.h = static_cast<float>(white.h * shift.hFactor);
    // The directional windows keep a half size of at least 1 (KerR 1/12).
    f.kernelRadius = static_cast<float>(
        std::max(static_cast<double>(white.kernelRadius) * shift.kernelFactor, 1.0 / 12.0));
    if (!faster) {
        f.windowSize = grown(white.windowSize, shift.windowGrowth);
        f.patchSize = grown(white.patchSize, shift.patchGrowth);
    }
    return f;
}
