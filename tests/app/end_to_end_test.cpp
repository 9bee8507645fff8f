// Runs of the built tool from the command line to the written result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "despeckle/despeckle.h"
#include "filter/filter_parameters.h"
#include "imageio/gdal_raster.h"
#include "matrix/matrix.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;
using Pixels = std::vector<std::vector<std::uint8_t>>;

// A small speckled scene: a dark and a bright field split by a vertical edge,
// a deterministic multiplicative texture and one zero pixel for the floor.
Pixels syntheticScene(int rows, int cols) {
    Pixels p(static_cast<std::size_t>(rows), std::vector<std::uint8_t>(cols));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int base = c < cols / 2 ? 60 : 170;
            const int texture = (r * 7 + c * 13 + r * c) % 17 - 8;
            p[r][c] = static_cast<std::uint8_t>(base + base * texture / 20);
        }
    }
    p[1][2] = 0;
    return p;
}

struct Settings {
    float enl, threshold, h, kernelRadius;
    int windowSize, patchSize;
};

// The filtered image of `image` by the engine set up the way the tool
// documents it, computed in this process.
Matrix<double> referenceResult(const std::vector<std::vector<double>>& image, const Settings& s) {
    FilterParameters p;
    p.enl = s.enl;
    p.threshold = s.threshold;
    p.h = s.h;
    p.kernelRadius = s.kernelRadius;
    p.windowSize = s.windowSize;
    p.patchSize = s.patchSize;
    const int rows = static_cast<int>(image.size());
    const int cols = static_cast<int>(image[0].size());
    Matrix<double> m(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m.rowTable[i][j] = image[i][j];
    despeckle::RunOptions options;
    options.mode = despeckle::Mode::kReference;
    return despeckle::filter(std::move(m), p, options);
}

std::vector<std::vector<double>> widen(const Pixels& pixels) {
    std::vector<std::vector<double>> image;
    for (const auto& row : pixels) image.emplace_back(row.begin(), row.end());
    return image;
}

std::string minMaxLine(const Matrix<double>& result) {
    if (result.size() == 0) return "(no result)";
    const double* first = result.data;
    const double* last = result.data + result.size();
    char line[128];
    std::snprintf(line, sizeof line, "The min and max are %f,%f.", *std::min_element(first, last),
                  *std::max_element(first, last));
    return line;
}

// The grey levels that the result file must hold: each value narrowed to
// float, clamped to 0..255 and rounded to the nearest level.
int greyLevel(double x) {
    const float f = static_cast<float>(x);
    if (f < 0) return 0;
    if (f > 255) return 255;
    return static_cast<int>(std::floor(static_cast<double>(f) + 0.5));
}

// Checks that `path` is an 8-bit BMP of the result's shape holding the
// result's grey levels.
void expectResultFile(const fs::path& path, const Matrix<double>& result) {
    const std::string bytes = readFile(path);
    const int stride = (result.cols + 3) / 4 * 4;
    ASSERT_EQ(bytes.size(), 1078u + static_cast<std::size_t>(stride) * result.rows) << path;
    ASSERT_EQ(bytes.substr(0, 2), "BM");
    for (int r = 0; r < result.rows; ++r) {
        for (int c = 0; c < result.cols; ++c) {
            SCOPED_TRACE(::testing::Message() << "pixel " << r << "," << c);
            const std::size_t at =
                1078 + static_cast<std::size_t>(result.rows - 1 - r) * stride + c;
            EXPECT_EQ(static_cast<std::uint8_t>(bytes[at]), greyLevel(result.rowTable[r][c]));
        }
    }
}

std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> kBmpHeaderLines = {
    "Current position is: 2", "Current position is: 14", "Current position is: 54"};

TEST(EndToEnd, BmpRunPrintsEveryLineInOrderAndWritesTheResult) {
    ScratchDir dir;
    const Pixels scene = syntheticScene(12, 10);
    writeFile(dir.path() / "scene(4).bmp", makeGreyBmp(scene));
    const Settings s{1.0f, 0.6f, 1.5f, 1.0f, 5, 3};
    const ToolRun run =
        runTool({"scene(4).bmp", "1", "0.6", "1.5", "1", "5", "3", "1"}, dir.path());
    const Matrix<double> expected = referenceResult(widen(scene), s);

    std::vector<std::string> lines = kBmpHeaderLines;
    const std::vector<std::string> rest = {
        "R is 0.000000.",
        "",
        " The threshold is 0.600000.",
        "Stage: parameter estimation.",
        "************************* Estimation of LSI *************************",
        "Half size is 6.",
        "Stage: Kernel forming.",
        "Stage: Region Growing for ML.",
        minMaxLine(expected),
        "Current position is 14.",
        "Current position is 54.",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(splitLines(run.out), lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"scene(4).bmp", "scene_TANOVEX"}));
    EXPECT_EQ(entriesOf(dir.path() / "scene_TANOVEX"), std::vector<std::string>{"scene_T1.bmp"});
    expectResultFile(dir.path() / "scene_TANOVEX" / "scene_T1.bmp", expected);
}

