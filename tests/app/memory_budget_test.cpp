#include "app/memory_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"

namespace {

using despeckle_test::makeGreyBmp;
using despeckle_test::putLittleEndian;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;

constexpr double kKiB = 1024.0;
const StagePath kReference{true, 0};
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

// A raster's block counts while it is read: in memory beside the loading
// channel only (the stages come after the reader has closed), in a streamed
// run throughout. When the run would fit without the block, the line says
// that the file's layout is what does not fit.
TEST(MemoryBudget, ARastersBlockCountsWhileItIsRead) {
    const RunParameters p = parameters(9, 7, 1.25f);
    const StagePath engine{false, 4};
    const double plain = estimateRunMemory(p, 1000, 1000, 1, engine);
    // A small block hides below the stages' peak; a large one is the peak.
    EXPECT_EQ(estimateRunMemory(p, 1000, 1000, 1, engine, 1e6), plain);
    const double large = estimateRunMemory(p, 1000, 1000, 1, engine, 100.0 * kGiB);
    EXPECT_GT(large, 100.0 * kGiB);
    EXPECT_LT(large, 100.0 * kGiB + plain);
    EXPECT_EQ(estimateStreamMemory(p, 1000, 1000, 4, 3.0 * kGiB),
              estimateStreamMemory(p, 1000, 1000, 4) + 3.0 * kGiB);

    const struct {
        double need;
        double block;
        const char* line;
    } cases[] = {
        {4.1 * kGiB, 4.0 * kGiB,
         "Error: filtering scene.tif needs about 4.1 GiB of memory, 4.0 GiB of it to decode one "
         "block of its layout, but this machine has 2.0 GiB!"},
        // Too large even without the block: the block is not the reason.
        {4.1 * kGiB, 1.0 * kGiB,
         "Error: filtering scene.tif needs about 4.1 GiB of memory, but this machine has 2.0 "
         "GiB!"},
        {1.9 * kGiB, 1.5 * kGiB, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(checkRunMemory("scene.tif", c.need, 2.0 * kGiB, &error, c.block),
                  std::string(c.line).empty());
        EXPECT_EQ(error, c.line);
    }
}

// The GeoTIFF writer's blocks count for the creation options in force: a
// block and the larger of a block and a row of blocks (in a streamed run the
// part of the row beyond GDAL's bounded cache, which is counted already).
TEST(MemoryBudget, TheGeoTiffWritersBlocksCount) {
    const double tile = 256.0 * 256 * 4;
    const struct {
        const char* name;
        std::vector<std::string> args;
        int rows;
        int cols;
        double inMemory;
        double streamed;
    } cases[] = {
        {"a BMP result", {"--looks", "2", "in.tif", "-o", "out.bmp"}, 2048, 2048, 0.0, 0.0},
        {"default tiles",
         {"--looks", "2", "in.tif", "-o", "out.tif"},
         2048,
         2048,
         tile + 8 * tile,
         tile + tile},
        {"tiles of 65536^2 pixels",
         {"--looks", "2", "--co", "BLOCKXSIZE=65536", "--co", "BLOCKYSIZE=65536", "in.tif", "-o",
          "out.tif"},
         2048,
         2048,
         2.0 * 16 * kGiB,
         2.0 * 16 * kGiB},
        {"strips of 2048 rows",
         {"--looks", "2", "--co", "TILED=NO", "--co", "BLOCKYSIZE=2048", "in.tif", "-o", "out.tif"},
         2048,
         2048,
         2.0 * 2048 * 2048 * 4,
         2.0 * 2048 * 2048 * 4},
        {"the named form's --float",
         {"--looks", "2", "--float", "in.tif"},
         100,
         30000,
         tile + 118 * tile,
         tile + tile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine line = parseCommandLine(c.args);
        ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;
        EXPECT_EQ(resultWriterMemory(line.options, c.rows, c.cols, false), c.inMemory);
        EXPECT_EQ(resultWriterMemory(line.options, c.rows, c.cols, true), c.streamed);
    }
    const RunParameters p = parameters(9, 7, 1.25f);
    EXPECT_EQ(estimateStreamMemory(p, 1000, 1000, 4, 0.0, 3.0 * kGiB),
              estimateStreamMemory(p, 1000, 1000, 4) + 3.0 * kGiB);
    const StagePath engine{false, 4};
    EXPECT_GT(estimateRunMemory(p, 1000, 1000, 1, engine, 0.0, 100.0 * kGiB), 100.0 * kGiB);
    EXPECT_GT(estimateRunMemory(p, 1000, 1000, 1, kReference, 0.0, 100.0 * kGiB), 100.0 * kGiB);

    const struct {
        double need;
        double writer;
        const char* line;
    } lines[] = {
        {4.1 * kGiB, 4.0 * kGiB,
         "Error: filtering scene.tif needs about 4.1 GiB of memory, 4.0 GiB of it for the blocks "
         "of the GeoTIFF's creation options, but this machine has 2.0 GiB!"},
        {4.1 * kGiB, 1.0 * kGiB,
         "Error: filtering scene.tif needs about 4.1 GiB of memory, but this machine has 2.0 "
         "GiB!"},
    };
    for (const auto& c : lines) {
        std::string error;
        EXPECT_FALSE(checkRunMemory("scene.tif", c.need, 2.0 * kGiB, &error, 0.0, c.writer));
        EXPECT_EQ(error, c.line);
    }
}

// Blocks of the creation options that no machine here holds are refused as
// soon as the input's size is known, with one line, before GDAL allocates
// any of them (the options' own check included).
TEST(MemoryBudget, GeoTiffBlocksThatCannotFitAreRefusedAtOnce) {
    if (!gdalSupported()) GTEST_SKIP() << "this build has no GDAL";
    const std::vector<std::string> co = {"--co", "BLOCKXSIZE=65536", "--co", "BLOCKYSIZE=65536"};
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool streamed;
    } cases[] = {
        {"streamed BMP input", {"--looks", "2", "scene.bmp", "-o", "out.tif"}, true},
        {"text matrix in memory", {"--looks", "2", "--text", "scene.bin", "-o", "out.tif"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 2, co.begin(), co.end());
        const CommandLine line = parseCommandLine(args);
        ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;
        if (resultWriterMemory(line.options, 8, 8, c.streamed) <= machineMemory()) {
            std::printf("Skipped \"%s\": this machine holds 64 GiB of tiles.\n", c.name);
            continue;
        }
        ScratchDir dir;
        std::vector<std::vector<std::uint8_t>> pixels(8, std::vector<std::uint8_t>(8, 90));
        writeFile(dir.path() / "scene.bmp", makeGreyBmp(pixels));
        std::string text = "8 8";
        for (int k = 0; k < 64; ++k) text += " 90";
        writeFile(dir.path() / "scene.bin", text);
        writeFile(dir.path() / "out.tif", "the earlier result");
        const std::vector<std::string> before = dir.entries();
        despeckle_test::ToolSetting setting;
#if !defined(__SANITIZE_ADDRESS__)
        // A run that went ahead would fail here rather than take the machine.
        // (AddressSanitizer's shadow memory needs more address space.)
        setting.addressSpaceLimit = std::uint64_t{8} << 30;
#endif
        const ToolRun run = runTool(args, dir.path(), setting);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(std::regex_match(
            run.err, std::regex("Error: filtering scene(\\.bmp)? needs about [0-9.]+ GiB of "
                                "memory, [0-9.]+ GiB of it for the blocks of the GeoTIFF's "
                                "creation options, but this (machine has|process may use only) "
                                "[0-9.]+ GiB( \\(its ulimit\\))?!\n")))
            << run.err;
        EXPECT_EQ(dir.entries(), before);
        EXPECT_EQ(despeckle_test::readFile(dir.path() / "out.tif"), "the earlier result");
        EXPECT_LT(run.peakResidentKiB, 256 * 1024);
    }
}

TEST(MemoryBudget, MachineMemoryIsKnownHere) {
    const double memory = machineMemory();
    EXPECT_GT(memory, 64.0 * kKiB * kKiB);
    EXPECT_LE(memory, static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE));
}

// The reference stages hold every pixel's kernel: their need grows with the
// patch's area. The parallel engine holds the image and the result and a
// bounded scratch: within the 40 bytes per pixel and 1 GiB it promises, the
// load of a 24-bit input's three channels aside.
TEST(MemoryBudget, EstimateFollowsTheImageAndTheParameters) {
    const double pixels = 1000.0 * 2000.0;
    const double p3 = estimateRunMemory(parameters(11, 3), 1000, 2000, 1, kReference);
    const double p7 = estimateRunMemory(parameters(11, 7), 1000, 2000, 1, kReference);
    const double p21 = estimateRunMemory(parameters(11, 21), 1000, 2000, 1, kReference);
    EXPECT_GT(p7 - p3, pixels * (49 - 9) * 4.0);  // at least the 4 bytes of each weight
    EXPECT_GT(p21 - p7, pixels * (441 - 49) * 4.0);
    EXPECT_NEAR(estimateRunMemory(parameters(11, 7), 2000, 2000, 1, kReference), 2.0 * p7,
                0.01 * p7);

    const struct {
        int side, window, patch, threads;
    } runs[] = {{1024, 11, 5, 1},   {4096, 11, 5, 15}, {8192, 21, 7, 15},
                {16384, 21, 7, 64}, {46000, 3, 3, 8},  {1000, 45, 61, 2}};
    for (const auto& run : runs) {
        SCOPED_TRACE(::testing::Message()
                     << run.side << "^2, Windowsize " << run.window << ", Patchsize " << run.patch
                     << ", " << run.threads << " threads");
        const double n = static_cast<double>(run.side) * run.side;
        const StagePath engine{false, run.threads};
        const double grey =
            estimateRunMemory(parameters(run.window, run.patch), run.side, run.side, 1, engine);
        EXPECT_GT(grey, 16.0 * n);
        EXPECT_LT(grey, 40.0 * n + kGiB);
        EXPECT_LT(grey, estimateRunMemory(parameters(run.window, run.patch), run.side, run.side, 1,
                                          kReference));
        // A 24-bit input holds three channels of doubles while it is read.
        EXPECT_GE(
            estimateRunMemory(parameters(run.window, run.patch), run.side, run.side, 3, engine),
            std::max(grey, 24.0 * n));
    }
    // Huge directional windows cost memory even for a small image.
    for (const StagePath& path : {kReference, StagePath{}})
        EXPECT_GT(estimateRunMemory(parameters(3, 3, 3000.0f), 10, 10, 1, path),
                  4.0 * 36001.0 * 36001.0 * 8.0);
    // No overflow at the largest sizes the command line and the readers allow.
    EXPECT_GT(estimateRunMemory(parameters(46339, 46339), 46339, 46339, 3, kReference), 1e19);
    EXPECT_GT(estimateRunMemory(parameters(46339, 46339), 46339, 46339, 3, StagePath{}), 0.0);
}

#if !defined(__SANITIZE_ADDRESS__)
std::vector<std::vector<std::uint8_t>> texturedScene(int rows, int cols) {
    std::vector<std::vector<std::uint8_t>> scene(rows, std::vector<std::uint8_t>(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            scene[r][c] = static_cast<std::uint8_t>(40 + (r * 7 + c * 13 + r * c) % 150);
    return scene;
}

// Runs the tool on `file` with the options and parameters given.
ToolRun runOn(const std::string& file, const std::filesystem::path& dir,
              const std::vector<std::string>& options, const std::vector<std::string>& settings) {
    std::vector<std::string> args = options;
    args.push_back(file);
    args.insert(args.end(), settings.begin(), settings.end());
    return runTool(args, dir);
}

// The estimates against the peak resident memory of real runs of the tool.
// The peak includes the pages of the program's files that are mapped, and a
// first run on a cold page cache maps them differently, so every image runs
// once before it is measured. Sanitizers change what the tool holds, so this
// is left to the plain build.
//
// Reference stages: the growth of the peak from a 256 x 256 to a 512 x 512
// image, so that what the program holds whatever the image (its code, the
// libraries' own heap) drops out.
TEST(MemoryBudget, ReferenceEstimateMatchesTheMeasuredPeak) {
    ScratchDir dir;
    writeFile(dir.path() / "small.bmp", makeGreyBmp(texturedScene(256, 256)));
    writeFile(dir.path() / "large.bmp", makeGreyBmp(texturedScene(512, 512)));
    for (const int patch : {1, 3, 7}) {
        SCOPED_TRACE("Patchsize " + std::to_string(patch));
        const std::vector<std::string> settings = {
            "1", "0.5", "1", "0.5", "3", std::to_string(patch), "1"};
        runOn("small.bmp", dir.path(), {"--reference"}, settings);
        const ToolRun small = runOn("small.bmp", dir.path(), {"--reference"}, settings);
        const ToolRun large = runOn("large.bmp", dir.path(), {"--reference"}, settings);
        ASSERT_EQ(small.status, 0);
        ASSERT_EQ(large.status, 0);
        const double measured = (large.peakResidentKiB - small.peakResidentKiB) * kKiB;
        const double estimate =
            estimateRunMemory(parameters(3, patch, 0.5f), 512, 512, 1, kReference) -
            estimateRunMemory(parameters(3, patch, 0.5f), 256, 256, 1, kReference);
        EXPECT_GT(estimate, 0.85 * measured) << measured / (512 * 512 - 256 * 256) << " B/px";
        EXPECT_LT(estimate, 1.2 * measured) << measured / (512 * 512 - 256 * 256) << " B/px";
    }
}

// Parallel engine: the peak of a 3072 x 1024 image less that of a 2 x 2 one
// on as many threads (the tiny run maps the program's files first). The image
// and the result dominate; the threads' scratch, which grows with the
// columns, is the part that varies from run to run.
TEST(MemoryBudget, EngineEstimateMatchesTheMeasuredPeak) {
    ScratchDir dir;
    writeFile(dir.path() / "tiny.bmp", makeGreyBmp(texturedScene(2, 2)));
    writeFile(dir.path() / "large.bmp", makeGreyBmp(texturedScene(3072, 1024)));
    const std::vector<std::string> settings = {"1", "0.5", "1", "0.5", "3", "3", "1"};
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::vector<std::string> options = {"--threads", std::to_string(threads)};
        runOn("tiny.bmp", dir.path(), options, settings);
        const ToolRun tiny = runOn("tiny.bmp", dir.path(), options, settings);
        const ToolRun large = runOn("large.bmp", dir.path(), options, settings);
        ASSERT_EQ(tiny.status, 0);
        ASSERT_EQ(large.status, 0);
        const double measured = (large.peakResidentKiB - tiny.peakResidentKiB) * kKiB;
        const double estimate =
            estimateRunMemory(parameters(3, 3, 0.5f), 3072, 1024, 1, StagePath{false, threads});
        EXPECT_GT(estimate, 0.8 * measured) << measured / kKiB / kKiB << " MiB";
        EXPECT_LT(estimate, 1.25 * measured) << measured / kKiB / kKiB << " MiB";
    }
}
#endif

#if !defined(__SANITIZE_ADDRESS__)
// Settings whose per-thread buffers dwarf the image: wide directional
// windows (their taps and padded squares), huge windows and patches (the
// plain grower's grid, the band's kernels). The estimate, plus what the
// program holds whatever the image (a 2 x 2 run's peak), never falls below
// the measured peak, and exceeds what the run added by at most a factor of 3
// and 16 MiB (small runs add little that the peak can show).
TEST(MemoryBudget, EstimateBoundsThePeakOfScratchHeavySettings) {
    const struct {
        const char* label;
        int rows;
        int cols;
        const char* kernelRadius;
        int windowSize;
        int patchSize;
        int threads;
    } cases[] = {
        {"wide directional windows, 4 threads", 40, 40, "20", 5, 3, 4},
        {"wide directional windows, 1 thread", 40, 40, "20", 5, 3, 1},
        {"window far wider than the image", 12, 10, "0.5", 2001, 3, 4},
        {"huge window and patch", 70, 60, "1", 99, 65, 3},
        {"ordinary settings, many threads", 300, 200, "1", 11, 5, 15},
    };
    ScratchDir dir;
    writeFile(dir.path() / "tiny.bmp", makeGreyBmp(texturedScene(2, 2)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::to_string(c.rows) + "x" + std::to_string(c.cols) + ".bmp";
        writeFile(dir.path() / name, makeGreyBmp(texturedScene(c.rows, c.cols)));
        const std::vector<std::string> settings = {"1",
                                                   "0.5",
                                                   "1",
                                                   c.kernelRadius,
                                                   std::to_string(c.windowSize),
                                                   std::to_string(c.patchSize),
                                                   "1"};
        const std::vector<std::string> options = {"--threads", std::to_string(c.threads)};
        const std::vector<std::string> tinySettings = {"1", "0.5", "1", "0.5", "3", "3", "1"};
        runOn("tiny.bmp", dir.path(), options, tinySettings);
        const ToolRun tiny = runOn("tiny.bmp", dir.path(), options, tinySettings);
        const ToolRun run = runOn(name, dir.path(), options, settings);
        ASSERT_EQ(tiny.status, 0);
        ASSERT_EQ(run.status, 0) << run.out;
        RunParameters p = parameters(c.windowSize, c.patchSize, std::stof(c.kernelRadius));
        const double estimate =
            estimateRunMemory(p, c.rows, c.cols, 1, StagePath{false, c.threads});
        const double peak = run.peakResidentKiB * kKiB;
        const double added = (run.peakResidentKiB - tiny.peakResidentKiB) * kKiB;
        EXPECT_GE(estimate + tiny.peakResidentKiB * kKiB, peak)
            << "estimate " << estimate / kKiB / kKiB << " MiB, added " << added / kKiB / kKiB;
        EXPECT_LE(estimate, 3.0 * std::max(added, 0.0) + 16.0 * kKiB * kKiB)
            << "estimate " << estimate / kKiB / kKiB << " MiB, added " << added / kKiB / kKiB;
    }
}
#endif

// A BMP header for an image of width x height in a sparse file of the full
// size: the reader's checks against the file's size pass, and nothing but the
// headers takes disk space.
void writeSparseBmp(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::uint16_t bitCount) {
    const std::uint64_t stride = (std::uint64_t{bitCount} * width + 31) / 32 * 4;
    const std::uint32_t offset = bitCount == 8 ? 1078 : 54;
    std::string b = "BM";
    putLittleEndian(b, 0, 4);  // bfSize: not used
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, offset, 4);
    putLittleEndian(b, 40, 4);
    putLittleEndian(b, width, 4);
    putLittleEndian(b, height, 4);
    putLittleEndian(b, 1, 2);
    putLittleEndian(b, bitCount, 2);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, 0, 4);
    for (int i = 0; i < 4; ++i) putLittleEndian(b, 0, 4);
    b.resize(offset, '\0');
    writeFile(path, b);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(offset + stride * height)), 0);
}

