#include "filter/kernel_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter/test_engine.h"

// The kernels equal formPixelKernel's bit for bit (the mirrored half
// included), for the records of a real structure estimate, for random records
// and for the corner cases of the formula: default records, isotropic and
// strongly elongated structure, axis-aligned angles and a record that is not
// a number, runs of equal records and exponents around the point below which
// exp is no longer evaluated; for patch sizes 1 to 9.
TEST(KernelRows, KernelsEqualFormPixelKernel) {
    StageRun f;
    despeckle_test::setParameters(f, 1.0f, 11, 5, 1.5f, 1.0f, 0.45f);
    despeckle_test::setSpeckledImage(f, 6, 7, 3);
    f.raiseFloor();
    f.estimateStructure();
    std::vector<StructInf> records(f.structure.data, f.structure.data + f.structure.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<StructInf> special = {
        StructInf(),
        StructInf(0.0, 1.0, 1.0, -1.0),
        StructInf(90.0, 0.3, 7.5, -1.0),
        StructInf(45.0, 2.0, 1.0, -1.0),
        StructInf(179.9, 0.01, 40.0, -1.0),
        StructInf(30.0, nan, 2.0, -1.0),
    };
    records.insert(records.end(), special.begin(), special.end());
    // Runs of one record (whose kernel is copied), broken by a record that
    // differs only in the sign of a zero or in the last bit of a field; and
    // isotropic records whose exponent at (2, 2), -8 * scale / h^2, falls
    // just above, at and just below -104 for h = 1, where exp is no longer
    // evaluated, and far below it.
    const double inf = std::numeric_limits<double>::infinity();
    const double justAbove13 = std::nextafter(13.0, 14.0);
    const std::vector<StructInf> repeated = {
        StructInf(0.0, 0.5, 1.0, -1.0),
        StructInf(0.0, 0.5, 1.0, -1.0),
        StructInf(-0.0, 0.5, 1.0, -1.0),
        StructInf(-0.0, 0.5, 1.0, -1.0),
        StructInf(60.0, 0.5, 3.0, -1.0),
        StructInf(60.0, 0.5, 3.0, -1.0),
        StructInf(60.0, std::nextafter(0.5, 1.0), 3.0, -1.0),
        StructInf(60.0, 0.5, 3.0, -1.0),
        StructInf(0.0, std::nextafter(13.0, 0.0), 1.0, -1.0),
        StructInf(0.0, 13.0, 1.0, -1.0),
        StructInf(0.0, justAbove13, 1.0, -1.0),
        StructInf(0.0, 52.0, 1.0, -1.0),
        StructInf(0.0, 103.9, 1.0, -1.0),
        StructInf(0.0, 104.1, 1.0, -1.0),
        StructInf(0.0, 1e300, 1.0, -1.0),
        StructInf(0.0, inf, 1.0, -1.0),
        StructInf(0.0, inf, 1.0, -1.0),
        StructInf(30.0, nan, 2.0, -1.0),
        StructInf(30.0, nan, 2.0, -1.0),
    };
    records.insert(records.end(), repeated.begin(), repeated.end());
    // And records spread over the whole range of angles, scales and
    // elongations.
    std::mt19937 gen(6);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 200; ++i)
        records.emplace_back(180.0 * unit(gen), 2.0 * unit(gen), 1.0 + 30.0 * unit(gen), -1.0);

    // The reference reads its records from the engine's structure matrix.
    f.structure.resize(1, static_cast<int>(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) f.structure.data[i] = records[i];

    for (SimdLevel simd : supportedSimdLevels()) {
        for (int half = 0; half <= 4; ++half) {
            for (float h : {1.5f, 0.7f, 1.0f}) {
                SCOPED_TRACE("half " + std::to_string(half) + ", h " + std::to_string(h) +
                             ", simd " + std::to_string(static_cast<int>(simd)));
                f.hSquared = h * h;
                const int size = 2 * half + 1;
                std::vector<float> kernels(records.size() * size * size);
                formKernelRows(records.data(), static_cast<int>(records.size()), half, f.hSquared,
                               kernels.data(), simd);
                oval_Array<float> kernel;
                for (std::size_t i = 0; i < records.size(); ++i) {
                    f.formPixelKernel(static_cast<int>(i), 0, half, size, kernel);
                    ASSERT_EQ(kernel.count, size * size);
                    EXPECT_EQ(std::memcmp(kernel.items, kernels.data() + i * size * size,
                                          sizeof(float) * size * size),
                              0)
                        << "record " << i;
                }
            }
        }
    }
}
