/*
 * Checks the per-pixel weight kernels that formKernels builds from structure records, by comparing
 * them with a reference computed here in double precision. A helper gives each pixel of a small
 * engine the same record, formKernels then fills engine.kernels from those records, and the tests
 * read single kernels back as flat row-major arrays. The structure and hSquared have to be set
 * before formKernels runs, and its two arguments go together as half and 2 * half + 1.
 */
#include "filter/kernel_forming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "filter/test_engine.h"

namespace {

// An engine of rows x cols pixels whose structure records are all `rec`.
StageRun engineWithStructure(int rows, int cols, const StructInf& rec, float h) {
    StageRun engine;
    engine.rows = rows;
    engine.cols = cols;
    // Callers pass h unsquared; h = 1.5 gives the 2.25 that divides the exponent.
    engine.hSquared = h * h;
    engine.structure.resize(rows, cols);
    for (int i = 0; i < engine.structure.size(); ++i) engine.structure.data[i] = rec;
    return engine;
}

// Sums the float weights in double, so that rounding in the sum itself does not use up the 1e-6
// tolerance of the callers.
double weightSum(const oval_Array<float>& kernel) {
    double sum = 0;
    for (int i = 0; i < kernel.count; ++i) sum += kernel.items[i];
    return sum;
}

// The unnormalised weight of offset (dy, dx) written in the turned frame:
// along the direction of the angle the exponent shrinks by the elongation,
// across it grows by it.
double turnedGaussian(const StructInf& rec, double hSquared, int dy, int dx) {
    const double theta = rec.angle * 3.14159265358979323846 / 180;
    const double along = dx * std::cos(theta) + dy * std::sin(theta);
    const double across = dy * std::cos(theta) - dx * std::sin(theta);
    const double e = rec.elongation;
    return std::exp(-rec.scale * (e * across * across + along * along / e) / hSquared);
}

}  // namespace

// At the only offset, (0, 0), the exponent is 0 whatever the record says, so the weight is 1 and
// normalising divides it by itself. That is why exact equality holds here.
TEST(FormKernels, PatchSizeOneGivesTheSingleWeightOne) {
    StageRun engine = engineWithStructure(3, 4, StructInf(30.0, 2.0, 3.0, -1.0), 1.0f);
    engine.formKernels(0, 1);
    ASSERT_EQ(engine.kernels.rows, 3);
    ASSERT_EQ(engine.kernels.cols, 4);
    for (int i = 0; i < engine.kernels.size(); ++i) {
        ASSERT_EQ(engine.kernels.data[i].count, 1);
        EXPECT_EQ(engine.kernels.data[i].items[0], 1.0f);
    }
}

struct KernelCase {
    std::string name;
    StructInf rec;
    float h;
    int half;
};

// Every kernel is the turned, stretched Gaussian of its record, stored row by
// row, normalised to sum 1.
TEST(FormKernels, KernelIsTheNormalisedSteeredGaussian) {
    const std::vector<KernelCase> cases = {
        {"isotropic", StructInf(0.0, 1.0, 1.0, -1.0), 1.0f, 1},
        {"angle 0, elongation 2", StructInf(0.0, 1.0, 2.0, -1.0), 1.5f, 3},
        {"angle 90, elongation 2", StructInf(90.0, 1.0, 2.0, -1.0), 1.5f, 3},
        {"angle 33, elongation 4", StructInf(33.0, 0.5, 4.0, -1.0), 2.0f, 2},
        {"angle 150, elongation 1.3", StructInf(150.0, 3.0, 1.3, -1.0), 3.0f, 3},
        {"default record", StructInf(), 2.0f, 2},
    };
    for (const KernelCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const int n = 2 * tc.half + 1;
        StageRun engine = engineWithStructure(2, 2, tc.rec, tc.h);
        engine.formKernels(tc.half, n);
        const oval_Array<float>& kernel = engine.kernels.rowTable[1][0];
        // Stops the test on a wrong count, because the loops below index up to n * n - 1.
        ASSERT_EQ(kernel.count, n * n);
        EXPECT_NEAR(weightSum(kernel), 1.0, 1e-6);
        // The normaliser covers just the n x n window, so the weights sum to 1 even where the
        // window cuts off the Gaussian's tails.
        double total = 0;
        for (int dy = -tc.half; dy <= tc.half; ++dy)
            for (int dx = -tc.half; dx <= tc.half; ++dx)
                total += turnedGaussian(tc.rec, engine.hSquared, dy, dx);
        for (int dy = -tc.half; dy <= tc.half; ++dy) {
            for (int dx = -tc.half; dx <= tc.half; ++dx) {
                const double expected = turnedGaussian(tc.rec, engine.hSquared, dy, dx) / total;
                // With half 1 and n 3, offset (0, 1) is item 1 * 3 + 1 + 1 = 5. The tolerance
                // scales with the weight, since a fixed 1e-6 would let tiny corner weights pass
                // with almost any value.
                EXPECT_NEAR(kernel.items[(dy + tc.half) * n + dx + tc.half], expected,
                            1e-6 * expected + 1e-12)
                    << "offset " << dy << ", " << dx;
            }
        }
    }
}

