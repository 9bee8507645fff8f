// The command line's streamed runs against its in-memory ones, through the
// files they write: the named form's BMP and GDAL inputs into a BMP or a
// GeoTIFF, and the classic form's --gdal runs into the run directory, each
// beside the same run with --reference (the whole-image stages, in memory,
// the oracle). The library's strips are tested in tests/engine/stream_test;
// here it is the readers' and writers' rows that are checked: bottom-up BMP
// rows, nodata, complex bands, the classic range line and file bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "despeckle/despeckle.h"
#include "engine/parallel_engine.h"
#include "filter/presets.h"
#include "imageio/gdal_test_files.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::makeGreyBmp;
using despeckle_test::putLittleEndian;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;
using gdal_test::createRaster;
using gdal_test::RasterContents;
using gdal_test::RasterLayout;
using gdal_test::readRaster;

enum class Input { kBmp8, kBmp24, kFloat32, kUInt16, kComplex };

// Grey levels of two fields split by a diagonal, with a speckle-like
// pattern, and a few zeros for the floor.
std::uint8_t level(int r, int c) {
    std::uint32_t h =
        static_cast<std::uint32_t>(r) * 2654435761u ^ static_cast<std::uint32_t>(c) * 40503u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    const int base = c > r ? 150 : 60;
    return static_cast<std::uint8_t>(h % 7 == 0 ? 0 : std::min(255u, base / 2 + h % base));
}

// A 24-bit BMP whose red values are `level` (channel 0, which the filter
// reads) and whose blue and green are something else.
std::string makeColourBmp(int rows, int cols) {
    const auto stride = static_cast<std::uint32_t>((3 * cols + 3) / 4 * 4);
    std::string b = "BM";
    putLittleEndian(b, 54 + stride * rows, 4);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, 54, 4);
    putLittleEndian(b, 40, 4);
    putLittleEndian(b, static_cast<std::uint32_t>(cols), 4);
    putLittleEndian(b, static_cast<std::uint32_t>(rows), 4);
    putLittleEndian(b, 1, 2);
    putLittleEndian(b, 24, 2);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, stride * rows, 4);
    for (int i = 0; i < 4; ++i) putLittleEndian(b, 0, 4);
    for (int r = rows; r-- > 0;) {
        for (int c = 0; c < cols; ++c) {
            b.push_back(static_cast<char>(255 - level(r, c)));  // blue
            b.push_back(static_cast<char>(r * 7 + c));          // green
            b.push_back(static_cast<char>(level(r, c)));        // red
        }
        b.append(stride - 3 * static_cast<std::uint32_t>(cols), '\0');
    }
    return b;
}

// Writes the scene of `input` as `dir`/scene.bmp or scene.tif and returns
// its name. With `noData`, a GeoTIFF has a nodata value (0 for integers,
// -1 for floats) that the left column and every 13th pixel hold.
std::string writeScene(const fs::path& dir, Input input, int rows, int cols, bool noData) {
    if (input == Input::kBmp8 || input == Input::kBmp24) {
        if (input == Input::kBmp24) {
            writeFile(dir / "scene.bmp", makeColourBmp(rows, cols));
        } else {
            std::vector<std::vector<std::uint8_t>> pixels(static_cast<std::size_t>(rows),
                                                          std::vector<std::uint8_t>(cols));
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) pixels[r][c] = level(r, c);
            writeFile(dir / "scene.bmp", makeGreyBmp(pixels));
        }
        return "scene.bmp";
    }
    const double missing = input == Input::kUInt16 ? 0.0 : -1.0;
    gdal_test::BandValues band;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double v = level(r, c) + (input == Input::kUInt16 ? 1.0 : 0.25);
            const bool hole = noData && (c == 0 || (r * cols + c) % 13 == 0);
            if (input == Input::kComplex) {
                band.push_back(hole ? missing : 0.6 * v);
                band.push_back(hole ? 0.0 : -0.8 * v);
            } else {
                band.push_back(hole ? missing : v);
            }
        }
    const GDALDataType type = input == Input::kUInt16    ? GDT_UInt16
                              : input == Input::kComplex ? GDT_CFloat32
                                                         : GDT_Float32;
    RasterLayout layout(rows, cols, type, {band});
    if (noData) layout.geo.noData = missing;
    createRaster((dir / "scene.tif").string(), layout);
    return "scene.tif";
}

bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

struct CliCase {
    const char* label;
    Input input;
    int rows;
    int cols;
    bool noData;
    const char* output;  // "out.bmp", "out.tif", or "" for the classic run directory
};

// Every kind of input and result, heights from one row to beyond the band
// and the halo, one column and a wide row, with and without nodata, on one
// and three threads: the streamed run writes the files of the in-memory
// oracle (BMP and classic GeoTIFF bytes, the named GeoTIFF's values and
// nodata value) and prints the same standard output.
TEST(StreamedCommandLine, WritesWhatTheInMemoryRunWrites) {
    const int halo = despeckle::tileHalo(presetParameters(presetFor(2), false));
    const CliCase cases[] = {
        {"8-bit BMP into a BMP, one row", Input::kBmp8, 1, 23, false, "out.bmp"},
        {"8-bit BMP into a GeoTIFF, two rows", Input::kBmp8, 2, 17, false, "out.tif"},
        {"8-bit BMP into a BMP, a band and one", Input::kBmp8, kLargestBand + 1, 13, false,
         "out.bmp"},
        {"24-bit BMP into a BMP, less than the halo", Input::kBmp24, halo - 1, 11, false,
         "out.bmp"},
        {"24-bit BMP into a GeoTIFF, one column", Input::kBmp24, 40, 1, false, "out.tif"},
        {"float32 into a GeoTIFF, the halo, nodata", Input::kFloat32, halo, 21, true, "out.tif"},
        {"float32 into a BMP, twice the halo and one", Input::kFloat32, 2 * halo + 1, 9, false,
         "out.bmp"},
        {"uint16 into a GeoTIFF, nodata", Input::kUInt16, 30, 14, true, "out.tif"},
        {"uint16 into a BMP, nodata", Input::kUInt16, 19, 16, true, "out.bmp"},
        {"complex into a GeoTIFF", Input::kComplex, 25, 12, false, "out.tif"},
        {"wide float32 into a GeoTIFF", Input::kFloat32, 3, 4096, false, "out.tif"},
        {"classic --gdal --float, float32 with nodata", Input::kFloat32, 27, 15, true, ""},
        {"classic --gdal --float, uint16", Input::kUInt16, 2, 31, false, ""},
        {"classic --gdal --float, complex, one row", Input::kComplex, 1, 20, false, ""},
    };
    for (const CliCase& c : cases)
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(threads) + " threads");
            ScratchDir streamed, inMemory;
            const std::string scene =
                writeScene(streamed.path(), c.input, c.rows, c.cols, c.noData);
            writeScene(inMemory.path(), c.input, c.rows, c.cols, c.noData);
            const bool classic = std::string(c.output).empty();
            std::vector<std::string> args;
            if (classic)
                args = {"--gdal", "--float", "--threads", std::to_string(threads),
                        scene,    "2",       "0.4",       "0.75",
                        "1.25",   "15",      "5",         "1"};
            else
                args = {"--looks", "2",  "--threads", std::to_string(threads),
                        scene,     "-o", c.output};
            std::vector<std::string> oracle = args;
            oracle.insert(oracle.begin(), "--reference");
            const ToolRun a = runTool(args, streamed.path());
            const ToolRun b = runTool(oracle, inMemory.path());
            ASSERT_EQ(a.status, 0) << a.out << a.err;
            ASSERT_EQ(b.status, 0) << b.out << b.err;
            EXPECT_EQ(a.out, b.out);
            EXPECT_EQ(a.err, b.err);
            EXPECT_EQ(streamed.entries(), inMemory.entries());
            std::vector<std::string> files;
            if (classic) {
                files = {"scene.tif_TANOVEX/scene.tif_T1.bmp",
                         "scene.tif_TANOVEX/scene.tif_T1.tif"};
            } else if (std::string(c.output) == "out.bmp") {
                files = {"out.bmp"};
            }
            for (const std::string& f : files) {
                SCOPED_TRACE(f);
                EXPECT_TRUE(readFile(streamed.path() / f) == readFile(inMemory.path() / f));
            }
            if (std::string(c.output) == "out.tif") {
                const RasterContents got = readRaster((streamed.path() / "out.tif").string());
                const RasterContents want = readRaster((inMemory.path() / "out.tif").string());
                ASSERT_TRUE(got.opened && want.opened);
                EXPECT_TRUE(sameFloats(got.values, want.values));
                ASSERT_EQ(got.noData.has_value(), want.noData.has_value());
                if (got.noData) {
                    EXPECT_TRUE(std::memcmp(&*got.noData, &*want.noData, sizeof(double)) == 0);
                }
            }
        }
}

