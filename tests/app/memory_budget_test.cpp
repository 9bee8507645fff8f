#include "app/memory_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "app/tool_runner.h"

namespace {

using despeckle_test::makeGreyBmp;
using despeckle_test::putLittleEndian;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;

constexpr double kKiB = 1024.0;
constexpr double kGiB = kKiB * kKiB * kKiB;

RunParameters parameters(int windowSize, int patchSize, float kernelRadius = 1.0f) {
    RunParameters p;
    p.fileName = "scene.bmp";
    p.windowSize = windowSize;
    p.patchSize = patchSize;
    p.kernelRadius = kernelRadius;
    return p;
}

TEST(MemoryBudget, FormatsWithOneDecimalInTheLargestFittingUnit) {
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {kKiB * kKiB - 1, "1.0 MiB"},  // never "1024.0 KiB"
        {31.2 * kGiB, "31.2 GiB"},
        {23.44 * kGiB, "23.4 GiB"},
        {5.0 * kGiB * kKiB, "5.0 TiB"},
        {1e30, "867361737988.4 EiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(formatMemory(c.bytes), c.text);
    }
}

TEST(MemoryBudget, RefusesOnlyWhatExceedsTheMachine) {
    std::string error;
    EXPECT_TRUE(checkRunMemory("scene.bmp", 23.4 * kGiB, 23.4 * kGiB, &error));
    EXPECT_TRUE(checkRunMemory("scene.bmp", 1e30, 0.0, &error));  // memory unknown
    EXPECT_EQ(error, "");
    EXPECT_FALSE(checkRunMemory("data/scene.bmp", 31.2 * kGiB, 23.4 * kGiB, &error));
    EXPECT_EQ(error,
              "Error: filtering data/scene.bmp needs about 31.2 GiB of memory, but this machine "
              "has 23.4 GiB!");
}

TEST(MemoryBudget, MachineMemoryIsKnownHere) {
    const double memory = machineMemory();
    EXPECT_GT(memory, 64.0 * kKiB * kKiB);
    EXPECT_LE(memory, static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE));
}

// The per-pixel kernels dominate: the need grows with the patch's area, and a
// 24-bit input holds two more channels of doubles for the whole run.
TEST(MemoryBudget, EstimateFollowsTheImageAndTheParameters) {
    const double pixels = 1000.0 * 2000.0;
    const double p3 = estimateReferenceRunMemory(parameters(11, 3), 1000, 2000, 1);
    const double p7 = estimateReferenceRunMemory(parameters(11, 7), 1000, 2000, 1);
    const double p21 = estimateReferenceRunMemory(parameters(11, 21), 1000, 2000, 1);
    EXPECT_GT(p7 - p3, pixels * (49 - 9) * 4.0);  // at least the 4 bytes of each weight
    EXPECT_GT(p21 - p7, pixels * (441 - 49) * 4.0);
    EXPECT_NEAR(estimateReferenceRunMemory(parameters(11, 7), 1000, 2000, 3) - p7, pixels * 16.0,
                1e5);
    EXPECT_NEAR(estimateReferenceRunMemory(parameters(11, 7), 2000, 2000, 1), 2.0 * p7, 0.01 * p7);
    // Huge directional windows cost memory even for a small image.
    EXPECT_GT(estimateReferenceRunMemory(parameters(3, 3, 3000.0f), 10, 10, 1),
              4.0 * 36001.0 * 36001.0 * 8.0);
    // No overflow at the largest sizes the command line and the readers allow.
    EXPECT_GT(estimateReferenceRunMemory(parameters(46339, 46339), 46339, 46339, 3), 1e19);
}

// The banded engine holds the image and the result, 16 bytes per pixel, and a
// fixed scratch budget whatever the patch: the bound of 40 bytes per pixel
// plus 1 GiB holds for every size, and the path decides which estimate a run
// is checked against.
TEST(MemoryBudget, BandedEstimateStaysWithinTheBound) {
    const double gib = 1024.0 * 1024.0 * 1024.0;
    for (const int side : {1, 1000, 8192, 16384, 46000}) {
        SCOPED_TRACE(side);
        const double pixels = static_cast<double>(side) * side;
        const double banded = estimateBandedRunMemory(side, side, 3);
        EXPECT_GE(banded, 16.0 * pixels);
        EXPECT_LE(banded, 40.0 * pixels + gib);
    }
    EXPECT_EQ(estimateRunMemory(parameters(11, 21), 1000, 2000, 1, false),
              estimateBandedRunMemory(1000, 2000, 1));
    EXPECT_EQ(estimateRunMemory(parameters(11, 21), 1000, 2000, 1, true),
              estimateReferenceRunMemory(parameters(11, 21), 1000, 2000, 1));
}

