// Correlated speckle (tools/scene/correlated_speckle.h) and make-scene's
// --oversampling: the statistics the model promises, the independence of the
// result from how rows are asked for, and the options' checks.
#include "tools/scene/correlated_speckle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"
#include "tools/scene/det_math.h"

namespace {

using despeckle_tools::CorrelatedSpeckle;
using despeckle_tools::CorrelationMeter;
using despeckle_tools::detSinPi;
using despeckle_tools::fractionalLookWeight;
using despeckle_tools::SpeckleSpectrum;

// Checks correlated speckle at three levels: the math helpers, the CorrelatedSpeckle class and the
// make-scene command. The field tests compare the measured mean, looks and correlation with the
// model's prediction, and then require equal bits however the rows are split. The command tests
// build their arguments with scene and judge a run by its exit status, its printed text and the
// bytes of the files it writes.
TEST(DeterministicMath, SinPiAgreesWithTheLibraryAndIsZeroAtTheIntegers) {
    const double values[] = {-37.3, -2.5, -1.0, -0.75, -0.1, 1e-9, 0.25, 0.5, 0.8, 1.5, 3.2, 41.9};
    for (const double x : values) {
        SCOPED_TRACE(x);
        // A tolerance is needed only against the library, since x times a rounded pi carries its
        // own rounding error. The odd symmetry on the next line has to hold exactly.
        EXPECT_NEAR(detSinPi(x), std::sin(3.14159265358979323846 * x), 1e-14);
        EXPECT_EQ(detSinPi(-x), -detSinPi(x));
    }
    // std::sin at a rounded multiple of pi gives a tiny non-zero value, about 1.2e-16 for k = 1,
    // whereas the zeros here must be exact.
    for (const double k : {-3.0, -1.0, 0.0, 1.0, 2.0, 17.0}) EXPECT_EQ(detSinPi(k), 0.0);
    EXPECT_EQ(detSinPi(0.5), 1.0);
}

TEST(CorrelatedSpeckle, FractionalLooksWeighTheLastLookSoThatTheEnlIsL) {
    for (const double looks : {1.0, 1.5, 2.0, 2.25, 4.4, 7.9}) {
        SCOPED_TRACE(looks);
        const double k = std::floor(looks);
        const double u = fractionalLookWeight(looks);
        // Whole looks need no fractional one. The formula below would give k + 1 for a weight of
        // 1, so it does not apply and the loop moves on.
        if (looks == k) {
            EXPECT_EQ(u, 1.0);
            continue;
        }
        EXPECT_GT(u, 0.0);
        EXPECT_LT(u, 1.0);
        // Summing k looks of weight 1 and one of weight u gives a mean of k + u and a variance of
        // k + u * u, in units of a single look. For 1.5 looks, k is 1 and u about 0.268: 1.608 /
        // 1.072 is 1.5.
        EXPECT_NEAR((k + u) * (k + u) / (k + u * u), looks, 1e-12);
    }
}

// The expected correlations depend on the weighting and not on the looks: the cases with 1.0 and
// 4.4 looks share 0.55 and 0.083.
struct FieldCase {
    double looks;
    double weighting;
    double lag1;  // the documented correlations at oversampling 1.25
    double lag2;
};

class CorrelatedSpeckleField : public testing::TestWithParam<FieldCase> {};

// Mean 1, ENL L and the correlation of the taps, measured over 512 x 512.
TEST_P(CorrelatedSpeckleField, HasMeanOneTheEnlOfLAndTheTapsCorrelation) {
    const FieldCase& c = GetParam();
    const int side = 512;
    const CorrelatedSpeckle field(side, 21, c.looks, SpeckleSpectrum{1.25, c.weighting});
    // The model's prediction is first held against the table; the measured field is later held
    // against that prediction, so a failure shows which of the two is off.
    EXPECT_NEAR(field.expectedCorrelation(1), c.lag1, 0.005);
    EXPECT_NEAR(field.expectedCorrelation(2), c.lag2, 0.005);
    std::vector<double> n(static_cast<std::size_t>(side) * side);
    field.rows(0, side, n.data(), 4);
    double sum = 0.0, sumSq = 0.0;
    for (const double v : n) {
        sum += v;
        sumSq += v * v;
    }
    const double mean = sum / n.size();
    const double variance = sumSq / n.size() - mean * mean;
    EXPECT_NEAR(mean, 1.0, 0.02);
    // Squared mean over variance estimates the number of looks. Dividing by c.looks makes the
    // tolerance relative: 6 percent, or 7.52 to 8.48 for 8 looks.
    EXPECT_NEAR(mean * mean / variance / c.looks, 1.0, 0.06);
    CorrelationMeter meter(side);
    // Rows are fed in order from the top, because the correlation along columns relates each row
    // to the ones before it.
    for (int r = 0; r < side; ++r) meter.addRow(n.data() + static_cast<std::size_t>(r) * side);
    for (const bool alongRow : {true, false}) {
        SCOPED_TRACE(alongRow ? "along rows" : "along columns");
        EXPECT_NEAR(meter.correlation(1, alongRow), field.expectedCorrelation(1), 0.02);
        EXPECT_NEAR(meter.correlation(2, alongRow), field.expectedCorrelation(2), 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Spectra, CorrelatedSpeckleField,
                         testing::Values(FieldCase{1.0, 0.54, 0.55, 0.083},
                                         FieldCase{4.4, 0.54, 0.55, 0.083},
                                         FieldCase{2.0, 0.75, 0.25, 0.0005},
                                         FieldCase{8.0, 1.0, 0.055, 0.036}));

// Any split of the rows into calls, on any number of threads, gives the
// same bits.
TEST(CorrelatedSpeckle, RowsDoNotDependOnTheSplitNorOnTheThreads) {
    const int rows = 70, cols = 45;
    const CorrelatedSpeckle field(cols, 8, 2.5, SpeckleSpectrum{1.4, 0.6});
    std::vector<double> whole(static_cast<std::size_t>(rows) * cols);
    field.rows(0, rows, whole.data(), 1);
    for (const int threads : {1, 3, 8}) {
        std::vector<double> parts(whole.size());
        // Blocks of 13 rows do not divide 70 evenly, so the last call covers only rows 65 to 69.
        // Each call writes its first row at the pointer it is given, hence the offset of r0 *
        // cols.
        for (int r0 = 0; r0 < rows; r0 += 13) {
            const int r1 = std::min(rows, r0 + 13);
            field.rows(r0, r1, parts.data() + static_cast<std::size_t>(r0) * cols, threads);
        }
        EXPECT_TRUE(parts == whole) << threads << " threads";
    }
}

using MakeSceneSpeckle = ToolTest;

// The size and seed are fixed, so two runs differ only in the output path and in what the caller
// passes as more or looks.
std::vector<std::string> scene(const std::string& out, std::vector<std::string> more = {},
                               const std::string& looks = "2") {
    std::vector<std::string> args = {"--rows", "150",    "--cols", "130",   "--looks",
                                     looks,    "--seed", "4",      "--out", out};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_F(MakeSceneSpeckle, OversamplingOneIsTheWhiteSpeckleOfBefore) {
    const ToolResult white = run("make-scene", scene(path("white.bmp")));
    const ToolResult one = run("make-scene", scene(path("one.bmp"), {"--oversampling", "1"}));
    ASSERT_EQ(white.status, 0);
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "");  // nothing to report for white speckle
    EXPECT_EQ(readFileBytes(path("white.bmp")), readFileBytes(path("one.bmp")));
}

TEST_F(MakeSceneSpeckle, CorrelatedSceneIsTheSameOnAnyThreadsAndReportsItsCorrelation) {
    const ToolResult one =
        run("make-scene", scene(path("a.bmp"), {"--oversampling", "1.25", "--threads", "1"}));
    const ToolResult four =
        run("make-scene", scene(path("b.bmp"), {"--oversampling", "1.25", "--threads", "4"}));
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(four.status, 0) << four.err;
    EXPECT_EQ(readFileBytes(path("a.bmp")), readFileBytes(path("b.bmp")));
    EXPECT_EQ(one.out, four.out);
    double r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    // sscanf returns the number of values it converted. Fewer than 4 would leave some at their
    // initial 0, so the test stops here and shows the text.
    ASSERT_EQ(std::sscanf(one.out.c_str(),
                          "speckle-correlation lag1-rows %lf lag1-cols %lf lag2-rows %lf "
                          "lag2-cols %lf",
                          &r1, &c1, &r2, &c2),
              4)
        << one.out;
    // The scene has 19,500 pixels against 262,144 in the field test, so measured values scatter
    // more and the tolerance is 0.05 instead of 0.02.
    EXPECT_NEAR(r1, 0.55, 0.05);
    EXPECT_NEAR(c1, 0.55, 0.05);
    EXPECT_NEAR(r2, 0.083, 0.05);
    EXPECT_NEAR(c2, 0.083, 0.05);
    // Another weight, another field.
    ASSERT_EQ(
        run("make-scene", scene(path("c.bmp"), {"--oversampling", "1.25", "--weighting", "0.75"}))
            .status,
        0);
    EXPECT_NE(readFileBytes(path("a.bmp")), readFileBytes(path("c.bmp")));
}

TEST_F(MakeSceneSpeckle, BadSpectraAreRefused) {
    const struct {
        std::vector<std::string> more;
        const char* line;
        // Only the last case overrides this. With 2 looks, an oversampling of 1.25 is accepted, so
        // that case needs 0.5 to be refused.
        const char* looks = "2";
    } cases[] = {
        {{"--oversampling", "0.9"},
         "Error: --oversampling must be at least 1 (1 is white speckle), not 0.9!"},
        {{"--oversampling", "x"}, "Error: --oversampling must be a positive number, not \"x\"!"},
        {{"--oversampling", "1.25", "--weighting", "1.5"},
         "Error: --weighting must be a number from 0 to 1, not \"1.5\"!"},
        {{"--oversampling", "1.25"},
         "Error: correlated speckle (--oversampling above 1) needs --looks of at least 1!",
         "0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ToolResult r = run("make-scene", scene(path("x.bmp"), c.more, c.looks));
        EXPECT_EQ(r.status, 1);
        // The whole error text is compared, so a second message or a missing newline fails too.
        EXPECT_EQ(r.err, std::string(c.line) + "\n");
        // A refused run must not leave an output file behind.
        EXPECT_TRUE(files().empty());
    }
}

}  // namespace