// A scene wide enough for the stream to cut it into strips (65536 columns:
// about 50 rows per strip), against the library's in-memory filter of the
// same values: the rows of every strip land in their place of the GeoTIFF.
TEST(StreamedCommandLine, AWideSceneInSeveralStripsKeepsTheBits) {
    const int rows = 70, cols = 65536;
    const despeckle::StreamPlan plan = despeckle::planStream(
        presetParameters(presetFor(2), false), rows, cols, true, despeckle::RunOptions{});
    ASSERT_LT(plan.stripRows, rows) << "the scene is filtered in one strip";
    ScratchDir dir;
    writeScene(dir.path(), Input::kFloat32, rows, cols, false);
    const ToolRun run =
        runTool({"--looks", "2", "--threads", "3", "scene.tif", "-o", "out.tif"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const RasterContents written = readRaster((dir.path() / "out.tif").string());
    const RasterContents scene = readRaster((dir.path() / "scene.tif").string());
    ASSERT_TRUE(written.opened && scene.opened);
    std::vector<double> image(scene.values.begin(), scene.values.end());
    despeckle::RunOptions options;
    options.threads = 3;
    const Matrix<double> m = despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols),
                                               presetParameters(presetFor(2), false), options);
    std::vector<float> expected;
    for (std::int64_t k = 0; k < m.size(); ++k) expected.push_back(static_cast<float>(m.data[k]));
    EXPECT_TRUE(sameFloats(written.values, expected));
}

// A GeoTIFF cut short after its headers: the first pass's read fails part
// way, with one line on standard error naming the file, status 1 and no
// result: an earlier -o file keeps its bytes, a classic run leaves no run
// directory and the named BMP result none either.
TEST(StreamedCommandLine, ATruncatedSourceFailsWithOneLineAndNoResult) {
    const int rows = 400, cols = 300;
    struct Failure {
        const char* label;
        std::vector<std::string> args;
        const char* earlier;  // a file present before the run, "" none
    };
    const Failure failures[] = {
        {"named into a GeoTIFF over an earlier one",
         {"--looks", "2", "scene.tif", "-o", "out.tif"},
         "out.tif"},
        {"named into a BMP", {"--looks", "2", "scene.tif", "-o", "out.bmp"}, ""},
        {"classic --gdal --float",
         {"--gdal", "--float", "scene.tif", "2", "0.4", "0.75", "1.25", "15", "5", "1"},
         ""},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.label);
        ScratchDir dir;
        writeScene(dir.path(), Input::kFloat32, rows, cols, false);
        const fs::path scene = dir.path() / "scene.tif";
        fs::resize_file(scene, fs::file_size(scene) / 2);
        const std::string earlier = "not a result, but an earlier file";
        if (*f.earlier != '\0') writeFile(dir.path() / f.earlier, earlier);
        const std::vector<std::string> before = dir.entries();
        const ToolRun run = runTool(f.args, dir.path());
        EXPECT_EQ(run.status, 1);
        // The classic form prints its run lines before the filtering and
        // its error line after them, all on standard output.
        const bool classic = f.args[0] == "--gdal";
        const std::vector<std::string> lines =
            despeckle_test::splitLines(classic ? run.out : run.err);
        int errorLines = 0;
        for (const std::string& line : lines) errorLines += line.find("Error") != std::string::npos;
        EXPECT_EQ(errorLines, 1) << run.out << run.err;
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("scene.tif"), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().rfind("Error: ", 0), 0u) << lines.back();
        if (!classic) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(dir.entries(), before);
        if (*f.earlier != '\0') {
            EXPECT_EQ(readFile(dir.path() / f.earlier), earlier);
        }
    }
}

