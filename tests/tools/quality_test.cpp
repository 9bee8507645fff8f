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

// ENL T h KerR Windowsize Patchsize for single-look images, as --help and the
// README recommend them.
const std::vector<std::string> kSingleLook = {"1", "0.35", "0.875", "1.25", "9", "7"};

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

TEST(RecommendedSetting, TestedSingleLookSettingIsTheOneTheHelpGives) {
    EXPECT_NE(helpText().find("L = 1   " + joined(kSingleLook) + " "), std::string::npos)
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

        std::vector<std::string> args = {noisy};
        args.insert(args.end(), kSingleLook.begin(), kSingleLook.end());
        args.push_back("1");
        const despeckle_test::ToolRun filtered = despeckle_test::runTool(args, dir);
        ASSERT_EQ(filtered.status, 0) << filtered.out << filtered.err;

        Matrix<double> input, output, reference;
        std::string error;
        ASSERT_TRUE(loadImage(noisy, &input, &error)) << error;
        ASSERT_TRUE(
            loadImage(path(noisyName + "_TANOVEX/" + noisyName + "_T1.bmp"), &output, &error))
            << error;
        ASSERT_TRUE(loadImage(clean, &reference, &error)) << error;

        const double gain = psnr(output, reference, 255.0) - psnr(input, reference, 255.0);
        EXPECT_GE(gain, 8.0);
        const SpeckleStats ratio = ratioStats(input, output);
        EXPECT_NEAR(ratio.mean, 1.0, 0.1);
    }
}

}  // namespace
