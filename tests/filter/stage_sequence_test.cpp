// The three stages run one after the other, as a run of the tool does.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "filter/test_engine.h"

namespace {

struct SizeCase {
    int rows;
    int cols;
};

std::string runStages(StageRun& engine) {
    testing::internal::CaptureStdout();
    engine.raiseFloor();
    engine.estimateStructure();
    engine.formKernels(engine.patchSize / 2, engine.patchSize);
    engine.growRegions();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Images of any size, also smaller than the windows and patches, are filtered;
// the stages print nothing.
TEST(StageSequence, FiltersImagesOfAnySize) {
    const SizeCase cases[] = {{1, 1}, {1, 6}, {5, 1}, {2, 2}, {3, 4}, {12, 9}};
    for (const SizeCase& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.rows) + " x " + std::to_string(tc.cols));
        StageRun engine;
        despeckle_test::setParameters(engine, 1.0f, 7, 5, 1.0f, 1.0f, 0.6f);
        despeckle_test::setSpeckledImage(engine, tc.rows, tc.cols, 17);
        EXPECT_EQ(runStages(engine), "");
        ASSERT_EQ(engine.result.rows, tc.rows);
        ASSERT_EQ(engine.result.cols, tc.cols);
        double lo = engine.image.data[0], hi = lo;
        for (int i = 0; i < engine.image.size(); ++i) {
            lo = std::min(lo, engine.image.data[i]);
            hi = std::max(hi, engine.image.data[i]);
        }
        for (int i = 0; i < engine.result.size(); ++i) {
            const StructInf& rec = engine.structure.data[i];
            EXPECT_TRUE(std::isfinite(rec.angle) && std::isfinite(rec.scale) &&
                        std::isfinite(rec.elongation));
            // A root mean square of image values lies within their range.
            EXPECT_GE(engine.result.data[i], lo * (1 - 1e-12));
            EXPECT_LE(engine.result.data[i], hi * (1 + 1e-12));
        }
        if (tc.rows * tc.cols == 1) {
            EXPECT_EQ(engine.result.data[0], engine.image.data[0]);
        }
    }
}
