// Logarithm and exponential built from IEEE-754 additions, multiplications,
// divisions and exact scalings only, so that they give the same bits on every
// platform and with every maths library (the system's libm is free to differ in
// the last place, and one such difference flips a rejection test in the gamma
// sampler and changes a scene). Accuracy is within a few units in the last
// place, which is far more than a speckle generator needs.
//
//   detLog(x) = e ln 2 + 2 atanh(f),  x = m 2^e, m in [sqrt(1/2), sqrt(2)),
//               f = (m - 1) / (m + 1), atanh by its odd power series.
//   detExp(x) = 2^k exp(r),  k = round(x / ln 2), r = x - k ln 2,
//               exp(r) by its Taylor series.
//   detSinPi(x) = sin(pi x),  x reduced exactly to r in [-1/2, 1/2] by
//               whole periods and sin(pi (1 - r)) = sin(pi r), then the
//               Taylor series of sin(pi r).
#pragma once

namespace despeckle_tools {

// REQUIRES: x > 0 and finite (x <= 0 gives NaN, +inf gives +inf).
double detLog(double x);

// Underflows to 0 below about -745 and overflows to +inf above about 709.7.
double detExp(double x);

// base^exponent for base > 0, as detExp(exponent * detLog(base)).
double detPow(double base, double exponent);

// sin(pi x) for finite x with |x| < 2^52 (exactly 0 at the integers).
double detSinPi(double x);

}  // namespace despeckle_tools