// An image that the run could not hold is refused before any pixel storage
// exists: one line, status 1, nothing written, and the tool stays small.
//
// The reference stages need Patchsize^2 weights per pixel, so a large image at
// Patchsize 101 needs petabytes on any machine. The parallel engine needs
// about 16 bytes per pixel besides a bounded scratch, 24 while a 24-bit BMP is
// read: the largest image a BMP may hold needs some 48 GiB, so that case is
// only refused where the machine has less.
// A streamed run's need follows the width and the threads, not the height:
// the 32768 x 32768 scene of the benchmark needs under 1 GiB, a 40000 x 40000
// one fits a 24 GiB machine, and a scene a hundred times taller needs no more.
TEST(MemoryBudget, StreamedRunsNeedWhatTheWidthNeeds) {
    const RunParameters p = parameters(9, 7, 1.25f);
    for (const int threads : {1, 4, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const double square = estimateStreamMemory(p, 32768, 32768, threads);
        EXPECT_LT(square, 1024.0 * kKiB * kKiB) << square / kKiB / kKiB << " MiB";
        // The check of a 24 GiB machine takes the streamed 40000 x 40000
        // scene, which in memory needs some 24 GiB.
        std::string error;
        EXPECT_TRUE(checkRunMemory("scene.tif", estimateStreamMemory(p, 40000, 40000, threads),
                                   24.0 * kKiB * kKiB * kKiB, &error))
            << error;
        EXPECT_EQ(estimateStreamMemory(p, 3276800, 32768, threads), square);
        // The in-memory run of the same scene needs its 16 bytes per pixel.
        EXPECT_GT(estimateRunMemory(p, 32768, 32768, 1, StagePath{false, threads}),
                  16.0 * 32768 * 32768);
    }
}

TEST(MemoryBudget, RunThatCannotFitIsRefusedAtOnce) {
    const struct {
        const char* label;
        std::uint32_t side;
        std::uint16_t bitCount;
        std::vector<std::string> args;
        RunParameters parameters;  // as the arguments give them
        StagePath path;
    } cases[] = {
        {"reference stages",
         40000,
         8,
         {"--reference", "scene.bmp", "1", "0.5", "1", "1", "11", "101", "1"},
         parameters(11, 101),
         kReference},
        {"parallel engine",
         46338,
         24,
         {"scene.bmp", "1", "0.5", "1", "0.1", "3", "1", "1"},
         parameters(3, 1, 0.1f),
         StagePath{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double need = estimateRunMemory(c.parameters, static_cast<int>(c.side),
                                              static_cast<int>(c.side), c.bitCount / 8, c.path);
        if (need <= machineMemory()) {
            std::printf("Skipped \"%s\": this machine holds the largest image (%s).\n", c.label,
                        formatMemory(need).c_str());
            continue;
        }
        ScratchDir dir;
        writeSparseBmp(dir.path() / "scene.bmp", c.side, c.side, c.bitCount);
        const ToolRun run = runTool(c.args, dir.path());
        const std::vector<std::string> lines = splitLines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Error: filtering scene.bmp needs about " + formatMemory(need) +
                                    " of memory, but this machine has " +
                                    formatMemory(machineMemory()) + "!");
        EXPECT_EQ(lines.size(), 4u) << run.out;  // the reader's three position lines first
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"scene.bmp"});
        // The image alone would take gigabytes as doubles.
        EXPECT_LT(run.peakResidentKiB, 256 * 1024);
    }
}

}  // namespace