#if !defined(__SANITIZE_ADDRESS__)
std::vector<std::vector<std::uint8_t>> texturedScene(int side) {
    std::vector<std::vector<std::uint8_t>> scene(side, std::vector<std::uint8_t>(side));
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            scene[r][c] = static_cast<std::uint8_t>(40 + (r * 7 + c * 13 + r * c) % 150);
    return scene;
}

// The estimate against the peak resident memory of real runs of the tool: the
// growth of the peak from a 256 x 256 to a 512 x 512 image, so that what the
// program holds whatever the image (its code, the libraries' own heap) drops
// out. Sanitizers change what the tool holds, so this is left to the plain
// build.
TEST(MemoryBudget, EstimateMatchesTheMeasuredPeak) {
    ScratchDir dir;
    writeFile(dir.path() / "small.bmp", makeGreyBmp(texturedScene(256)));
    writeFile(dir.path() / "large.bmp", makeGreyBmp(texturedScene(512)));
    for (const int patch : {1, 3, 7}) {
        SCOPED_TRACE("Patchsize " + std::to_string(patch));
        const std::string p = std::to_string(patch);
        // The peak includes the pages of the program's files that are mapped;
        // a first run on a cold page cache maps them differently, so the
        // small image runs twice.
        const std::vector<std::string> settings = {"1", "0.5", "1", "0.5",
                                                   "3", p,     "1", "--reference"};
        const auto run = [&](const std::string& file) {
            std::vector<std::string> args = {file};
            args.insert(args.end(), settings.begin(), settings.end());
            return runTool(args, dir.path());
        };
        run("small.bmp");
        const ToolRun small = run("small.bmp");
        const ToolRun large = run("large.bmp");
        ASSERT_EQ(small.status, 0);
        ASSERT_EQ(large.status, 0);
        const double measured = (large.peakResidentKiB - small.peakResidentKiB) * kKiB;
        const double estimate =
            estimateReferenceRunMemory(parameters(3, patch, 0.5f), 512, 512, 1) -
            estimateReferenceRunMemory(parameters(3, patch, 0.5f), 256, 256, 1);
        EXPECT_GT(estimate, 0.85 * measured) << measured / (512 * 512 - 256 * 256) << " B/px";
        EXPECT_LT(estimate, 1.2 * measured) << measured / (512 * 512 - 256 * 256) << " B/px";
    }
}
#endif

// A BMP header for an 8-bit image of width x height in a sparse file of the
// full size: the reader's checks against the file's size pass, and nothing but
// the headers takes disk space.
void writeSparseGreyBmp(const std::filesystem::path& path, std::uint32_t width,
                        std::uint32_t height) {
    const std::uint32_t stride = (width + 3) / 4 * 4;
    std::string b = "BM";
    putLittleEndian(b, 0, 4);  // bfSize: not used
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, 1078, 4);
    putLittleEndian(b, 40, 4);
    putLittleEndian(b, width, 4);
    putLittleEndian(b, height, 4);
    putLittleEndian(b, 1, 2);
    putLittleEndian(b, 8, 2);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, 0, 4);
    for (int i = 0; i < 4; ++i) putLittleEndian(b, 0, 4);
    writeFile(path, b);
    ASSERT_EQ(truncate(path.c_str(), 1078 + static_cast<off_t>(stride) * height), 0);
}

// An image that the run could never hold is refused before any pixel storage
// exists: one line, status 1, nothing written, and the tool stays small.
TEST(MemoryBudget, RunThatCannotFitIsRefusedAtOnce) {
    ScratchDir dir;
    writeSparseGreyBmp(dir.path() / "scene.bmp", 10000, 10000);
    // Patchsize 101 on the reference stages: 10201 weights per pixel, some 4
    // TiB of kernels.
    const ToolRun run =
        runTool({"scene.bmp", "1", "0.5", "1", "1", "11", "101", "1", "--reference"}, dir.path());
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex("Error: filtering scene\\.bmp needs about "
                                            "[0-9]+\\.[0-9] TiB of memory, but this machine has "
                                            "[0-9]+\\.[0-9] [KMGTPE]iB!")))
        << lines.back();
    EXPECT_EQ(lines.size(), 4u) << run.out;  // the reader's three position lines first
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"scene.bmp"});
    // The image alone would take 800 MB as doubles.
    EXPECT_LT(run.peakResidentKiB, 256 * 1024);
}

}  // namespace
