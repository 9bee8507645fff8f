/*
 * Tests the make-scene tool and the SyntheticScene generator behind it. Tests of the tool run it,
 * read the written files back as bytes and compare them with each other, with rows computed
 * directly from the generator, with the output of writeBmp or with stored sample files. Tests of
 * the generator check the statistics of the speckle and the layout of the clean scene without
 * running the tool. The two sides agree only if size, seed and looks in a command line equal the
 * arguments given to the generator. A final table covers bad calls, which must leave no file
 * behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/bmp_writer.h"
#include "tests/tools/tool_runner.h"
#include "tools/scene/synthetic_scene.h"

namespace {

using despeckle_tools::SceneBox;
using despeckle_tools::SyntheticScene;

// The bytes go through unsigned char first, because a plain char may be signed and a byte of 128
// or more would then set the upper bits as well. The bytes 36 04 00 00 (hex) give 0x436 = 1078.
// The position at + 3 must lie inside the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Both bytes are promoted to int before they are joined, so the value is at most 65535 and the
// outer cast loses nothing.
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

using MakeScene = ToolTest;

// The width 61 is not a multiple of 4, so the rows in the file need padding, and 1.5 looks is not
// a whole number. Seed and thread count are parameters because they are what the callers vary.
std::vector<std::string> sceneArgs(const std::string& out, const std::string& seed,
                                   const std::string& threads = "2") {
    return {"--rows", "97", "--cols",    "61",    "--looks", "1.5",
            "--seed", seed, "--threads", threads, "--out",   out};
}

TEST_F(MakeScene, SameSeedGivesTheSameBytesAndOtherSeedsDiffer) {
    ASSERT_EQ(run("make-scene", sceneArgs(path("a.bmp"), "11")).status, 0);
    ASSERT_EQ(run("make-scene", sceneArgs(path("b.bmp"), "11")).status, 0);
    ASSERT_EQ(run("make-scene", sceneArgs(path("c.bmp"), "12")).status, 0);
    const std::string a = readFileBytes(path("a.bmp"));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, readFileBytes(path("b.bmp")));
    const std::string c = readFileBytes(path("c.bmp"));
    // Without equal sizes the next check would prove little, since strings of unequal length
    // differ even when no pixel has changed.
    ASSERT_EQ(a.size(), c.size());
    EXPECT_NE(a, c);
    EXPECT_EQ(a.compare(0, 1078, c, 0, 1078), 0);  // headers agree, pixels differ
}

TEST_F(MakeScene, NumberOfThreadsDoesNotChangeTheBytes) {
    // Only the thread count differs between the two calls, so the noise of a row must not depend
    // on which thread computes it or when.
    ASSERT_EQ(run("make-scene", sceneArgs(path("one.bmp"), "5", "1")).status, 0);
    ASSERT_EQ(run("make-scene", sceneArgs(path("many.bmp"), "5", "4")).status, 0);
    EXPECT_EQ(readFileBytes(path("one.bmp")), readFileBytes(path("many.bmp")));
}

TEST_F(MakeScene, CleanSceneDependsOnTheSizeOnly) {
    // The lambda uses EXPECT_EQ because the ASSERT macros leave the function without a value,
    // which one that returns a string can not do.
    auto clean = [&](const std::string& name, const std::string& looks, const std::string& seed) {
        EXPECT_EQ(run("make-scene", {"--rows", "40", "--cols", "50", "--looks", looks, "--seed",
                                     seed, "--clean", path(name)})
                      .status,
                  0);
        return readFileBytes(path(name));
    };
    const std::string a = clean("a.bmp", "1", "1");
    // Looks and seed change together, so a clean image that picked up either of them would differ
    // here.
    EXPECT_EQ(a, clean("b.bmp", "8", "99"));
}

// The BMP holds the generator's rows bottom-up, padded, with the header of an
// 8-bit grey file; the text file holds the same grey levels top-down.
TEST_F(MakeScene, BmpAndTextHoldTheGeneratorsRows) {
    const int rows = 9, cols = 7;  // stride 8: one pad byte per row
    ASSERT_EQ(
        run("make-scene", {"--rows", "9", "--cols", "7", "--looks", "1", "--seed", "3", "--out",
                           path("n.bmp"), "--clean", path("c.bmp"), "--text", path("n")})
            .status,
        0);
    const std::string bmp = readFileBytes(path("n.bmp"));
    const int stride = 8;
    // Before the pixels come 14 + 40 bytes of headers and 256 palette entries of 4 bytes, 1078 in
    // all. With 9 rows of 8 bytes the file has 1150 bytes.
    ASSERT_EQ(bmp.size(), 1078u + stride * rows);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(bmp, 2), bmp.size());
    EXPECT_EQ(le32(bmp, 10), 1078u);
    EXPECT_EQ(le32(bmp, 14), 40u);
    EXPECT_EQ(le32(bmp, 18), static_cast<std::uint32_t>(cols));
    // A positive height stands for rows stored bottom-up, which the offset computed in the loop
    // below relies on.
    EXPECT_EQ(le32(bmp, 22), static_cast<std::uint32_t>(rows));
    EXPECT_EQ(le16(bmp, 26), 1);
    EXPECT_EQ(le16(bmp, 28), 8);
    EXPECT_EQ(le32(bmp, 30), 0u);
    EXPECT_EQ(le32(bmp, 34), static_cast<std::uint32_t>(stride * rows));
    for (int k = 0; k < 256; ++k) {
        // Entry k is the grey k, so the byte of a pixel is its grey level. The expected string is
        // built from a list of characters, because a C string would end at the first zero byte.
        const std::string entry = bmp.substr(54 + 4 * k, 4);
        EXPECT_EQ(entry, std::string({char(k), char(k), char(k), 0})) << "colour " << k;
    }

    const SyntheticScene scene(rows, cols);
    // The argument n of --text produced n.bin. This one stream is read on in the loops below, so
    // they must visit rows and columns in the order of the text.
    std::istringstream text(readFileBytes(path("n.bin")));
    int textRows = 0, textCols = 0;
    text >> textRows >> textCols;
    EXPECT_EQ(textRows, rows);
    EXPECT_EQ(textCols, cols);
    const std::string clean = readFileBytes(path("c.bmp"));
    std::vector<std::uint8_t> noisyRow(cols), cleanRow(cols);
    for (int r = 0; r < rows; ++r) {
        // Seed 3 and 1.0 looks repeat the command line above.
        scene.noisyRow(r, 3, 1.0, noisyRow.data());
        scene.cleanRow(r, cleanRow.data());
        // Scene row 0 comes last in the file: r = 0 gives 1078 + 8 * 8 = 1142, and r = 8 gives
        // 1078.
        const std::size_t at = 1078 + static_cast<std::size_t>(rows - 1 - r) * stride;
        for (int c = 0; c < cols; ++c) {
            SCOPED_TRACE(testing::Message() << "row " << r << " col " << c);
            EXPECT_EQ(static_cast<unsigned char>(bmp[at + c]), noisyRow[c]);
            EXPECT_EQ(static_cast<unsigned char>(clean[at + c]), cleanRow[c]);
            // If the text ends too early the value stays -1, which no grey level equals.
            int value = -1;
            text >> value;
            EXPECT_EQ(value, noisyRow[c]);
        }
        // The byte after the 7 pixels is padding. It has to be a fixed 0, or equal scenes could
        // give unequal files.
        EXPECT_EQ(bmp[at + cols], 0);
    }
}

// The rows written one at a time make the same file as the system's own writer.
TEST_F(MakeScene, BmpIsWhatTheSystemsWriterWrites) {
    // Rows are padded to a multiple of 4 bytes, so these widths need 0, 3, 2 and 1 pad bytes,
    // which are all the cases there are.
    for (int cols : {4, 5, 6, 7}) {
        SCOPED_TRACE(cols);
        const std::string ours = path("ours.bmp");
        ASSERT_EQ(run("make-scene", {"--rows", "6", "--cols", std::to_string(cols), "--looks", "1",
                                     "--out", ours})
                      .status,
                  0);
        const SyntheticScene scene(6, cols);
        Matrix<int> m(6, cols);
        std::vector<std::uint8_t> row(cols);
        for (int r = 0; r < 6; ++r) {
            // The command above gives no --seed, so this seed of 1 also pins down the default of
            // the tool.
            scene.noisyRow(r, 1, 1.0, row.data());
            for (int c = 0; c < cols; ++c) m.rowTable[r][c] = row[c];
        }
        const std::string theirs = path("theirs.bmp");
        ASSERT_TRUE(writeBmp(m, std::fopen(theirs.c_str(), "wb")));
        EXPECT_EQ(readFileBytes(ours), readFileBytes(theirs));
    }
}

// Intensity ratio noisy^2 / clean^2 over a flat field: mean 1, ENL = looks.
class SceneSpeckle : public ::testing::TestWithParam<double> {};

// The noise is measured on the background box, where the clean amplitude is constant, so the
// spread of the ratios comes from the speckle and the rounding to grey levels.
TEST_P(SceneSpeckle, FlatFieldHasMeanOneAndEnlOfTheLooks) {
    const double looks = GetParam();
    const SyntheticScene scene(1024, 1024);
    SceneBox field;
    for (const SceneBox& b : scene.flatBoxes())
        if (b.name == "background") field = b;
    ASSERT_GT(field.r1, field.r0);
    std::vector<double> ratios;
    std::vector<std::uint8_t> row(1024);
    for (int r = field.r0; r < field.r1; ++r) {
        scene.noisyRow(r, 77, looks, row.data());
        for (int c = field.c0; c < field.c1; ++c) {
            // One division by the box's amplitude is right for all its pixels only if none of them
            // belongs to another feature of the scene.
            ASSERT_EQ(scene.amplitudeAt(r, c), field.amplitude);
            const double q = row[c] / field.amplitude;
            ratios.push_back(q * q);
        }
    }
    // The tolerances need a large sample. With 1 look a ratio has mean 1 and standard deviation 1,
    // so over 20000 independent pixels the mean scatters by about 1 / sqrt(20000) = 0.007, well
    // below the 0.02 allowed.
    ASSERT_GT(ratios.size(), 20000u);
    double sum = 0.0;
    for (double q : ratios) sum += q;
    const double mean = sum / ratios.size();
    double squares = 0.0;
    for (double q : ratios) squares += (q - mean) * (q - mean);
    const double enl = mean * mean / (squares / ratios.size());
    EXPECT_NEAR(mean, 1.0, 0.02);
    // Dividing by the looks makes the tolerance relative: it allows 0.06 at 1 look and 0.48 at 8
    // looks.
    EXPECT_NEAR(enl / looks, 1.0, 0.06);
}

INSTANTIATE_TEST_SUITE_P(Looks, SceneSpeckle, ::testing::Values(1.0, 2.0, 4.0, 8.0));

TEST(SyntheticScene, SmallAndLargeScenesLookAlike) {
    const SyntheticScene small(256, 256), large(2048, 2048), wide(300, 600);
    int agree = 0, agreeWide = 0, total = 0;
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            // The scenes are sampled at the middle of the cells of a 100 x 100 grid, by fraction
            // of height and width. For i = 0 the fraction is 0.005, which picks row 1 of 256 and
            // row 10 of 2048.
            const double fy = (i + 0.5) / 100, fx = (j + 0.5) / 100;
            const double a = small.amplitudeAt(int(fy * 256), int(fx * 256));
            agree += a == large.amplitudeAt(int(fy * 2048), int(fx * 2048));
            agreeWide += a == wide.amplitudeAt(int(fy * 300), int(fx * 600));
            ++total;
        }
    // Borders between areas fall on slightly different fractions at different sizes, so up to 299
    // of the 10000 samples may disagree.
    EXPECT_GT(agree, 0.97 * total);
    EXPECT_GT(agreeWide, 0.9 * total);  // only the round shapes keep their pixel size
    EXPECT_EQ(small.flatBoxes().size(), 4u);
    EXPECT_EQ(large.flatBoxes().size(), 4u);
}

TEST(SyntheticScene, HoldsEveryKindOfFeature) {
    const SyntheticScene scene(256, 256);
    // There is one counter per grey level. The amplitude without its fraction is the index, so it
    // must lie from 0 to 255.
    std::vector<int> seen(256, 0);
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 256; ++c) ++seen[static_cast<int>(scene.amplitudeAt(r, c))];
    for (int amplitude : {30, 70, 100, 130, 170, 190, 250}) {
        SCOPED_TRACE(amplitude);
        EXPECT_GT(seen[amplitude], 0);
    }
    EXPECT_LT(seen[250], 100);  // point targets stay points
}

// The committed sample scene is what the generator makes with the command in
// the report; a change of the generator that alters scenes shows up here.
TEST_F(MakeScene, SampleDataIsReproduced) {
    ASSERT_EQ(run("make-scene", {"--rows", "256", "--cols", "256", "--looks", "2", "--seed", "1",
                                 "--out", path("sample.bmp"), "--clean", path("sample_clean.bmp")})
                  .status,
              0);
    // The comparison is byte for byte, so an intended change of the generator also needs both
    // stored files made anew with this command.
    const std::string data = std::string(DESPECKLE_SOURCE_DIR) + "/data/";
    EXPECT_EQ(readFileBytes(path("sample.bmp")), readFileBytes(data + "sample.bmp"));
    EXPECT_EQ(readFileBytes(path("sample_clean.bmp")), readFileBytes(data + "sample_clean.bmp"));
}

// The message is the beginning of the expected error text and need not be the whole line, so a
// path or a reason may follow it.
struct BadCall {
    const char* what;
    std::vector<std::string> args;
    const char* message;
};

TEST_F(MakeScene, BadCallsFailWithOneLineAndWriteNothing) {
    const std::string out = path("out.bmp");
    const std::string missingDir = path("no/such/dir/x.bmp");
    // The entry with missingDir must stay last, because the code after the loop fetches it with
    // calls.back(). In the size case 50000 * 50000 = 2500000000 pixels of one byte exceed 2^31 =
    // 2147483648. The largest seed in the message is 2^64 - 1.
    const std::vector<BadCall> calls = {
        {"no rows",
         {"--cols", "8", "--looks", "1", "--out", out},
         "Error: option --rows is missing!"},
        {"zero rows",
         {"--rows", "0", "--cols", "8", "--looks", "1", "--out", out},
         "Error: --rows must be a positive integer, not \"0\"!"},
        {"rows not a number",
         {"--rows", "12x", "--cols", "8", "--looks", "1", "--out", out},
         "Error: --rows must be a positive integer, not \"12x\"!"},
        {"negative cols",
         {"--rows", "8", "--cols", "-3", "--looks", "1", "--out", out},
         "Error: --cols must be a positive integer, not \"-3\"!"},
        {"zero looks",
         {"--rows", "8", "--cols", "8", "--looks", "0", "--out", out},
         "Error: --looks must be a positive number, not \"0\"!"},
        {"nan looks",
         {"--rows", "8", "--cols", "8", "--looks", "nan", "--out", out},
         "Error: --looks must be a positive number, not \"nan\"!"},
        {"negative seed",
         {"--rows", "8", "--cols", "8", "--looks", "1", "--seed", "-1", "--out", out},
         "Error: --seed must be an integer from 0 to 18446744073709551615, not \"-1\"!"},
        {"zero threads",
         {"--rows", "8", "--cols", "8", "--looks", "1", "--threads", "0", "--out", out},
         "Error: --threads must be a positive integer, not \"0\"!"},
        {"unknown option",
         {"--rows", "8", "--cols", "8", "--looks", "1", "--size", "3", "--out", out},
         "Error: unknown option --size!"},
        {"plain argument",
         {"8", "--rows", "8", "--cols", "8", "--looks", "1", "--out", out},
         "Error: unexpected argument \"8\" (options start with --)!"},
        {"value missing",
         {"--rows", "8", "--cols", "8", "--looks"},
         "Error: option --looks needs a value L!"},
        {"twice",
         {"--rows", "8", "--rows", "9", "--cols", "8", "--looks", "1", "--out", out},
         "Error: option --rows is given twice!"},
        {"too large",
         {"--rows", "50000", "--cols", "50000", "--looks", "1", "--out", out},
         "Error: a scene of 50000 x 50000 pixels is too large for a BMP file (at most 2^31 "
         "bytes)!"},
        {"nothing to write",
         {"--rows", "8", "--cols", "8", "--looks", "1"},
         "Error: nothing to write: give --out, --clean, --text or --tif!"},
        {"same file",
         {"--rows", "8", "--cols", "8", "--looks", "1", "--out", out, "--clean", out},
         "Error: --out and --clean name the same file "},
        {"uncreatable clean file",
         {"--rows", "8", "--cols", "8", "--looks", "1", "--out", out, "--clean", missingDir},
         "Error: "},
    };
    for (const BadCall& call : calls) {
        SCOPED_TRACE(call.what);
        const ToolResult r = run("make-scene", call.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(call.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        // This includes the last case, where --out could be created although --clean could not:
        // the first file must not remain. The text after the check is evaluated only on failure,
        // so front() is not called on an empty list.
        EXPECT_TRUE(files().empty()) << "left " << files().front();
    }
    // The table can only ask for "Error: " in this case, so the call is run once more to see that
    // the message names the path that failed.
    const ToolResult r = run("make-scene", calls.back().args);
    EXPECT_NE(r.err.find(missingDir), std::string::npos) << r.err;
}

TEST_F(MakeScene, PrintsItsFlatBoxes) {
    // Asking for the boxes is enough for a valid call: it succeeds without an output file, while
    // the same kind of call without --boxes has nothing to write and fails.
    const ToolResult r =
        run("make-scene", {"--rows", "256", "--cols", "256", "--looks", "1", "--boxes"});
    EXPECT_EQ(r.status, 0);
    std::ostringstream expected;
    // The numbers are in the order r0,c0,r1,c1 that --box of despeckle-eval takes, so they can be
    // passed on as printed. The order of the lines is that of flatBoxes().
    for (const SceneBox& b : SyntheticScene(256, 256).flatBoxes())
        expected << b.name << " " << b.r0 << "," << b.c0 << "," << b.r1 << "," << b.c1 << "\n";
    EXPECT_EQ(r.out, expected.str());
}

}  // namespace
