// Runs of the built tool with --gdal and --float: the same result whatever
// the reader, nodata in and out, the georeference of the output, and the
// errors of the GDAL paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "despeckle/despeckle.h"
#include "filter/filter_parameters.h"
#include "imageio/gdal_test_files.h"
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
using gdal_test::createRaster;
using gdal_test::RasterContents;
using gdal_test::RasterLayout;

// Parameters of every run here: KerR 1 (directional half size 6), window 5,
// patch 3.
const std::vector<std::string> kParameters = {"1", "0.6", "1.5", "1", "5", "3"};

std::vector<std::string> argsFor(std::vector<std::string> options, const std::string& file,
                                 const std::string& type) {
    options.push_back(file);
    options.insert(options.end(), kParameters.begin(), kParameters.end());
    options.push_back(type);
    return options;
}

// The result that the tool must compute for `image` (values as the filter
// sees them, nodata already 0), computed in this process by the engine.
Matrix<double> referenceResult(const std::vector<double>& image, int rows, int cols) {
    FilterParameters p;
    p.enl = 1.0f;
    p.threshold = 0.6f;
    p.h = 1.5f;
    p.kernelRadius = 1.0f;
    p.windowSize = 5;
    p.patchSize = 3;
    despeckle::RunOptions options;
    options.mode = despeckle::Mode::kReference;
    return despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), p, options);
}

std::vector<float> narrowed(const Matrix<double>& m) {
    std::vector<float> v;
    for (std::int64_t k = 0; k < m.size(); ++k) v.push_back(static_cast<float>(m.data[k]));
    return v;
}

// A speckle-like grey scene with an edge and one zero for the floor.
std::vector<double> syntheticScene(int rows, int cols) {
    std::vector<double> v;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int base = c < cols / 2 ? 60 : 170;
            const int texture = (r * 7 + c * 13 + r * c) % 17 - 8;
            v.push_back(base + base * texture / 20);
        }
    }
    v[cols + 2] = 0;
    return v;
}

