// --looks auto on rasters read through GDAL into a GeoTIFF (the streamed
// run): the same pixels as --looks with a number of the same preset row, and
// the estimate in the result's processing record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_test_files.h"
#include "tests/tools/tool_runner.h"

namespace {

using despeckle_test::runTool;
using despeckle_test::ToolRun;
using gdal_test::readRaster;
using MakeSceneAndFilter = ToolTest;

TEST_F(MakeSceneAndFilter, LooksAutoStreamsTheRowOfItsEstimateAndRecordsIt) {
    // Correlated speckle of 4.4 looks (Hamming weight at oversampling 1.25):
    // the row of 4.
    const ToolResult made =
        run("make-scene", {"--rows", "512", "--cols", "480", "--looks", "4.4", "--oversampling",
                           "1.25", "--seed", "3", "--tif", path("scene.tif")});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NE(made.out.find("speckle-correlation lag1-rows 0.5"), std::string::npos) << made.out;
    const ToolRun automatic =
        runTool({"--looks", "auto", "--json", "scene.tif", "-o", "auto.tif"}, dir, {});
    ASSERT_EQ(automatic.status, 0) << automatic.err;
    // The same row, shifted by the correlation rule for the recorded
    // estimate of the correlation.
    const gdal_test::RasterContents a = readRaster(path("auto.tif"));
    ASSERT_TRUE(a.opened);
    const ToolRun given =
        runTool({"--looks", "4.4", "--speckle-correlation",
                 a.metadataItem("DESPECKLE_SPECKLE_CORRELATION"), "scene.tif", "-o", "given.tif"},
                dir, {});
    ASSERT_EQ(given.status, 0) << given.err;
    const gdal_test::RasterContents g = readRaster(path("given.tif"));
    ASSERT_TRUE(a.opened && g.opened);
    EXPECT_TRUE(a.values == g.values);
    EXPECT_EQ(a.metadataItem("DESPECKLE_PARAMETERS"), g.metadataItem("DESPECKLE_PARAMETERS"));
    EXPECT_NEAR(std::stod(a.metadataItem("DESPECKLE_LOOKS")), 4.4, 0.44);
    EXPECT_EQ(a.metadataItem("DESPECKLE_LOOKS_ESTIMATED"), "YES");
    EXPECT_NEAR(std::stod(a.metadataItem("DESPECKLE_SPECKLE_CORRELATION")), 0.55, 0.05);
    const std::string estimate = a.metadataItem("DESPECKLE_SPECKLE_ESTIMATE");
    EXPECT_EQ(estimate.rfind("looks=", 0), 0u) << estimate;
    EXPECT_NE(estimate.find(" block_side=32"), std::string::npos) << estimate;
    // --looks 4.4 with the correlation records those two and no estimate.
    EXPECT_EQ(g.metadataItem("DESPECKLE_LOOKS"), "4.4");
    EXPECT_EQ(g.metadataItem("DESPECKLE_LOOKS_ESTIMATED"), "");
    EXPECT_EQ(g.metadataItem("DESPECKLE_SPECKLE_CORRELATION"),
              a.metadataItem("DESPECKLE_SPECKLE_CORRELATION"));
    EXPECT_EQ(g.metadataItem("DESPECKLE_SPECKLE_ESTIMATE"), "");
    EXPECT_NE(automatic.out.find("\"speckle_estimate\": {\"looks\": "), std::string::npos);
}

TEST_F(MakeSceneAndFilter, LooksAutoOnARasterWithoutHomogeneousAreasWritesNothing) {
    ASSERT_EQ(run("make-scene",
                  {"--rows", "40", "--cols", "40", "--looks", "2", "--tif", path("small.tif")})
                  .status,
              0);
    const ToolRun r = runTool({"--looks", "auto", "small.tif", "-o", "out.tif"}, dir, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: small.tif has too few homogeneous areas", 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.tif")));
}

}  // namespace