TEST(EndToEnd, TextRunPrintsEveryLineInOrderAndWritesTheResult) {
    ScratchDir dir;
    // Values are read in single precision; the reference reads them the same way.
    const std::vector<std::vector<float>> values = {
        {12.5f, 40.0f, 37.25f, 90.0f, 88.0f},
        {15.0f, 0.0f, 41.0f, 95.5f, 101.0f},
        {11.0f, 39.5f, 36.0f, 1.5e2f, 97.0f},
        {14.0f, 42.0f, 35.0f, 99.0f, 92.0f},
    };
    writeFile(dir.path() / "scene.bin",
              "4\n5\n12.5 40 37.25 90 88\n15 0 41 95.5 101\n11 39.5 36 1.5e2 97\n"
              "14 42 35 99 92\n");
    std::vector<std::vector<double>> image;
    for (const auto& row : values) image.emplace_back(row.begin(), row.end());
    const Settings s{2.0f, 0.45f, 1.0f, 0.5f, 3, 3};
    const ToolRun run = runTool({"scene", "2", "0.45", "1", "0.5", "3", "3", "0"}, dir.path());
    const Matrix<double> expected = referenceResult(image, s);

    const std::vector<std::string> lines = {
        "R is 0.000000.",
        "",
        " The threshold is 0.450000.",
        "Stage: parameter estimation.",
        "************************* Estimation of LSI *************************",
        "Half size is 3.",
        "Stage: Kernel forming.",
        "Stage: Region Growing for ML.",
        minMaxLine(expected),
        "Current position is 14.",
        "Current position is 54.",
    };
    EXPECT_EQ(splitLines(run.out), lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"scene.bin", "scene_TANOVEX"}));
    expectResultFile(dir.path() / "scene_TANOVEX" / "scene_T1.bmp", expected);
}

// Where the result lands for base names with and without "(", relative and
// absolute inputs, and the text reader selected by any Type but 1. The tool
// runs from its own directory "cwd", so a result beside the input is not an
// accident of the working directory.
TEST(EndToEnd, ResultFileNameAndPlace) {
    struct Case {
        const char* input;  // relative to the scratch directory
        const char* type;
        const char* result;  // relative to the scratch directory
    };
    const Case cases[] = {
        {"scene(4).bmp", "1", "scene_TANOVEX/scene_T1.bmp"},
        {"scene.bmp", "1", "scene.bmp_TANOVEX/scene.bmp_T1.bmp"},
        {"sub/scene(2)(b).bmp", "1", "sub/scene(2)_TANOVEX/scene(2)_T1.bmp"},
        {"old(1)/scene.bmp", "1", "old(1)/scene.bmp_TANOVEX/scene.bmp_T1.bmp"},
        {"sub/(a).bmp", "1", "sub/_TANOVEX/_T1.bmp"},
        {"sub/scene", "0", "sub/scene_TANOVEX/scene_T1.bmp"},
        {"sub/scene(7)", "2", "sub/scene_TANOVEX/scene_T1.bmp"},
        {"scene", "bmp", "scene_TANOVEX/scene_T1.bmp"},
    };
    const Pixels scene = syntheticScene(5, 6);
    for (const Case& c : cases) {
        for (const bool absolute : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.input << (absolute ? " absolute" : ""));
            ScratchDir dir;
            fs::create_directories(dir.path() / "cwd");
            fs::create_directories((dir.path() / c.input).parent_path());
            const bool bmp = std::string(c.type) == "1";
            if (bmp) {
                writeFile(dir.path() / c.input, makeGreyBmp(scene));
            } else {
                writeFile(dir.path() / (std::string(c.input) + ".bin"), "2 2\n1 2\n3 4\n");
            }
            const std::string input =
                absolute ? (dir.path() / c.input).string() : std::string("../") + c.input;
            const ToolRun run =
                runTool({input, "1", "0.5", "1", "0.5", "3", "3", c.type}, dir.path() / "cwd");
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(readFile(dir.path() / c.result).substr(0, 2), "BM");
            EXPECT_TRUE(entriesOf(dir.path() / "cwd").empty());
        }
    }
}

