// The coefficients of a pixel's steering kernel, from its structure record:
// the one place where both kernel formers (the whole-image stage and the
// band rows) take them from, so that the two agree to the bit.
#pragma once

#include <cmath>

#include "matrix/struct_inf.h"

// The exponent at offset (dy, dx) is -((q * gamma) / h^2) with
// q = (dx*c)*dx + (dx*((b*2)*dy) + (dy*dy)*a).
struct KernelShape {
    double gamma;  // the record's scale
    double a;      // D*(s*s) + e
    double b;      // (D*cos)*s
    double c;      // (1 - s*s)*D + e
};

// theta = (angle*3.14159265359) / 180, s = sin(theta), D = 1/e - e, with e
// the record's elongation.
inline KernelShape kernelShapeOf(const StructInf& rec) {
    const double sigma = rec.elongation;
    const double theta = (rec.angle * 3.14159265359) / 180;
    const double s = std::sin(theta);
    const double cosine = std::cos(theta);
    const double d = 1 / sigma - sigma;
    return KernelShape{rec.scale, d * (s * s) + sigma, (d * cosine) * s, (1 - s * s) * d + sigma};
}
