// StructInf: the local structure record kept for every pixel.
//
// angle      orientation of the local structure, degrees in [0, 180)
// scale      scaling factor of the pixel's steering kernel
// elongation elongation ratio of the pixel's steering kernel
// extra      always -1; nothing reads it
// A default record holds -1.0 in all four fields.
#pragma once

class StructInf {
public:
    double angle = -1.0;
    double scale = -1.0;
    double elongation = -1.0;
    double extra = -1.0;

    StructInf() = default;
    StructInf(double a, double s, double e, double x) : angle(a), scale(s), elongation(e), extra(x) {}
    // Setting from a number v gives v in all four fields; the matrix template
    // writes 0 and 1 this way.
    explicit StructInf(double v) : angle(v), scale(v), elongation(v), extra(v) {}
};
