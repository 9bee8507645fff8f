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

#include "filter/simd_level.h"
#include "filter/svd.h"
#include "filter/svd_lanes.h"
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

// ---------------------------------------------------------------------------
// The decompositions in vector lanes against the scalar one.

namespace {

// Matrices of n rows that take every path of the iteration: float-valued
// random pairs as the contrast maps hold, zero matrices and zero columns
// (deflation and splitting), equal singular values (orthogonal columns of
// one length), proportional columns (s2 = 0), a superdiagonal just above and
// just below the tolerance after the reduction (near convergence), denormal,
// huge and tiny entries, mixed scales, and non-finite entries.
std::vector<Rows> laneCases(int n) {
    std::vector<Rows> out;
    std::mt19937 gen(31u + static_cast<unsigned>(n));
    std::normal_distribution<double> normal(0.0, 0.3);
    const auto rowsOf = [n](auto value) {
        Rows rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) rows[i] = value(i);
        return rows;
    };
    for (int trial = 0; trial < 24; ++trial)
        out.push_back(rowsOf([&](int) {
            const double x = static_cast<float>(normal(gen));
            return std::array<double, 2>{x, static_cast<float>(normal(gen))};
        }));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double denormal = std::numeric_limits<double>::denorm_min();
    const auto scaled = [&](double factor) {
        return rowsOf([&](int i) {
            return std::array<double, 2>{factor * (i + 1), factor * (2 - i)};
        });
    };
    out.push_back(rowsOf([](int) { return std::array<double, 2>{0.0, 0.0}; }));
    out.push_back(rowsOf([](int) { return std::array<double, 2>{-0.0, 0.0}; }));
    out.push_back(rowsOf([](int i) { return std::array<double, 2>{0.0, 1.0 - 0.5 * i}; }));
    out.push_back(rowsOf([](int i) { return std::array<double, 2>{0.25 * i - 0.5, 0.0}; }));
    out.push_back(rowsOf([](int i) {
        return std::array<double, 2>{i == 0 ? 1.0 : 0.0, i == 1 ? 1.0 : 0.0};
    }));
    out.push_back(rowsOf([](int i) {
        return std::array<double, 2>{i == 0 ? 3.0 : 0.0, i == 2 ? -3.0 : 0.0};
    }));
    out.push_back(rowsOf([](int) { return std::array<double, 2>{0.25, 0.25}; }));
    // A negative zero where the reduction takes the sign of the leading entry.
    out.push_back(rowsOf([](int i) {
        return std::array<double, 2>{i == 0 ? -0.0 : 0.5 * i, 1.0};
    }));
    out.push_back(rowsOf([](int i) {
        return std::array<double, 2>{i == 0 ? 1.0 : 0.0, i == 1 ? -0.0 : (i == 0 ? 0.0 : 0.5)};
    }));
    out.push_back(rowsOf([](int i) { return std::array<double, 2>{0.5 * i - 1.0, i - 2.0}; }));
    for (double offDiagonal : {1e-7, 9.9e-7, 1e-6, 1.01e-6, 1e-5, 1e-12})
        out.push_back(rowsOf([&](int i) {
            return std::array<double, 2>{i == 0 ? 1.0 : 0.0,
                                         i == 0 ? offDiagonal : (i == 1 ? 0.5 : 0.0)};
        }));
    out.push_back(rowsOf([&](int i) { return std::array<double, 2>{denormal * (i + 1), 1.0}; }));
    out.push_back(rowsOf([&](int i) { return std::array<double, 2>{1e-310 * i, -3e-310}; }));
    out.push_back(scaled(1e150));
    out.push_back(scaled(1e-150));
    out.push_back(scaled(1e-160));  // squares below the normal range
    out.push_back(rowsOf([](int i) {
        return std::array<double, 2>{i % 2 == 0 ? 1e30 : 1e-30, i % 3 == 0 ? -1e-20 : 1e20};
    }));
    out.push_back(rowsOf([](int i) { return std::array<double, 2>{1.0 + 1e-15 * i, 1.0}; }));
    out.push_back(rowsOf([&](int i) { return std::array<double, 2>{i == 1 ? nan : 0.5, 1.0}; }));
    out.push_back(rowsOf([&](int i) { return std::array<double, 2>{i == 0 ? inf : 1.0, 2.0}; }));
    return out;
}

void expectSameAsSingle(const Rows& rows, const SvdValues& got, int gotResult) {
    Rows copy = rows;
    SvdValues want;
    const int wantResult = thinSvdValues(copy.data(), static_cast<int>(copy.size()), 1e-6, &want);
    EXPECT_EQ(gotResult, wantResult);
    EXPECT_TRUE(sameBits(got.s1, want.s1)) << got.s1 << " " << want.s1;
    EXPECT_TRUE(sameBits(got.s2, want.s2)) << got.s2 << " " << want.s2;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(sameBits(got.v[r][c], want.v[r][c]))
                << "v[" << r << "][" << c << "] " << got.v[r][c] << " " << want.v[r][c];
}

// One group of lanes, matrix j taken from cases[pick[j]], laid out column
// by column as thinSvdValuesLanes reads it.
struct LaneInput {
    std::vector<double> first, second;
    std::vector<SvdValues> out;
    std::vector<int> results;

    LaneInput(const std::vector<Rows>& cases, const std::vector<std::size_t>& pick, int n) {
        const int lanes = static_cast<int>(pick.size());
        first.resize(static_cast<std::size_t>(n) * lanes);
        second.resize(first.size());
        for (int j = 0; j < lanes; ++j) {
            for (int i = 0; i < n; ++i) {
                first[i * lanes + j] = cases[pick[j]][i][0];
                second[i * lanes + j] = cases[pick[j]][i][1];
            }
        }
        out.resize(lanes);
        results.assign(lanes, 0);
    }

    SvdLaneGroup group() {
        return SvdLaneGroup{first.data(), second.data(), out.data(), results.data()};
    }
};

}  // namespace

// Every lane gives the scalar decomposition's bits, whatever the other lanes
// hold: each case meets every other one in the lanes (their iterations
// differ in length and path), at every instruction set this processor has.
TEST(ThinSvdValuesLanes, EveryLaneGivesTheScalarBits) {
    for (SimdLevel simd : supportedSimdLevels()) {
        const int lanes = svdLanesOf(simd);
        for (int n : {3, 4, 6, 9, 13}) {
            const std::vector<Rows> cases = laneCases(n);
            const std::size_t count = cases.size();
            for (std::size_t first = 0; first < count; ++first) {
                for (std::size_t stride = 1; stride < count; stride += 2) {
                    std::vector<std::size_t> pick;
                    for (int j = 0; j < lanes; ++j) pick.push_back((first + j * stride) % count);
                    SCOPED_TRACE("simd " + std::to_string(static_cast<int>(simd)) + ", n " +
                                 std::to_string(n) + ", first " + std::to_string(first) +
                                 ", stride " + std::to_string(stride));
                    LaneInput input(cases, pick, n);
                    thinSvdValuesLanes(simd, input.group(), n, 1e-6);
                    for (int j = 0; j < lanes; ++j) {
                        SCOPED_TRACE("lane " + std::to_string(j) + ", case " +
                                     std::to_string(pick[j]));
                        expectSameAsSingle(cases[pick[j]], input.out[j], input.results[j]);
                    }
                }
            }
        }
    }
}