std::vector<std::vector<std::uint8_t>> asPixels(const std::vector<double>& v, int rows, int cols) {
    std::vector<std::vector<std::uint8_t>> p(rows, std::vector<std::uint8_t>(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) p[r][c] = static_cast<std::uint8_t>(v[r * cols + c]);
    return p;
}

// Grey level of pixel (r, c) in an 8-bit BMP of the given width.
std::uint8_t bmpPixel(const std::string& bmp, int rows, int cols, int r, int c) {
    const int stride = (cols + 3) / 4 * 4;
    return static_cast<std::uint8_t>(
        bmp.at(1078 + static_cast<std::size_t>(rows - 1 - r) * stride + c));
}

std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The same 8-bit image read by the BMP reader, by GDAL from the BMP and by
// GDAL from a GeoTIFF: the same BMP bytes and the same float values, equal to
// the engine's result; standard output differs only by the BMP reader's
// three position lines.
TEST(GdalTool, SameImageThroughBmpAndGdalGivesTheSameResult) {
    const int rows = 14;
    const int cols = 11;
    const std::vector<double> image = syntheticScene(rows, cols);
    ScratchDir bmpRun, gdalBmpRun, gdalTifRun;
    for (const ScratchDir* d : {&bmpRun, &gdalBmpRun})
        writeFile(d->path() / "scene.bmp", makeGreyBmp(asPixels(image, rows, cols)));
    createRaster((gdalTifRun.path() / "scene.tif").string(),
                 RasterLayout(rows, cols, GDT_Byte, {image}));

    const ToolRun a = runTool(argsFor({"--float"}, "scene.bmp", "1"), bmpRun.path());
    const ToolRun b = runTool(argsFor({"--gdal", "--float"}, "scene.bmp", "0"), gdalBmpRun.path());
    const ToolRun c = runTool(argsFor({"--gdal", "--float"}, "scene.tif", "1"), gdalTifRun.path());
    for (const ToolRun* run : {&a, &b, &c}) {
        EXPECT_EQ(run->status, 0) << run->out;
        EXPECT_EQ(run->err, "");
    }
    std::vector<std::string> expectedOut = splitLines(a.out);
    ASSERT_GT(expectedOut.size(), 3u);
    expectedOut.erase(expectedOut.begin(), expectedOut.begin() + 3);
    EXPECT_EQ(splitLines(b.out), expectedOut);
    EXPECT_EQ(splitLines(c.out), expectedOut);

    const fs::path aDir = bmpRun.path() / "scene.bmp_TANOVEX";
    const fs::path bDir = gdalBmpRun.path() / "scene.bmp_TANOVEX";
    const fs::path cDir = gdalTifRun.path() / "scene.tif_TANOVEX";
    EXPECT_EQ(entriesOf(aDir), (std::vector<std::string>{"scene.bmp_T1.bmp", "scene.bmp_T1.tif"}));
    EXPECT_EQ(entriesOf(cDir), (std::vector<std::string>{"scene.tif_T1.bmp", "scene.tif_T1.tif"}));
    const std::string bmp = readFile(aDir / "scene.bmp_T1.bmp");
    EXPECT_EQ(readFile(bDir / "scene.bmp_T1.bmp"), bmp);
    EXPECT_EQ(readFile(cDir / "scene.tif_T1.bmp"), bmp);

    const std::vector<float> expected = narrowed(referenceResult(image, rows, cols));
    EXPECT_EQ(gdal_test::readRaster((aDir / "scene.bmp_T1.tif").string()).values, expected);
    EXPECT_EQ(gdal_test::readRaster((bDir / "scene.bmp_T1.tif").string()).values, expected);
    EXPECT_EQ(gdal_test::readRaster((cDir / "scene.tif_T1.tif").string()).values, expected);
}

// Reading and writing through GDAL report their rows on the progress bar,
// around the stages; standard output is the same with and without it.
TEST(GdalTool, ProgressShowsReadingAndWriting) {
    ScratchDir dir;
    createRaster((dir.path() / "scene.tif").string(),
                 RasterLayout(12, 10, GDT_Float32, {syntheticScene(12, 10)}));
    const std::vector<std::string> args = argsFor({"--gdal", "--float"}, "scene.tif", "0");
    const ToolRun plain = runTool(args, dir.path());
    std::vector<std::string> forced = args;
    forced.insert(forced.begin(), "--progress");
    const ToolRun shown = runTool(forced, dir.path());
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(shown.out, plain.out);
    // Standard error is a pipe here: each stage writes its log line.
    std::string log;
    for (const char* stage : {"Reading", "Filtering", "Writing"})
        log += std::string(stage) + " 0...10...20...30...40...50...60...70...80...90...100\n";
    EXPECT_EQ(shown.err, log);
}

TEST(GdalTool, ReadsTheBandGivenWithBand) {
    const int rows = 9;
    const int cols = 8;
    const std::vector<double> image = syntheticScene(rows, cols);
    std::vector<double> other(image.size(), 100.0);
    ScratchDir dir;
    createRaster((dir.path() / "two.tif").string(),
                 RasterLayout(rows, cols, GDT_UInt16, {other, image}));
    const ToolRun run =
        runTool(argsFor({"--gdal", "--band", "2", "--float"}, "two.tif", "0"), dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(
        gdal_test::readRaster((dir.path() / "two.tif_TANOVEX" / "two.tif_T1.tif").string()).values,
        narrowed(referenceResult(image, rows, cols)));
}

// A float32 scene with a nodata border against the same scene with valid
// values there: nodata pixels come out as nodata in the GeoTIFF and black in
// the BMP, and pixels farther from the border than the filter reaches
// (directional half size + 1 for the structure, window + patch halves for
// the regions) are the same bit for bit.
TEST(GdalTool, NoDataComesOutAsNoDataAndDoesNotReachFarPixels) {
    const int rows = 48;
    const int cols = 48;
    const int border = 3;
    const int reach = 6 + 1 + 1;
    std::vector<double> inner;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            inner.push_back(20.5 + (r * 37 + c * 11 + r * c * 3) % 180 + (c > 24 ? 40 : 0));
    auto onBorder = [&](int r, int c) {
        return r < border || c < border || r >= rows - border || c >= cols - border;
    };
    std::vector<double> withNoData = inner;
    std::vector<double> withValues = inner;
    std::vector<double> filterInput = inner;  // nodata as the filter sees it
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (!onBorder(r, c)) continue;
            withNoData[r * cols + c] = -9999;
            withValues[r * cols + c] = 150;  // above the floor, which stays the same
            filterInput[r * cols + c] = 0;
        }
    }
    ScratchDir dir;
    RasterLayout raster(rows, cols, GDT_Float32, {withNoData});
    raster.geo.noData = -9999;
    createRaster((dir.path() / "holes.tif").string(), raster);
    createRaster((dir.path() / "full.tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {withValues}));
    for (const char* name : {"holes.tif", "full.tif"}) {
        const ToolRun run = runTool(argsFor({"--gdal", "--float"}, name, "0"), dir.path());
        ASSERT_EQ(run.status, 0) << name << ": " << run.out;
    }
    const fs::path holesDir = dir.path() / "holes.tif_TANOVEX";
    const RasterContents holes = gdal_test::readRaster((holesDir / "holes.tif_T1.tif").string());
    const RasterContents full =
        gdal_test::readRaster((dir.path() / "full.tif_TANOVEX" / "full.tif_T1.tif").string());
    const std::string bmp = readFile(holesDir / "holes.tif_T1.bmp");
    EXPECT_EQ(holes.noData, std::optional<double>(-9999));
    EXPECT_FALSE(full.noData.has_value());

    const std::vector<float> expected = narrowed(referenceResult(filterInput, rows, cols));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            SCOPED_TRACE(::testing::Message() << "pixel " << r << "," << c);
            const std::size_t k = static_cast<std::size_t>(r) * cols + c;
            if (onBorder(r, c)) {
                EXPECT_EQ(holes.values[k], -9999.0f);
                EXPECT_EQ(bmpPixel(bmp, rows, cols, r, c), 0);
                continue;
            }
            EXPECT_EQ(holes.values[k], expected[k]);
            const bool far = r >= border + reach && c >= border + reach &&
                             r < rows - border - reach && c < cols - border - reach;
            if (far) {
                EXPECT_EQ(holes.values[k], full.values[k]);
            }
        }
    }
}