// A bare file name has the directory ".": the run directory is made in the
// working directory.
TEST(EndToEnd, BareFileNameWritesIntoTheWorkingDirectory) {
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(syntheticScene(4, 4)));
    const ToolRun run = runTool({"scene.bmp", "1", "0.5", "1", "0.5", "3", "3", "1"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "scene.bmp_TANOVEX" / "scene.bmp_T1.bmp"));
}

TEST(EndToEnd, ExistingRunDirectoryIsReusedAndTheResultOverwritten) {
    ScratchDir dir;
    const Pixels scene = syntheticScene(6, 7);
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scene));
    const fs::path runDir = dir.path() / "scene.bmp_TANOVEX";
    fs::create_directory(runDir);
    writeFile(runDir / "notes.txt", "kept");
    writeFile(runDir / "scene.bmp_T1.bmp", "an earlier result");
    const ToolRun run = runTool({"scene.bmp", "1", "0.5", "1", "0.5", "3", "3", "1"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(runDir / "notes.txt"), "kept");
    EXPECT_EQ(entriesOf(runDir), (std::vector<std::string>{"notes.txt", "scene.bmp_T1.bmp"}));
    expectResultFile(runDir / "scene.bmp_T1.bmp",
                     referenceResult(widen(scene), {1.0f, 0.5f, 1.0f, 0.5f, 3, 3}));
}

TEST(EndToEnd, RunDirectoryThatCannotBeCreatedStopsBeforeAnythingIsWritten) {
    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(syntheticScene(4, 4)));
    writeFile(dir.path() / "scene.bmp_TANOVEX", "a regular file");
    const ToolRun run = runTool({"scene.bmp", "1", "0.5", "1", "0.5", "3", "3", "1"}, dir.path());
    std::vector<std::string> lines = kBmpHeaderLines;
    lines.push_back("Error: can not create the run directory ./scene.bmp_TANOVEX!");
    EXPECT_EQ(splitLines(run.out), lines);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"scene.bmp", "scene.bmp_TANOVEX"}));
    EXPECT_EQ(readFile(dir.path() / "scene.bmp_TANOVEX"), "a regular file");
}

// Inputs that yield no image end with one error line and status 1, before
// any run directory exists.
TEST(EndToEnd, InputFailuresEndBeforeTheRunDirectory) {
    struct Case {
        const char* label;
        const char* file;  // written into the scratch directory unless empty
        std::string content;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    std::string zeroWidth = makeGreyBmp({{1, 2, 3, 4}});
    zeroWidth.replace(18, 4, std::string(4, '\0'));
    std::string notBmp = makeGreyBmp({{1}});
    notBmp[0] = 'X';
    std::vector<std::string> zeroWidthLines = kBmpHeaderLines;
    zeroWidthLines.push_back("Error for matrix!");
    const Case cases[] = {
        {"missing BMP",
         "",
         "",
         {"scene.bmp", "1", "0.5", "1", "1", "3", "3", "1"},
         {"Error: file can not open! (scene.bmp: No such file or directory)"}},
        {"wrong signature",
         "scene.bmp",
         notBmp,
         {"scene.bmp", "1", "0.5", "1", "1", "3", "3", "1"},
         {"Current position is: 2", "File Type Error ", "Error for matrix!"}},
        {"zero width",
         "scene.bmp",
         zeroWidth,
         {"scene.bmp", "1", "0.5", "1", "1", "3", "3", "1"},
         zeroWidthLines},
        {"missing text matrix",
         "",
         "",
         {"scene", "1", "0.5", "1", "1", "3", "3", "0"},
         {"Error! scene can not be opened!"}},
        {"Type word selects the text reader",
         "",
         "",
         {"scene", "1", "0.5", "1", "1", "3", "3", "bmp"},
         {"Error! scene can not be opened!"}},
        {"text matrix with no rows",
         "scene.bin",
         "0 3\n",
         {"scene", "1", "0.5", "1", "1", "3", "3", "2"},
         {"Error for matrix!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        if (*c.file != '\0') writeFile(dir.path() / c.file, c.content);
        const ToolRun run = runTool(c.args, dir.path());
        EXPECT_EQ(splitLines(run.out), c.lines);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.entries().size(), *c.file != '\0' ? 1u : 0u);
    }
}

// A reader's own error line (here for a BMP cut short in its pixel data) is
// the only error line: no "Error for matrix!" follows it.
TEST(EndToEnd, ReaderErrorIsTheOnlyErrorLine) {
    ScratchDir dir;
    std::string truncated = makeGreyBmp(syntheticScene(8, 8));
    truncated.resize(truncated.size() - 20);
    writeFile(dir.path() / "scene.bmp", truncated);
    const ToolRun run = runTool({"scene.bmp", "1", "0.5", "1", "1", "3", "3", "1"}, dir.path());
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Error: ", 0), 0u) << run.out;
    EXPECT_NE(lines.back().find("scene.bmp"), std::string::npos) << run.out;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Error", 0) == 0; }),
              1);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"scene.bmp"});
}

