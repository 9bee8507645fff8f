/*
 * Runs the despeckle-eval tool as a whole and checks its exit status, standard output and standard
 * error. DespeckleEvalScene first calls make-scene in its set-up, so its tests start with a
 * speckled image, its clean version, a text copy and the background box as a string. Tests of bad
 * calls walk a table of arguments and expected messages, while tests of good calls look for
 * fragments of the JSON or table output. Size, seed and looks used in the test bodies repeat those
 * of the set-up and must change with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imageio/bmp_reader.h"
#include "tests/tools/tool_runner.h"
#include "tools/scene/synthetic_scene.h"

namespace {

using despeckle_tools::SyntheticScene;

using DespeckleEval = ToolTest;

// The message is the whole text expected on standard error without its final newline, which the
// loops add before comparing for equality. It is a std::string because some messages contain paths
// known only at run time.
struct BadCall {
    const char* what;
    std::vector<std::string> args;
    std::string message;
};

TEST_F(DespeckleEval, BadCallsFailWithOneLine) {
    // Nothing here creates this file, so the calls that expect a complaint about an option also
    // show that options are checked before a file is opened. The last entry has valid options and
    // gets as far as opening it.
    const std::string missing = path("missing.bmp");
    // The ends r1 and c1 are exclusive: 5,0,5,4 runs from row 5 up to but not including row 5, so
    // it holds no row although its columns 0 to 3 are fine.
    const std::vector<BadCall> calls = {
        {"no filtered image", {"--input", missing}, "Error: option --filtered is missing!"},
        {"box of three numbers",
         {"--input", missing, "--filtered", missing, "--box", "1,2,3"},
         "Error: --box must be 4 comma-separated non-negative integers, not \"1,2,3\"!"},
        {"box with a word",
         {"--input", missing, "--filtered", missing, "--box", "1,2,x,4"},
         "Error: --box must be 4 comma-separated non-negative integers, not \"1,2,x,4\"!"},
        {"empty box",
         {"--input", missing, "--filtered", missing, "--box", "5,0,5,4"},
         "Error: --box 5,0,5,4 is empty (needs r0 < r1 and c0 < c1)!"},
        {"negative peak",
         {"--input", missing, "--filtered", missing, "--peak", "-1"},
         "Error: --peak must be a positive number, not \"-1\"!"},
        {"missing file",
         {"--input", missing, "--filtered", missing},
         "Error: " + missing + " can not be opened (No such file or directory)!"},
    };
    for (const BadCall& call : calls) {
        SCOPED_TRACE(call.what);
        const ToolResult r = run("despeckle-eval", call.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, call.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// A small scene with its clean version and text copy, and its background box.
class DespeckleEvalScene : public ToolTest {
  protected:
    // A fatal assertion in here makes GoogleTest skip the test body, so no test goes on without
    // its images or with an empty box.
    void SetUp() override {
        ToolTest::SetUp();
        const ToolResult r = run("make-scene", {"--rows", "64", "--cols", "48", "--looks", "2",
                                                "--seed", "9", "--out", path("n.bmp"), "--clean",
                                                path("c.bmp"), "--text", path("n"), "--boxes"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The first line must read "background r0,c0,r1,c1"; what follows the word and its space
        // is later passed to --box unchanged. Searching backwards from position 0 can match at the
        // start only, so it acts as a prefix test.
        const std::string first = r.out.substr(0, r.out.find('\n'));
        ASSERT_EQ(first.rfind("background ", 0), 0u) << r.out;
        box = first.substr(std::string("background ").size());
    }
    std::string box;
};

TEST_F(DespeckleEvalScene, GeneratedBmpReadsBackAsTheScene) {
    Matrix<double> channels[3];
    std::string error;
    ASSERT_EQ(readBmp(channels, std::fopen(path("n.bmp").c_str(), "rb"), "n.bmp", &error), 1)
        << error;
    // The generator is asked again for the picture that the set-up wrote, so 64, 48, seed 9 and
    // 2.0 looks have to equal the arguments there. Comparing row r with row r also shows that the
    // reader undoes the bottom-up order of the file.
    const SyntheticScene scene(64, 48);
    std::vector<std::uint8_t> row(48);
    for (int r = 0; r < 64; ++r) {
        scene.noisyRow(r, 9, 2.0, row.data());
        // A fatal check stops at the first wrong pixel instead of reporting up to 3072 of them.
        for (int c = 0; c < 48; ++c) ASSERT_EQ(channels[0].elementAt(r, c), row[c]);
    }
}

TEST_F(DespeckleEvalScene, UnfilteredImageScoresNoGain) {
    // The filtered image is the text copy, which make-scene stored as n.bin for the argument n. It
    // holds the same grey levels as n.bmp, so both have the same PSNR against the clean image and
    // the gain is 0.
    const ToolResult r =
        run("despeckle-eval", {"--input", path("n.bmp"), "--filtered", path("n.bin"), "--reference",
                               path("c.bmp"), "--box", box, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"psnr_gain_db\": 0,"), std::string::npos) << r.out;
    // Equal images give the ratio 1 at all 64 * 48 = 3072 pixels; its variance is 0, hence the
    // infinite ENL.
    EXPECT_NE(r.out.find("\"ratio\": {\"mean\": 1, \"enl\": \"inf\", \"pixels\": 3072, "
                         "\"excluded\": 0}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

TEST_F(DespeckleEvalScene, PerfectFilterScoresInfinitePsnrAndFullSimilarity) {
    const ToolResult r =
        run("despeckle-eval", {"--input", path("n.bmp"), "--filtered", path("c.bmp"), "--reference",
                               path("c.bmp"), "--box", box, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The clean image is compared with itself, so the squared error is 0 and the PSNR infinite,
    // written as a string because JSON has no number for infinity. The mean intensity 4900 is the
    // square of the background amplitude 70.
    EXPECT_NE(r.out.find("\"filtered\": {\"psnr_db\": \"inf\", \"ssim\": 1, \"edge_index\": 1, "
                         "\"box_mean_intensity\": 4900, \"box_enl\": \"inf\"}"),
              std::string::npos)
        << r.out;
}

TEST_F(DespeckleEvalScene, TableShowsEveryMeasure) {
    const ToolResult r = run("despeckle-eval",
                             {"--input", path("n.bmp"), "--filtered", path("c.bmp"), "--box", box});
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline before and the space after a label pin it to the start of a table row, so the
    // same words further along a line do not count.
    for (const char* line : {"PSNR [dB]", "PSNR gain [dB]", "SSIM", "edge index",
                             "box mean intensity", "box ENL", "ratio mean", "ratio ENL"})
        EXPECT_NE(r.out.find(std::string("\n") + line + " "), std::string::npos) << line;
    // Without a reference there is nothing to compare with.
    EXPECT_NE(r.out.find("\nPSNR [dB]                             -              -\n"),
              std::string::npos)
        << r.out;
}

TEST_F(DespeckleEvalScene, ImagesThatDoNotFitAreRejected) {
    // No seed is given since the pixels do not matter: the errors expected for this image concern
    // its width alone.
    ASSERT_EQ(run("make-scene",
                  {"--rows", "64", "--cols", "47", "--looks", "2", "--out", path("narrow.bmp")})
                  .status,
              0);
    // The box 0,0,65,10 goes one row too far: r1 is exclusive, so 64 is the largest value that
    // fits 64 rows.
    const std::vector<BadCall> calls = {
        {"filtered of another size",
         {"--input", path("n.bmp"), "--filtered", path("narrow.bmp")},
         "Error: " + path("narrow.bmp") + " is 64 x 47 pixels but " + path("n.bmp") +
             " is 64 x 48!"},
        {"reference of another size",
         {"--input", path("n.bmp"), "--filtered", path("n.bmp"), "--reference", path("narrow.bmp")},
         "Error: " + path("narrow.bmp") + " is 64 x 47 pixels but " + path("n.bmp") +
             " is 64 x 48!"},
        {"box outside",
         {"--input", path("n.bmp"), "--filtered", path("n.bmp"), "--box", "0,0,65,10"},
         "Error: --box 0,0,65,10 reaches outside the 64 x 48 image!"},
        {"not an image",
         {"--input", path("junk.bmp"), "--filtered", path("n.bmp")},
         "Error: " + path("junk.bmp") + " holds no image (not a BMP file, or of no pixels)!"},
    };
    // The table holds just the name, so the file can be made after it but must exist before the
    // loop. Otherwise the last call would fail on opening the file and not on its content.
    std::FILE* junk = std::fopen(path("junk.bmp").c_str(), "wb");
    std::fputs("hello", junk);
    std::fclose(junk);
    for (const BadCall& call : calls) {
        SCOPED_TRACE(call.what);
        const ToolResult r = run("despeckle-eval", call.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, call.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(DespeckleEvalScene, SpeckleLeftInPlaceCountsAsSpikesUnlessTheReferenceHasThem) {
    // The speckled scene as its own result: every raw outlier is a spike;
    // against itself as the reference, none is (they are "point targets").
    const ToolResult raw =
        run("despeckle-eval", {"--input", path("n.bmp"), "--filtered", path("n.bmp"), "--reference",
                               path("c.bmp"), "--json"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    // The count follows this key directly, and std::stoi stops at the comma after the digits, so
    // no JSON parser is needed.
    const std::string key = "\"spikes\": {\"count\": ";
    const std::size_t at = raw.out.find(key);
    ASSERT_NE(at, std::string::npos) << raw.out;
    EXPECT_GT(std::stoi(raw.out.substr(at + key.size())), 100) << raw.out;
    // Border pixels lack some of their eight neighbours and are not counted, which leaves (64 - 2)
    // * (48 - 2) = 2852.
    EXPECT_NE(raw.out.find("\"interior\": 2852, "), std::string::npos) << raw.out;

    // Input and result stay as before and the reference changes from the clean to the speckled
    // image. The outliers are then in the reference too, so the count falls to 0 while the
    // interior stays the same.
    const ToolResult self =
        run("despeckle-eval", {"--input", path("n.bmp"), "--filtered", path("n.bmp"), "--reference",
                               path("n.bmp"), "--json"});
    ASSERT_EQ(self.status, 0) << self.err;
    EXPECT_NE(self.out.find("\"spikes\": {\"count\": 0, \"interior\": 2852, \"per_10000\": 0}"),
              std::string::npos)
        << self.out;
}

#ifdef DESPECKLE_GDAL_LIBRARY
TEST_F(DespeckleEvalScene, GeoTiffsAreReadInFullPrecision) {
    // make-scene's GeoTIFF holds the speckled amplitudes before the BMP's
    // rounding: scored against the BMP it differs, against itself it is equal.
    ASSERT_EQ(run("make-scene", {"--rows", "64", "--cols", "48", "--looks", "2", "--seed", "9",
                                 "--tif", path("n.tif")})
                  .status,
              0);
    const ToolResult same =
        run("despeckle-eval", {"--input", path("n.tif"), "--filtered", path("n.tif"), "--reference",
                               path("n.tif"), "--json"});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.out.find("\"filtered\": {\"psnr_db\": \"inf\""), std::string::npos) << same.out;
    const ToolResult rounded =
        run("despeckle-eval", {"--input", path("n.tif"), "--filtered", path("n.tif"), "--reference",
                               path("n.bmp"), "--json"});
    ASSERT_EQ(rounded.status, 0) << rounded.err;
    // The infinite PSNR must not be found here, because rounding to whole grey levels leaves a
    // squared error above 0.
    EXPECT_EQ(rounded.out.find("\"filtered\": {\"psnr_db\": \"inf\""), std::string::npos)
        << rounded.out;

    const ToolResult missing =
        run("despeckle-eval", {"--input", path("none.tif"), "--filtered", path("n.tif")});
    EXPECT_EQ(missing.status, 1);
    // The exact wording is left open, in contrast to the BMP cases; the message just has to name
    // the file and fill a single line.
    EXPECT_NE(missing.err.find(path("none.tif")), std::string::npos) << missing.err;
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
    EXPECT_EQ(missing.out, "");
}
#endif

}  // namespace
