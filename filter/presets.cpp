#include "filter/presets.h"

#include <array>
#include <cstdlib>
#include <string>

namespace {

const std::array<LooksPreset, 4> kPresets = {{
    {1.0, "1 0.35 0.875 1.25 9 7", "0.25 0.375 0.5 1.25 7 3"},
    {2.0, "2 0.4 0.75 1.25 15 5", "2 0.35 0.625 1 11 3"},
    {4.0, "2 0.5 0.625 1 19 5", "2 0.45 0.5 1.25 11 3"},
    {8.0, "4 0.45 0.5 0.75 25 3", "3.5 0.45 0.5 0.5 11 3"},
}};

}  // namespace

std::span<const LooksPreset> looksPresets() { return kPresets; }

const LooksPreset& presetFor(double looks) {
    const LooksPreset* chosen = &kPresets.front();
    for (const LooksPreset& p : kPresets)
        if (p.looks <= looks) chosen = &p;
    return *chosen;
}

FilterParameters presetParameters(const LooksPreset& preset, bool faster) {
    // The settings are this file's own literals: six numbers each.
    const std::string text(faster ? preset.faster : preset.setting);
    const char* p = text.c_str();
    char* end = nullptr;
    double v[6];
    for (double& x : v) {
        x = std::strtod(p, &end);
        p = end;
    }
    FilterParameters f;
    f.enl = static_cast<float>(v[0]);
    f.threshold = static_cast<float>(v[1]);
    f.h = static_cast<float>(v[2]);
    f.kernelRadius = static_cast<float>(v[3]);
    f.windowSize = static_cast<int>(v[4]);
    f.patchSize = static_cast<int>(v[5]);
    const PresetPasses& passes = faster ? preset.fasterPasses : preset.settingPasses;
    f.minRegion = passes.minRegion;
    f.passes = passes.passes;
    f.secondThreshold = passes.secondThreshold;
    f.secondEnl = passes.secondEnl;
    return f;
}