#if !defined(__SANITIZE_ADDRESS__)
// A process limit on the address space (ulimit -v) counts as memory the run
// does not have: a run that would not fit is refused before the input is
// read, with one line.
TEST(EndToEnd, AddressSpaceLimitRefusesARunThatWouldNotFit) {
    ScratchDir dir;
    const Pixels scene(4000, std::vector<std::uint8_t>(4000, 100));
    writeFile(dir.path() / "big.bmp", makeGreyBmp(scene));
    const ToolRun run = runTool({"big.bmp", "1", "0.5", "1", "0.1", "3", "3", "1"}, dir.path(),
                                std::uint64_t{160} << 20);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("Error: filtering big.bmp needs about "), std::string::npos) << run.out;
    // The limit is the process's own, not the machine's memory.
    EXPECT_NE(run.out.find(" of memory, but this process may use only "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(" (its ulimit)!"), std::string::npos) << run.out;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.bmp"});
}
#endif

}  // namespace

// The sample run's standard output and result file, byte for byte as the
// tool wrote them before its stages became a library (kept as fixtures), on
// every path the run can take.
TEST(EndToEnd, SampleRunKeepsItsOutputBytes) {
    const std::filesystem::path source(DESPECKLE_SOURCE_DIR);
    const std::filesystem::path fixtures = source / "tests" / "app" / "fixtures";
    const std::string expectedOut = readFile(fixtures / "sample_run_stdout.txt");
    const std::string expectedBmp = readFile(fixtures / "sample_run_T1.bmp");
    const std::vector<std::vector<std::string>> optionSets = {
        {}, {"--threads", "1"}, {"--threads", "3"}, {"--reference"}};
    for (const std::vector<std::string>& options : optionSets) {
        std::string label;
        for (const std::string& o : options) label += o + " ";
        SCOPED_TRACE(label);
        ScratchDir dir;
        std::filesystem::copy_file(source / "data" / "sample.bmp", dir.path() / "sample.bmp");
        std::vector<std::string> args = options;
        for (const char* a : {"sample.bmp", "2", "0.4", "0.75", "1.25", "15", "5", "1"})
            args.push_back(a);
        const ToolRun run = runTool(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, expectedOut);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(readFile(dir.path() / "sample.bmp_TANOVEX" / "sample.bmp_T1.bmp") ==
                    expectedBmp);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// An allocation that fails after the results have begun (the BMP's grey
// levels, after the GeoTIFF's temporary exists) unwinds: every temporary is
// removed, the historical line is printed and the status is 255. (Under
// AddressSanitizer the preloaded allocator cannot come first.)
TEST(EndToEnd, AllocationFailureLeavesNoTemporaryAndEndsWith255) {
    std::vector<std::vector<std::string>> optionSets = {{}};
    if (gdalSupported()) optionSets.push_back({"--float"});
    for (const auto& options : optionSets) {
        SCOPED_TRACE(options.empty() ? "bmp" : options[0]);
        ScratchDir dir;
        const Pixels scene(600, std::vector<std::uint8_t>(600, 100));
        writeFile(dir.path() / "big.bmp", makeGreyBmp(scene));
        despeckle_test::ToolSetting setting;
        // The large matrix buffers, in order: the input, the result, the
        // grey levels.
        setting.environment = {std::string("LD_PRELOAD=") + DESPECKLE_FAIL_ALLOCATION,
                               "DESPECKLE_FAIL_LARGE_ALLOCATION=3"};
        std::vector<std::string> args = options;
        for (const char* a : {"big.bmp", "1", "0.5", "1", "1", "5", "3", "1"}) args.push_back(a);
        const ToolRun run = runTool(args, dir.path(), setting);
        EXPECT_EQ(run.err, "\n Memory allocation Error ! ");
        EXPECT_EQ(run.status, 255) << run.out;
        EXPECT_EQ(entriesOf(dir.path() / "big.bmp_TANOVEX"), std::vector<std::string>{});
    }
}
#endif
