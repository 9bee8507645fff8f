#include "filter/thin_svd_values.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "filter/svd.h"
#include "matrix/matrix.h"

namespace {

using Rows = std::vector<std::array<double, 2>>;

// Bit for bit; a NaN only needs to be a NaN, since the sign a NaN comes out
// with depends on the order in which the compiler takes the operands of a
// sum or product.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Compares with thinSvd on the same rows: the values that the structure
// estimation reads, and the convergence flag.
void expectSameAsThinSvd(const Rows& rows, const SvdValues& got, int gotResult) {
    const int n = static_cast<int>(rows.size());
    Matrix<double> a;
    a.resize(9, 2);
    for (int i = 0; i < 9; ++i) a.rowTable[i][0] = a.rowTable[i][1] = 0.0;
    for (int i = 0; i < n; ++i) {
        a.rowTable[i][0] = rows[i][0];
        a.rowTable[i][1] = rows[i][1];
    }
    Matrix<double> u, v;
    EXPECT_EQ(gotResult, thinSvd(a, u, v, n, 1e-6));
    EXPECT_TRUE(sameBits(got.s1, a.rowTable[0][0])) << got.s1 << " " << a.rowTable[0][0];
    EXPECT_TRUE(sameBits(got.s2, a.rowTable[1][1])) << got.s2 << " " << a.rowTable[1][1];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(sameBits(got.v[r][c], v.rowTable[r][c]))
                << "v[" << r << "][" << c << "] " << got.v[r][c] << " " << v.rowTable[r][c];
}

// Random float-valued pairs (as the contrast maps hold) of every
// neighbourhood size, and the cases with special paths: zeros, a zero column,
// parallel and identical rows, values of very different size, and values that
// are not finite (the sweeps run out).
std::vector<Rows> cases() {
    std::vector<Rows> out;
    std::mt19937 gen(12);
    std::normal_distribution<double> normal(0.0, 0.3);
    for (int trial = 0; trial < 400; ++trial) {
        Rows rows(static_cast<std::size_t>(1 + trial % 9));
        for (auto& row : rows) {
            row[0] = static_cast<float>(normal(gen));
            row[1] = static_cast<float>(trial % 7 == 0 ? 0.5 * row[0] : normal(gen));
            if (trial % 11 == 0) row[1] = 0.0;
        }
        out.push_back(rows);
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Rows> special = {
        {{0.0, 0.0}},
        {{3.0, 4.0}},
        {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}},
        {{0.0, 1.0}, {0.0, -2.0}, {0.0, 0.5}, {0.0, 0.0}, {0.0, 3.0}, {0.0, 1.0}},
        {{1.0, 0.0}, {2.0, 0.0}, {-1.0, 0.0}, {0.5, 0.0}},
        {{1.0, 2.0}, {2.0, 4.0}, {-3.0, -6.0}},
        {{0.25, 0.25},
         {0.25, 0.25},
         {0.25, 0.25},
         {0.25, 0.25},
         {0.25, 0.25},
         {0.25, 0.25},
         {0.25, 0.25},
         {0.25, 0.25},
         {0.25, 0.25}},
        {{1e-30, 2e-30}, {5.0, -1e-20}, {3e-25, 1e10}},
        {{1.0, 2.0}, {nan, 1.0}, {0.5, 0.5}, {0.1, 0.2}},
        {{inf, 1.0}, {1.0, 2.0}, {3.0, 1.0}, {0.0, 0.0}},
    };
    out.insert(out.end(), special.begin(), special.end());
    return out;
}

}  // namespace

TEST(ThinSvdValues, SameBitsAsThinSvd) {
    const std::vector<Rows> all = cases();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Rows copy = all[i];
        SvdValues got;
        const int result = thinSvdValues(copy.data(), static_cast<int>(copy.size()), 1e-6, &got);
        expectSameAsThinSvd(all[i], got, result);
    }
}

// Each case is paired with the one before it of the same row count, so that
// the interleaved iterations differ in length and in the paths they take.
TEST(ThinSvdValues, PairsGiveTheSameBitsAsSingleDecompositions) {
    const std::vector<Rows> all = cases();
    std::map<std::size_t, std::size_t> previous;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::size_t n = all[i].size();
        const auto found = previous.find(n);
        const bool paired = found != previous.end();
        const std::size_t before = paired ? found->second : 0;
        previous[n] = i;
        if (!paired) continue;
        SCOPED_TRACE("cases " + std::to_string(before) + " and " + std::to_string(i));
        Rows a = all[before];
        Rows b = all[i];
        SvdValues gotA, gotB;
        int resultA = 0, resultB = 0;
        thinSvdValuesPair(a.data(), b.data(), static_cast<int>(n), 1e-6, &gotA, &gotB, &resultA,
                          &resultB);
        expectSameAsThinSvd(all[before], gotA, resultA);
        expectSameAsThinSvd(all[i], gotB, resultB);
    }
}
