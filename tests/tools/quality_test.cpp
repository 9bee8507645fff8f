// The filter as a whole, judged by its result: the recommended single-look
// setting must still remove most of the speckle of a synthetic scene. Unit
// tests pin each stage down; this one fails when a change leaves every stage
// plausible but the filter no longer despeckles (regions that stop growing, a
// biased estimate).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "tests/app/tool_runner.h"
#include "tests/tools/tool_runner.h"
#include "tools/eval/image_loading.h"
#include "tools/eval/metrics.h"

namespace {

using despeckle_tools::loadImage;
using despeckle_tools::psnr;
using despeckle_tools::ratioStats;
using despeckle_tools::SpeckleStats;

// ENL T h KerR Windowsize Patchsize for single-look images, and the K of
// --min-region that goes with them, as --help recommends them.
const std::vector<std::string> kSingleLook = {"0.5", "0.45", "0.7875", "0.75", "15", "9"};
const std::string kSingleLookMinRegion = "5";

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

TEST(RecommendedSetting, TestedSingleLookSettingIsTheOneTheHelpGives) {
    EXPECT_NE(helpText().find("L=1   " + joined(kSingleLook) + "  K " + kSingleLookMinRegion + " "),
              std::string::npos)
        << helpText();
}

struct SceneCase {
    const char* name;
    int rows;
    int cols;
    std::uint64_t seed;
};

using FilterQuality = ToolTest;

TEST_F(FilterQuality, RecommendedSingleLookSettingRemovesSpeckle) {
    const SceneCase scenes[] = {
        {"square", 128, 128, 7},
        {"wide", 96, 160, 8},
    };
    for (const SceneCase& scene : scenes) {
        SCOPED_TRACE(scene.name);
        const std::string noisyName = std::string(scene.name) + ".bmp";
        const std::string noisy = path(noisyName);
        const std::string clean = path(std::string(scene.name) + "_clean.bmp");
        const ToolResult made =
            run("make-scene", {"--rows", std::to_string(scene.rows), "--cols",
                               std::to_string(scene.cols), "--looks", "1", "--seed",
                               std::to_string(scene.seed), "--out", noisy, "--clean", clean});
        ASSERT_EQ(made.status, 0) << made.err;

        // The named form, since the classic one has no region completion;
        // every number is given, so that the run is the setting checked
        // against the help above whatever row --looks 1 picks.
        const char* const options[] = {"--enl",           "--threshold", "--bandwidth",
                                       "--kernel-radius", "--window",    "--patch"};
        std::vector<std::string> args = {"--looks", "1"};
        for (std::size_t k = 0; k < kSingleLook.size(); ++k)
            args.insert(args.end(), {options[k], kSingleLook[k]});
        const std::string filteredName = std::string(scene.name) + "_filtered.bmp";
        args.insert(args.end(),
                    {"--min-region", kSingleLookMinRegion, noisy, "-o", path(filteredName)});
        const despeckle_test::ToolRun filtered = despeckle_test::runTool(args, dir);
        ASSERT_EQ(filtered.status, 0) << filtered.out << filtered.err;

        Matrix<double> input, output, reference;
        std::string error;
        ASSERT_TRUE(loadImage(noisy, &input, &error)) << error;
        ASSERT_TRUE(loadImage(path(filteredName), &output, &error)) << error;
        ASSERT_TRUE(loadImage(clean, &reference, &error)) << error;

        const double gain = psnr(output, reference, 255.0) - psnr(input, reference, 255.0);
        EXPECT_GE(gain, 8.0);
        const SpeckleStats ratio = ratioStats(input, output);
        EXPECT_NEAR(ratio.mean, 1.0, 0.1);
    }
}

}  // namespace
