#include "filter/joint_presets.h"

#include <array>

#include "filter/presets.h"

namespace {

constexpr JointScatterers kUnionMask = JointScatterers::kUnion;
constexpr JointScatterers kOwnMasks = JointScatterers::kChannel;

// {C, L, ENL, T, h, KerR, window, patch, K, aggregation, false-alarm rate,
// mask}: the tuned settings (bench/joint/table.md). Every row but C 2, L 1
// keeps each channel's own targets (kChannel): within 0.32 dB of the best
// row of the guide's class, it keeps a target of one date within 3 dB of
// its peak where the guide's class lost 3 to 12 dB of it.
constexpr std::array<JointPreset, 8> kJointPresets = {{
    {2, 1.0, 0.8f, 0.5f, 0.7875f, 0.625f, 9, 9, 5, 1, 1e-08f, kUnionMask},
    {4, 1.0, 1.6f, 0.55f, 0.5469f, 0.75f, 15, 5, 9, 1, 1e-08f, kOwnMasks},
    {8, 1.0, 6.5625f, 0.5f, 0.5062f, 0.5844f, 21, 3, 9, 1, 1e-08f, kOwnMasks},
    {16, 1.0, 9.0f, 0.55f, 0.4375f, 0.3193f, 25, 3, 9, 1, 1e-08f, kOwnMasks},
    {2, 4.0, 4.2f, 0.5f, 0.5062f, 0.5844f, 7, 3, 1, 1, 1e-06f, kOwnMasks},
    {4, 4.0, 9.0f, 0.5f, 0.35f, 0.4988f, 9, 3, 1, 1, 1e-08f, kOwnMasks},
    {8, 4.0, 14.0625f, 0.5f, 0.1792f, 0.6235f, 11, 3, 1, 1, 1e-08f, kOwnMasks},
    {16, 4.0, 27.4657f, 0.55f, 0.1434f, 0.4988f, 19, 3, 5, 1, 1e-08f, kOwnMasks},
}};

}  // namespace

std::span<const JointPreset> jointPresets() { return kJointPresets; }

JointSetting jointSettingFor(double looks, int channels) {
    JointSetting s;
    if (channels <= 1) {
        s.parameters = presetParameters(presetFor(looks), false);
        s.options.channelScattererLooks = s.parameters.scattererLooks;
        return s;
    }
    // The measured L and C at or below the stack's (the smallest when none).
    double rowLooks = kJointPresets.front().looks;
    int rowChannels = kJointPresets.front().channels;
    for (const JointPreset& p : kJointPresets) {
        if (p.looks <= looks && p.looks > rowLooks) rowLooks = p.looks;
        if (p.channels <= channels && p.channels > rowChannels) rowChannels = p.channels;
    }
    const JointPreset* row = &kJointPresets.front();
    for (const JointPreset& p : kJointPresets)
        if (p.looks == rowLooks && p.channels == rowChannels) row = &p;
    FilterParameters& f = s.parameters;
    f.enl = row->enl;
    f.threshold = row->threshold;
    f.h = row->h;
    f.kernelRadius = row->kernelRadius;
    f.windowSize = row->windowSize;
    f.patchSize = row->patchSize;
    f.minRegion = row->minRegion;
    f.aggregate = row->aggregate;
    // The guide's test sees C L looks; the union's tests each channel's L.
    if (row->falseAlarm > 0.0f) {
        f.scattererFalseAlarm = row->falseAlarm;
        f.scattererLooks = static_cast<float>(looks * channels);
    }
    s.options.scatterers = row->mask;
    s.options.channelScattererLooks = static_cast<float>(looks);
    return s;
}
