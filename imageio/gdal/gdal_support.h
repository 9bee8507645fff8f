// Small pieces shared by the GDAL reader and writer.
#pragma once

#include <cfloat>
#include <limits>

// v in single precision, rounded to nearest as IEEE arithmetic does: from
// FLT_MAX plus half a unit in the last place on, values become infinities.
// Spelled out because the language leaves the conversion of values beyond
// the float range undefined.
inline float toFloat32(double v) {
    constexpr double kOverflow = 0x1.ffffffp127;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    if (v >= kOverflow) return kInfinity;
    if (v <= -kOverflow) return -kInfinity;
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}