// --stats adds the strips of a streamed run to the engine's line, and --json
// gives them too: the result rows of a strip, its halo, the buffers of each
// kind and the rows held at once (a 300-row scene in one strip of its own).
TEST(StreamedCommandLine, StatsAndJsonReportTheRowsInFlight) {
    ScratchDir dir;
    writeScene(dir.path(), Input::kBmp8, 300, 40, false);
    const ToolRun run =
        runTool({"--looks", "2", "--stats", "--json", "scene.bmp", "-o", "out.tif"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const int halo = despeckle::tileHalo(presetParameters(presetFor(2), false));
    // One strip of all 300 rows: its data rows need no halo beyond the image.
    const std::string inFlight = std::to_string(2 * (300 + 300));
    const std::vector<std::string> lines = despeckle_test::splitLines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind("despeckle stats: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("despeckle stream: strip_rows=300 halo_rows=" + std::to_string(halo) +
                                 " buffers=2 rows_in_flight=" + inFlight + " strip_bytes=",
                             0),
              0u)
        << lines[1];
    EXPECT_NE(lines[1].find(" peak_rss_kib="), std::string::npos) << lines[1];
    EXPECT_NE(
        run.out.find("\"stream\": {\"strip_rows\": 300, \"halo_rows\": " + std::to_string(halo) +
                     ", \"buffers\": 2, \"rows_in_flight\": " + inFlight + "}"),
        std::string::npos)
        << run.out;
}

// The peak resident memory of a tool run, from a child of this process that
// runs the tool and reads its own children's usage (RUSAGE_CHILDREN counts
// the largest child waited for): -1 when the run failed.
long toolPeakKiB(const std::vector<std::string>& args, const fs::path& dir) {
    return despeckle_test::valueFromChild([&]() -> long {
        if (runTool(args, dir).status != 0) return -1;
        rusage usage{};
        if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return -1;
        return usage.ru_maxrss;
    });
}

// A BMP ten times taller than another of the same width is filtered in about
// the memory of the shorter one, which is already some strips high (about
// 7700 rows of 512 columns fill the strips' budget): in memory the tall
// one's image and result alone would take 1.6 GB. (The figures themselves
// are the benchmark's.)
TEST(StreamedCommandLine, PeakMemoryOfATallSceneStaysNearAShortOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "peak memory is not what the program holds under AddressSanitizer";
#endif
    const int cols = 512;
    auto peakOf = [&](int rows) {
        ScratchDir dir;
        std::vector<std::vector<std::uint8_t>> pixels(static_cast<std::size_t>(rows),
                                                      std::vector<std::uint8_t>(cols));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) pixels[r][c] = level(r, c);
        writeFile(dir.path() / "scene.bmp", makeGreyBmp(pixels));
        return toolPeakKiB({"--looks", "1", "--window", "3", "--patch", "1", "--threads", "2",
                            "scene.bmp", "-o", "out.bmp"},
                           dir.path());
    };
    const long shortPeak = peakOf(20000);
    const long tallPeak = peakOf(200000);
    ASSERT_GT(shortPeak, 0);
    ASSERT_GT(tallPeak, 0);
    EXPECT_LT(tallPeak, shortPeak + shortPeak / 4 + 32 * 1024)
        << "short: " << shortPeak << " KiB, tall: " << tallPeak << " KiB";
}

}  // namespace