TEST(GdalTool, GeoreferenceOfTheInputReachesTheOutput) {
    ScratchDir dir;
    RasterLayout raster(6, 7, GDT_Float32, {std::vector<double>(42, 50.0)});
    raster.geo.geoTransform = std::array<double, 6>{440720, 60, 0, 3751320, 0, -60};
    raster.geo.projection = gdal_test::epsgWkt(32611);
    raster.geo.metadata = {"SENSOR=TEST"};
    raster.geo.noData = 0;
    createRaster((dir.path() / "geo.tif").string(), raster);
    const ToolRun run = runTool(argsFor({"--gdal", "--float"}, "geo.tif", "0"), dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const RasterContents out =
        gdal_test::readRaster((dir.path() / "geo.tif_TANOVEX" / "geo.tif_T1.tif").string());
    EXPECT_EQ(out.geoTransform, raster.geo.geoTransform);
    EXPECT_TRUE(gdal_test::sameSystem(out.projection, raster.geo.projection));
    EXPECT_EQ(out.metadataItem("SENSOR"), "TEST");
    EXPECT_EQ(out.noData, std::optional<double>(0));
    EXPECT_EQ(out.values, std::vector<float>(42, 50.0f));
}

// BMP and text input with --float: a GeoTIFF without georeferencing or
// nodata, holding the result in single precision.
TEST(GdalTool, FloatOutputOfBmpAndTextInput) {
    const int rows = 5;
    const int cols = 6;
    const std::vector<double> image = syntheticScene(rows, cols);
    ScratchDir dir;
    writeFile(dir.path() / "scene(1).bmp", makeGreyBmp(asPixels(image, rows, cols)));
    std::string text = std::to_string(rows) + " " + std::to_string(cols) + "\n";
    for (double v : image) text += std::to_string(static_cast<int>(v)) + " ";
    writeFile(dir.path() / "matrix.bin", text);
    const std::vector<float> expected = narrowed(referenceResult(image, rows, cols));
    struct Case {
        std::string file, type, tif;
    };
    for (const Case& c : {Case{"scene(1).bmp", "1", "scene_TANOVEX/scene_T1.tif"},
                          Case{"matrix", "0", "matrix_TANOVEX/matrix_T1.tif"}}) {
        SCOPED_TRACE(c.file);
        const ToolRun run = runTool(argsFor({"--float"}, c.file, c.type), dir.path());
        ASSERT_EQ(run.status, 0) << run.out;
        const RasterContents out = gdal_test::readRaster((dir.path() / c.tif).string());
        ASSERT_TRUE(out.opened);
        EXPECT_EQ(out.type, GDT_Float32);
        EXPECT_EQ(out.rows, rows);
        EXPECT_EQ(out.cols, cols);
        EXPECT_FALSE(out.geoTransform.has_value());
        EXPECT_EQ(out.projection, "");
        EXPECT_TRUE(out.gcps.empty());
        EXPECT_FALSE(out.noData.has_value());
        EXPECT_EQ(out.values, expected);
    }
}

TEST(GdalTool, EachReadErrorIsOneLineWithStatusOneAndNothingWritten) {
    ScratchDir dir;
    createRaster((dir.path() / "one.tif").string(),
                 RasterLayout(4, 4, GDT_Byte, {std::vector<double>(16, 9)}));
    writeFile(dir.path() / "notes.txt", "not a raster\n");
    createRaster((dir.path() / "cut.tif").string(),
                 RasterLayout(64, 64, GDT_Float32, {std::vector<double>(64 * 64, 1.0)}));
    const std::string whole = readFile(dir.path() / "cut.tif");
    writeFile(dir.path() / "cut.tif", whole.substr(0, 2000));
    // Stored scaled: thousandths in 16 bits, and dB in bytes (0.2 dB steps
    // from -30 dB), which as stored numbers would pass for amplitudes.
    const auto scaled = [&](const char* name, GDALDataType type, double scale, double offset) {
        const std::string path = (dir.path() / name).string();
        createRaster(path, RasterLayout(4, 4, type, {std::vector<double>(16, 145)}));
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
        ASSERT_NE(ds, nullptr);
        GDALSetRasterScale(GDALGetRasterBand(ds, 1), scale);
        GDALSetRasterOffset(GDALGetRasterBand(ds, 1), offset);
        GDALClose(ds);
    };
    scaled("milli.tif", GDT_UInt16, 0.001, 0.0);
    scaled("db.tif", GDT_Byte, 0.2, -30.0);
    // GDAL 3.6's signed bytes: the stored 196 is -60, a negative amplitude.
    RasterLayout signedBytes(4, 4, GDT_Byte, {std::vector<double>(16, 20)});
    signedBytes.bands[0][5] = 196;
    signedBytes.creationOptions = {"PIXELTYPE=SIGNEDBYTE"};
    createRaster((dir.path() / "signed.tif").string(), signedBytes);
    const std::vector<std::string> before = dir.entries();

    struct Case {
        std::vector<std::string> args;
        std::string prefix;  // up to GDAL's reason, or the whole line
        bool whole;
    };
    const std::vector<Case> cases = {
        {argsFor({"--gdal"}, "notes.txt", "0"), "Error: notes.txt can not be opened as a raster (",
         false},
        {argsFor({"--gdal"}, "missing.tif", "0"),
         "Error: missing.tif can not be opened as a raster (", false},
        {argsFor({"--gdal", "--band", "2"}, "one.tif", "0"),
         "Error: one.tif has no band 2: it has 1 band(s)!", true},
        {argsFor({"--gdal"}, "cut.tif", "0"), "Error: cut.tif can not be read (", false},
        {argsFor({"--gdal"}, "milli.tif", "0"),
         "Error: milli.tif band 1 stores its values scaled (scale 0.001, offset 0); unscale it "
         "first (gdal_translate -unscale -ot Float32)!",
         true},
        {{"--looks", "2", "db.tif", "-o", "out.tif"},
         "Error: db.tif band 1 stores its values scaled (scale 0.2, offset -30); unscale it first "
         "(gdal_translate -unscale -ot Float32)!",
         true},
        {{"--looks", "2", "signed.tif", "-o", "out.tif"},
         "Error: signed.tif holds a negative amplitude (-60 at row 1, column 1): data in dB must "
         "be turned into linear amplitude or intensity first!",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() >= 8 ? c.args[c.args.size() - 8] : c.args[2]);
        const ToolRun run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        // The classic form prints its errors on standard output, the named
        // form on standard error.
        const bool named = c.args[0] == "--looks";
        EXPECT_EQ(named ? run.out : run.err, "");
        const std::vector<std::string> lines = splitLines(named ? run.err : run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
        // GDAL is given the input by its absolute name; the line keeps the
        // user's.
        EXPECT_EQ(lines[0].find(dir.path().string()), std::string::npos) << lines[0];
        if (c.whole) {
            EXPECT_EQ(lines[0], c.prefix);
        } else {
            EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
            EXPECT_EQ(lines[0].substr(lines[0].size() - 2), ")!") << lines[0];
        }
        EXPECT_EQ(dir.entries(), before);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// A file of a few kilobytes that declares a tile of 4 GiB (64 float bands
// interleaved by pixel, 4096 x 4096) is refused, when the machine (here an
// address-space limit of 3 GiB) could not decode that tile, with one line
// that names the layout as the reason, before any of it is decoded and with
// nothing written: streamed, in memory and in the named form.
TEST(GdalTool, ABlockTheMachineCannotDecodeIsRefusedAtOnce) {
    ScratchDir dir;
    gdal_test::writeOversizedTileTiff((dir.path() / "tiles.tif").string(), 64, 4096);
    const std::vector<std::string> before = dir.entries();
    const std::vector<std::vector<std::string>> runs = {
        argsFor({"--gdal"}, "tiles.tif", "0"),
        argsFor({"--gdal", "--reference"}, "tiles.tif", "0"),
        {"--looks", "1", "tiles.tif", "-o", "out.tif"},
    };
    despeckle_test::ToolSetting setting;
    setting.addressSpaceLimit = std::uint64_t{3} << 30;
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ToolRun run = runTool(args, dir.path(), setting);
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = splitLines(run.out + run.err);
        ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
        EXPECT_EQ(lines[0].rfind("Error: filtering tiles.tif needs about ", 0), 0u) << lines[0];
        // The address space limit is the process's own, and the line says so.
        EXPECT_NE(lines[0].find(" of memory, 4.0 GiB of it to decode one block of its layout, "
                                "but this process may use only "),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(dir.entries(), before);
    }
}
#endif

// Runs the tool with its output files limited to `maxBytes` (writes beyond
// fail with EFBIG instead of raising SIGXFSZ) and returns the status and
// standard output.
ToolRun runWithFileSizeLimit(const std::vector<std::string>& args, const fs::path& dir,
                             rlim_t maxBytes) {
    despeckle_test::ToolSetting setting;
    setting.fileSizeLimit = maxBytes;
    return runTool(args, dir, setting);
}

// A GeoTIFF that cannot be written costs one line and status 1, and leaves
// the earlier BMP and GeoTIFF as they were, with no temporary behind.
TEST(GdalTool, FailedFloatOutputLeavesTheEarlierResults) {
    ScratchDir dir;
    const int rows = 40;
    const int cols = 40;
    createRaster((dir.path() / "scene.tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {syntheticScene(rows, cols)}));
    const std::vector<std::string> args = argsFor({"--gdal", "--float"}, "scene.tif", "0");
    ASSERT_EQ(runTool(args, dir.path()).status, 0);
    const fs::path runDir = dir.path() / "scene.tif_TANOVEX";
    const std::string earlierBmp = readFile(runDir / "scene.tif_T1.bmp");
    const std::string earlierTif = readFile(runDir / "scene.tif_T1.tif");
    // The next run's result differs, so an overwrite would show.
    createRaster((dir.path() / "scene.tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {std::vector<double>(rows * cols, 77.0)}));

    const ToolRun full = runWithFileSizeLimit(args, dir.path(), 4096);
    EXPECT_EQ(full.status, 1);
    const std::vector<std::string> lines = splitLines(full.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Error: scene.tif_T1.tif can not be written (", 0), 0u)
        << full.out;
    EXPECT_EQ(entriesOf(runDir),
              (std::vector<std::string>{"scene.tif_T1.bmp", "scene.tif_T1.tif"}));
    EXPECT_EQ(readFile(runDir / "scene.tif_T1.bmp"), earlierBmp);
    EXPECT_EQ(readFile(runDir / "scene.tif_T1.tif"), earlierTif);

    fs::remove(runDir / "scene.tif_T1.tif");
    fs::create_directory(runDir / "scene.tif_T1.tif");
    const ToolRun taken = runTool(args, dir.path());
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(splitLines(taken.out).back(),
              "Error: scene.tif_T1.tif can not be created (Is a directory)!");
    EXPECT_EQ(entriesOf(runDir),
              (std::vector<std::string>{"scene.tif_T1.bmp", "scene.tif_T1.tif"}));
    EXPECT_EQ(readFile(runDir / "scene.tif_T1.bmp"), earlierBmp);
    EXPECT_TRUE(fs::is_empty(runDir / "scene.tif_T1.tif"));
}

}  // namespace
