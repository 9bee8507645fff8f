// The signed ratio contrast of two levels, as the structure estimation forms
// it (whole-image and band versions alike):
//   contrast(p, q) = 0            when |p - q| <= 1e-6 (absolute dead zone)
//                  = (q - p) / q  when p - q > 1e-6   (1 - p/q, negative)
//                  = (q - p) / p  when q - p > 1e-6   (q/p - 1, positive)
// narrowed to float.
#pragma once

#include <cmath>

// Writes contrast(p, q) to *out; leaves *out alone when the comparison is
// undecided (a level that is not a number).
inline void writeContrast(double p, double q, float* out) {
    if (std::fabs(p - q) <= 1e-6)
        *out = 0.0f;
    else if (p - q > 1e-6)
        *out = static_cast<float>((q - p) / q);
    else if (q - p > 1e-6)
        *out = static_cast<float>((q - p) / p);
}