// With elongation 1 the exponent depends on across² + along², which equals dy² + dx² at any angle;
// only rounding in the sine and cosine can differ, hence the small tolerance.
TEST(FormKernels, ElongationOneIgnoresTheAngle) {
    StageRun reference = engineWithStructure(1, 1, StructInf(0.0, 1.2, 1.0, -1.0), 1.7f);
    reference.formKernels(2, 5);
    for (double angle : {17.0, 45.0, 90.0, 128.5, 179.0}) {
        SCOPED_TRACE(angle);
        StageRun engine = engineWithStructure(1, 1, StructInf(angle, 1.2, 1.0, -1.0), 1.7f);
        engine.formKernels(2, 5);
        const oval_Array<float>& a = engine.kernels.rowTable[0][0];
        const oval_Array<float>& b = reference.kernels.rowTable[0][0];
        ASSERT_EQ(a.count, b.count);
        for (int i = 0; i < a.count; ++i) EXPECT_NEAR(a.items[i], b.items[i], 1e-7);
    }
}

// With elongation 2 the kernel reaches twice as far along the angle as across
// it: the weight two steps along equals the weight one step across.
TEST(FormKernels, ElongationStretchesAlongTheAngle) {
    const struct {
        double angle;
        int alongDy, alongDx, acrossDy, acrossDx;
    } cases[] = {{0.0, 0, 2, 1, 0}, {90.0, 2, 0, 0, 1}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.angle);
        StageRun engine = engineWithStructure(1, 1, StructInf(tc.angle, 1.0, 2.0, -1.0), 2.0f);
        engine.formKernels(3, 7);
        const oval_Array<float>& k = engine.kernels.rowTable[0][0];
        auto at = [&](int dy, int dx) { return k.items[(dy + 3) * 7 + dx + 3]; };
        // At angle 0 with hSquared 4, two steps along give 2² / 2 / 4 = 0.5 and one step across
        // gives 2 * 1² / 4 = 0.5, so both weights are exp(-0.5) before normalising.
        EXPECT_NEAR(at(tc.alongDy, tc.alongDx), at(tc.acrossDy, tc.acrossDx), 1e-7);
        EXPECT_NEAR(at(-tc.alongDy, -tc.alongDx), at(tc.acrossDy, tc.acrossDx), 1e-7);
        // Swapping dy and dx turns two steps along into two steps across, whose exponent is 2 * 2²
        // / 4 = 2, so a kernel stretched the wrong way fails here.
        EXPECT_GT(at(tc.alongDy, tc.alongDx), at(tc.alongDx, tc.alongDy));
    }
}

// Going from 25 weights to 9 shows that neither the old count nor the old normaliser survives a
// second call.
TEST(FormKernels, FormingAgainReplacesTheKernels) {
    StageRun engine = engineWithStructure(1, 1, StructInf(10.0, 1.0, 2.0, -1.0), 1.0f);
    engine.formKernels(2, 5);
    engine.formKernels(1, 3);
    ASSERT_EQ(engine.kernels.rowTable[0][0].count, 9);
    EXPECT_NEAR(weightSum(engine.kernels.rowTable[0][0]), 1.0, 1e-6);
}
