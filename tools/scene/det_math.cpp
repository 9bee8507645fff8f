#include "tools/scene/det_math.h"

#include <cmath>
#include <limits>

namespace despeckle_tools {

namespace {

// ln 2 split so that k * kLn2Hi is exact for every |k| < 2^11.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kSqrtHalf = 0.70710678118654752440;

// 1/1, 1/3, ..., 1/21 and 1/0!, ..., 1/25!, rounded once each at compile
// time exactly as the same divisions round at run time.
struct SeriesCoefficients {
    double oddInverse[11];
    double inverseFactorial[26];
    constexpr SeriesCoefficients() : oddInverse(), inverseFactorial() {
        for (int k = 0; k < 11; ++k) oddInverse[k] = 1.0 / (2 * k + 1);
        double f = 1.0;
        for (int n = 0; n < 26; ++n) {
            if (n > 0) f = f * n;  // exact up to 18! < 2^53, rounded beyond (the sine's terms)
            inverseFactorial[n] = 1.0 / f;
        }
    }
};
constexpr SeriesCoefficients kSeries;

}  // namespace

double detLog(double x) {
    if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    int e = 0;
    double m = std::frexp(x, &e);  // exact: x = m * 2^e, m in [0.5, 1)
    if (m < kSqrtHalf) {
        m = m * 2.0;
        e = e - 1;
    }
    // |f| <= 0.1716, so f^21 / 21 is below 2^-53 relative to the sum.
    const double f = (m - 1.0) / (m + 1.0);
    const double f2 = f * f;
    double p = kSeries.oddInverse[10];
    for (int k = 9; k >= 0; --k) p = kSeries.oddInverse[k] + f2 * p;
    const double logM = 2.0 * f * p;
    const double de = static_cast<double>(e);
    return (de * kLn2Hi + logM) + de * kLn2Lo;
}

double detExp(double x) {
    if (std::isnan(x)) return x;
    if (x > 709.8) return std::numeric_limits<double>::infinity();
    if (x < -746.0) return 0.0;
    const double k = std::floor(x / (kLn2Hi + kLn2Lo) + 0.5);
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;  // |r| <= 0.35
    // Taylor series to r^14 / 14!: the next term is below 2^-60.
    double p = kSeries.inverseFactorial[14];
    for (int n = 13; n >= 0; --n) p = kSeries.inverseFactorial[n] + p * r;
    return std::ldexp(p, static_cast<int>(k));
}

double detPow(double base, double exponent) { return detExp(exponent * detLog(base)); }

double detSinPi(double x) {
    // x - 2k is exact: the result needs no bits below those of x.
    double r = x - 2.0 * std::floor(x / 2.0 + 0.5);  // [-1, 1]
    if (r > 0.5) r = 1.0 - r;                        // exact (Sterbenz)
    if (r < -0.5) r = -1.0 - r;
    if (r == 0.0) return 0.0;
    constexpr double kPi = 3.14159265358979323846;
    const double t = kPi * r;  // |t| <= pi / 2
    const double t2 = t * t;
    // sin t = t (1 - t^2/3! + t^4/5! - ...) to t^25 / 25!, below 2^-60 at pi / 2.
    double p = kSeries.inverseFactorial[25];
    for (int n = 23; n >= 1; n -= 2) p = kSeries.inverseFactorial[n] - t2 * p;
    return t * p;
}

}  // namespace despeckle_tools
