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
    StructInf(double a, double s, double e, double x)
        : angle(a), scale(s), elongation(e), extra(x) {}
    // Setting from a number v gives v in all four fields; the matrix template
    // writes 0 and 1 this way.
    explicit StructInf(double v) : angle(v), scale(v), elongation(v), extra(v) {}
    StructInf& operator=(double v) { return *this = StructInf(v); }

    // A record has no arithmetic of its own: so that Matrix<StructInf> can use
    // the numeric matrix operations, every arithmetic operation yields its left
    // operand unchanged and the right operand is ignored.
    StructInf& operator+=(const StructInf&) { return *this; }
    StructInf& operator-=(const StructInf&) { return *this; }
    StructInf& operator*=(const StructInf&) { return *this; }
    StructInf& operator/=(const StructInf&) { return *this; }
    StructInf& operator+=(double) { return *this; }
    StructInf& operator-=(double) { return *this; }
    StructInf& operator*=(double) { return *this; }
    StructInf& operator/=(double) { return *this; }

    // Field-wise equality; a NaN field makes two records unequal. A number v
    // stands for the record with v in all four fields.
    friend bool operator==(const StructInf& a, const StructInf& b) {
        return a.angle == b.angle && a.scale == b.scale && a.elongation == b.elongation &&
               a.extra == b.extra;
    }
    friend bool operator==(const StructInf& a, double v) { return a == StructInf(v); }

    // Records are not ordered: less than and greater than are always false.
    friend bool operator<(const StructInf&, const StructInf&) { return false; }
    friend bool operator<(const StructInf&, double) { return false; }
    friend bool operator<(double, const StructInf&) { return false; }
    friend bool operator>(const StructInf&, const StructInf&) { return false; }
    friend bool operator>(const StructInf&, double) { return false; }
    friend bool operator>(double, const StructInf&) { return false; }
};

// Binary arithmetic: a copy of the left operand. With a number on the left,
// the result is the record that number stands for.
inline StructInf operator+(const StructInf& a, const StructInf&) { return a; }
inline StructInf operator+(const StructInf& a, double) { return a; }
inline StructInf operator+(double v, const StructInf&) { return StructInf(v); }
inline StructInf operator-(const StructInf& a, const StructInf&) { return a; }
inline StructInf operator-(const StructInf& a, double) { return a; }
inline StructInf operator-(double v, const StructInf&) { return StructInf(v); }
inline StructInf operator*(const StructInf& a, const StructInf&) { return a; }
inline StructInf operator*(const StructInf& a, double) { return a; }
inline StructInf operator*(double v, const StructInf&) { return StructInf(v); }
inline StructInf operator/(const StructInf& a, const StructInf&) { return a; }
inline StructInf operator/(const StructInf& a, double) { return a; }
inline StructInf operator/(double v, const StructInf&) { return StructInf(v); }
