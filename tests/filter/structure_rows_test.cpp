#include "filter/structure_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter/test_engine.h"

namespace {

bool sameBits(const StructInf& a, const StructInf& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct StructureCase {
    int rows;
    int cols;
    float kernelRadius;  // half size (int)(KerR*6 + 0.5)
    bool flat = false;   // flat fields instead of speckle
};

}  // namespace

// Every band layout gives the records of the whole-image stage bit for bit:
// rows one by one, bands of three, and the whole image in one band; on
// images smaller than the windows, single rows and columns, one and two rows
// wide enough for the SVDs in lanes (neighbourhoods of 3 and 6 pairs), and
// rows wider than one vector run of the contrast sums; and on flat fields, whose
// contrasts fall in the dead zone.
TEST(StructureRows, RecordsEqualTheWholeImageStage) {
    const StructureCase cases[] = {{1, 1, 1.0f},  {1, 8, 1.0f},        {8, 1, 1.0f},
                                   {3, 5, 1.0f},  {20, 17, 1.0f},      {11, 70, 1.0f},
                                   {9, 12, 0.5f}, {16, 9, 2.5f},       {1, 40, 1.0f},
                                   {2, 41, 1.0f}, {14, 23, 1.0f, true}};
    for (const StructureCase& tc : cases) {
        StageRun f;
        despeckle_test::setParameters(f, tc.kernelRadius, 11, 5, 1.5f, 1.0f, 0.45f);
        if (tc.flat) {
            // Flat fields with a step and a slope: contrasts in the dead zone,
            // rising and falling ones, and zero contrast sums.
            despeckle_test::setImage(f, tc.rows, tc.cols, [](int r, int c) {
                return c < 7 ? 50.0 : (r < 5 ? 50.0 + 1e-9 * c : 120.0 + 0.25 * r);
            });
        } else {
            despeckle_test::setSpeckledImage(f, tc.rows, tc.cols, 7u + tc.rows * 3u + tc.cols);
        }
        f.raiseFloor();
        f.estimateStructure();
        const int half = f.buildDirectionalWindows();
        for (SimdLevel simd : supportedSimdLevels()) {
            for (int bandRows : {1, 3, tc.rows}) {
                SCOPED_TRACE(std::to_string(tc.rows) + " x " + std::to_string(tc.cols) + ", half " +
                             std::to_string(half) + ", band rows " + std::to_string(bandRows) +
                             ", simd " + std::to_string(static_cast<int>(simd)));
                StructureRows rowsOfStructure(f.image, f.windows, simd);
                std::vector<StructInf> records(static_cast<std::size_t>(f.rows) * f.cols);
                for (int r0 = 0; r0 < f.rows; r0 += bandRows) {
                    const int r1 = std::min(f.rows, r0 + bandRows);
                    rowsOfStructure.estimate(r0, r1, records.data() + r0 * f.cols);
                }
                int mismatches = 0;
                for (int i = 0; i < f.structure.size(); ++i)
                    if (!sameBits(records[i], f.structure.data[i])) ++mismatches;
                EXPECT_EQ(mismatches, 0);
            }
        }
    }
}

// The same object serves band after band in any order, as a worker takes
// them: later bands do not see scratch left by earlier ones.
TEST(StructureRows, BandsInAnyOrderOnOneObject) {
    StageRun f;
    despeckle_test::setParameters(f, 1.0f, 11, 5, 1.5f, 1.0f, 0.45f);
    despeckle_test::setSpeckledImage(f, 13, 10, 99);
    f.raiseFloor();
    f.estimateStructure();
    f.buildDirectionalWindows();
    StructureRows rowsOfStructure(f.image, f.windows, bestSimdLevel());
    std::vector<StructInf> records(static_cast<std::size_t>(f.rows) * f.cols);
    const int bands[][2] = {{9, 13}, {0, 1}, {4, 9}, {1, 4}};
    for (const auto& band : bands)
        rowsOfStructure.estimate(band[0], band[1], records.data() + band[0] * f.cols);
    for (int i = 0; i < f.structure.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameBits(records[i], f.structure.data[i]));
    }
}
