// SpeckleSampler: draws the multiplicative speckle of an L-look intensity image.
//
//   n ~ Gamma(shape L, scale 1/L):  E[n] = 1,  Var[n] = 1/L,  ENL = E[n]^2 / Var[n] = L.
//
// An amplitude pixel of clean value A becomes A * sqrt(n). Every number comes
// from one std::mt19937_64 (its output sequence is fixed by the language
// standard) through the conversions below, which use only exactly rounded
// operations and detLog / detExp, so that a seed gives the same samples on
// every platform and library version:
//   uniform  u = (k + 0.5) 2^-53 for the top 53 bits k of a draw, in (0, 1);
//   normal   Marsaglia's polar method, both values of a pair used;
//   gamma    Marsaglia and Tsang's squeeze method for shape >= 1; for shape
//            a < 1, Gamma(a) = Gamma(a + 1) * u^(1/a).
// A sampler is a value owned by its user: no state is shared between samplers.
#pragma once

#include <cstdint>
#include <random>

namespace despeckle_tools {

class SpeckleSampler {
  public:
    // REQUIRES: looks > 0 and finite.
    SpeckleSampler(std::uint64_t seed, double looks);

    // One speckle factor n ~ Gamma(looks, 1/looks).
    double next();

    // The building blocks, exposed so that their distributions can be checked.
    double uniform();                     // in (0, 1)
    double normal();                      // standard normal
    double gammaUnitScale(double shape);  // Gamma(shape, 1), shape > 0

  private:
    std::mt19937_64 engine;
    double looks;
    double spareNormal = 0.0;
    bool hasSpare = false;
};

// Seed of the stream of one image row: rows draw from independent streams, so
// any row can be made without the rows before it and in any order.
std::uint64_t rowStreamSeed(std::uint64_t sceneSeed, std::int64_t row);

}  // namespace despeckle_tools
