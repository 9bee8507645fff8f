// The named form of the command line (--looks L ...) on rasters read through
// GDAL and on float GeoTIFF results (-o .tif):
//   - -o out.tif holds the classic form's --float result of the same six
//     numbers;
//   - the streams of its successes and failures;
//   - where it writes: exactly at -o, beside a read-only input folder, for
//     bands of one file, for inputs that share a run directory's name and
//     for an input inside a zip archive;
//   - its radiometry on a flat field of simulated speckle, for every kind of
//     input it reads: the mean intensity kept within 1 %, the ENL raised at
//     least tenfold, intensities given back as intensities.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/run_checks.h"
#include "app/tool_runner.h"
#include "despeckle/despeckle.h"
#include "filter/presets.h"
#include "imageio/gdal_test_files.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::boundUser;
using despeckle_test::expectFailureWritesNothing;
using despeckle_test::giveTo;
using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;
using despeckle_test::ToolSetting;
using despeckle_test::treeChange;
using despeckle_test::TreeChange;
using despeckle_test::treeState;
using despeckle_test::writeFile;
using gdal_test::createRaster;
using gdal_test::RasterContents;
using gdal_test::RasterLayout;
using gdal_test::readRaster;

// --- simulated speckle ----------------------------------------------------------

// Uniform in (0, 1) from the generator's 32 bits, the same on every platform
// (the standard distributions are not).
double uniform(std::mt19937& random) { return (random() + 0.5) / 4294967296.0; }

// An intensity of mean `mean` with L-look speckle: the mean of L exponential
// draws (a gamma variable of shape L), times the mean.
double speckledIntensity(std::mt19937& random, double mean, int looks) {
    double sum = 0.0;
    for (int k = 0; k < looks; ++k) sum -= std::log(uniform(random));
    return mean * sum / looks;
}

// A pair of independent standard normal draws (Box-Muller).
std::pair<double, double> normalPair(std::mt19937& random) {
    const double radius = std::sqrt(-2.0 * std::log(uniform(random)));
    const double angle = 2.0 * M_PI * uniform(random);
    return {radius * std::cos(angle), radius * std::sin(angle)};
}

// A small amplitude scene of two fields split by a diagonal edge, with
// non-integer values (exact in single precision) and one zero for the floor.
std::vector<double> amplitudeScene(int rows, int cols, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<double> v;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double mean = c + r / 2 < cols / 2 ? 40.0 : 120.0;
            // Single precision, as the float32 files hold them.
            v.push_back(static_cast<float>(std::sqrt(speckledIntensity(random, mean * mean, 1))));
        }
    }
    v[static_cast<std::size_t>(cols) + 3] = 0.0;
    return v;
}

// The result that the tool must write for `image` with the recommended
// setting for `looks`, computed in this process, as float32.
std::vector<float> engineResult(const std::vector<double>& image, int rows, int cols,
                                double looks) {
    const FilterParameters p = presetParameters(presetFor(looks), false);
    despeckle::RunOptions options;
    options.mode = despeckle::Mode::kReference;
    const Matrix<double> m =
        despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), p, options);
    std::vector<float> v;
    for (std::int64_t k = 0; k < m.size(); ++k) v.push_back(static_cast<float>(m.data[k]));
    return v;
}

std::vector<std::string> namesOf(const std::map<std::string, std::string>& state) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : state) names.push_back(name);
    return names;
}

// --- named versus classic ---------------------------------------------------

// The named form streams a raster into its GeoTIFF strip by strip; the
// classic --gdal --float --reference run holds the whole image. Both give the same
// float values and the same nodata value for every kind of band: integer
// with a nodata value, float with NaN pixels and none, complex, band 2 of 3.
// The classic form has no region completion, so the named run is given
// --min-region 1 over the row's K; with the row's K it must equal the
// library's result of the row's full parameters (the float32 kind).
TEST(NamedFormGdal, StreamedRunEqualsTheInMemoryRunForEveryKind) {
    const int rows = 23;
    const int cols = 19;
    const std::vector<double> image = amplitudeScene(rows, cols, 5);
    std::vector<double> rounded = image;
    for (double& v : rounded) v = std::floor(v);
    std::vector<double> withNaN = image;
    for (std::size_t k = 0; k < withNaN.size(); k += 17) withNaN[k] = std::nan("");
    std::vector<double> complexPairs;
    for (double v : image) {
        complexPairs.push_back(0.6 * v);
        complexPairs.push_back(-0.8 * v);
    }
    struct Kind {
        const char* label;
        RasterLayout layout;
        int band;
        std::optional<double> noData;
    };
    std::vector<Kind> kinds = {
        {"uint16 with a nodata value", RasterLayout(rows, cols, GDT_UInt16, {rounded}), 1, 0.0},
        {"float32 with NaN pixels, no nodata value",
         RasterLayout(rows, cols, GDT_Float32, {withNaN}), 1, std::nullopt},
        {"CFloat32", RasterLayout(rows, cols, GDT_CFloat32, {complexPairs}), 1, std::nullopt},
        {"band 2 of 3", RasterLayout(rows, cols, GDT_Float32, {rounded, image, withNaN}), 2,
         std::nullopt},
    };
    for (Kind& k : kinds) {
        SCOPED_TRACE(k.label);
        if (k.noData) k.layout.geo.noData = k.noData;
        ScratchDir named, classic;
        createRaster((named.path() / "scene.tif").string(), k.layout);
        createRaster((classic.path() / "scene.tif").string(), k.layout);
        const std::string band = std::to_string(k.band);
        const ToolRun a =
            runTool({"--looks", "2", "--min-region", "1", "--false-alarm", "0", "--aggregate", "0",
                     "--band", band, "scene.tif", "-o", "out.tif"},
                    named.path());
        ASSERT_EQ(a.status, 0) << a.err;
        const ToolRun b = runTool({"--reference", "--gdal", "--float", "--band", band, "scene.tif",
                                   "1", "0.5", "0.7875", "0.5", "11", "9", "1"},
                                  classic.path());
        ASSERT_EQ(b.status, 0) << b.out;
        const RasterContents got = readRaster((named.path() / "out.tif").string());
        const RasterContents want =
            readRaster((classic.path() / "scene.tif_TANOVEX" / "scene.tif_T1.tif").string());
        ASSERT_TRUE(got.opened && want.opened);
        ASSERT_EQ(got.values.size(), want.values.size());
        int differing = 0;
        for (std::size_t i = 0; i < got.values.size(); ++i) {
            const float x = got.values[i];
            const float y = want.values[i];
            if (!(x == y || (std::isnan(x) && std::isnan(y)))) ++differing;
        }
        EXPECT_EQ(differing, 0);
        ASSERT_EQ(got.noData.has_value(), want.noData.has_value());
        if (got.noData) {
            EXPECT_TRUE(*got.noData == *want.noData ||
                        (std::isnan(*got.noData) && std::isnan(*want.noData)));
        }
    }
    ScratchDir streamed;
    createRaster((streamed.path() / "scene.tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {image}));
    const ToolRun run = runTool({"--looks", "2", "scene.tif", "-o", "out.tif"}, streamed.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const RasterContents got = readRaster((streamed.path() / "out.tif").string());
    ASSERT_TRUE(got.opened);
    EXPECT_EQ(got.values, engineResult(image, rows, cols, 2));
}

// -o out.tif holds the same float values as the classic form's --float
// GeoTIFF with the six numbers of the row that serves L, and nothing else
// is written. The classic form has no region completion, so each named run
// is given --min-region 1 over the row's K.
TEST(NamedFormGdal, GeoTiffOutputHoldsTheClassicFloatResult) {
    const int rows = 20;
    const int cols = 24;
    const std::vector<double> image = amplitudeScene(rows, cols, 11);
    struct Case {
        std::vector<std::string> named;    // the options before the input
        std::vector<std::string> classic;  // the six numbers
    };
    const std::vector<Case> cases = {
        {{"--looks", "1"}, {"0.5", "0.45", "0.7875", "0.75", "15", "9"}},
        {{"--looks", "4", "--fast"}, {"1.875", "0.5", "0.35", "0.9375", "9", "3"}},
        {{"--looks", "20", "--window", "7", "--threshold", "0.5"},
         {"11.25", "0.5", "0.4375", "0.4988", "7", "3"}},
        {{"--looks", "7", "--fast", "--patch", "5"},
         {"4.6875", "0.5", "0.6153", "0.3955", "9", "5"}},
    };
    std::vector<std::vector<float>> results;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.named));
        ScratchDir named, classic;
        createRaster((named.path() / "scene.tif").string(),
                     RasterLayout(rows, cols, GDT_Float32, {image}));
        createRaster((classic.path() / "scene.tif").string(),
                     RasterLayout(rows, cols, GDT_Float32, {image}));
        std::vector<std::string> args = c.named;
        args.insert(args.end(), {"--min-region", "1", "--false-alarm", "0", "--aggregate", "0",
                                 "scene.tif", "-o", "out.tif"});
        const ToolRun a = runTool(args, named.path());
        ASSERT_EQ(a.status, 0) << a.err;
        std::vector<std::string> classicArgs = {"--gdal", "--float", "scene.tif"};
        classicArgs.insert(classicArgs.end(), c.classic.begin(), c.classic.end());
        classicArgs.push_back("1");
        const ToolRun b = runTool(classicArgs, classic.path());
        ASSERT_EQ(b.status, 0) << b.out;

        EXPECT_EQ(named.entries(), (std::vector<std::string>{"out.tif", "scene.tif"}));
        const RasterContents got = readRaster((named.path() / "out.tif").string());
        const RasterContents want =
            readRaster((classic.path() / "scene.tif_TANOVEX" / "scene.tif_T1.tif").string());
        ASSERT_TRUE(got.opened);
        ASSERT_TRUE(want.opened);
        EXPECT_EQ(got.type, GDT_Float32);
        EXPECT_EQ(got.bandCount, 1);
        EXPECT_EQ(got.rows, rows);
        EXPECT_EQ(got.cols, cols);
        EXPECT_EQ(got.values, want.values);
        results.push_back(got.values);
    }
    // The rows give different results on this scene, so equal values above
    // mean the same setting.
    for (std::size_t i = 0; i < results.size(); ++i)
        for (std::size_t j = i + 1; j < results.size(); ++j)
            EXPECT_NE(results[i], results[j]) << i << " " << j;
}

// --- streams ----------------------------------------------------------------

const char* const kTif = "scene.tif";

struct StreamCase {
    std::string label;
    std::vector<std::string> args;
    // What the run finds: a float amplitude scene at kTif and, unless
    // cleared, an earlier result at out.tif.
    std::function<void(const fs::path&)> prepare = {};
    std::vector<std::string> written = {};  // after a success, exactly
    std::string stdoutHolds = {};           // after a success: "" or a text of the JSON line
    std::string errorNames = {};            // after a failure: a text of the error line
};

// The usual scene, written at `name` with `type` and bands.
void writeScene(const fs::path& dir, const std::string& name, GDALDataType type,
                std::vector<gdal_test::BandValues> bands) {
    createRaster((dir / name).string(), RasterLayout(20, 24, type, std::move(bands)));
}

std::vector<double> withValue(std::vector<double> v, std::size_t at, double value) {
    v[at] = value;
    return v;
}

// Successes: nothing on standard error, nothing on standard output but the
// JSON line that --json asks for, exactly the documented files added.
TEST(NamedFormGdalStreams, SuccessPrintsNothingButTheJsonLine) {
    const std::vector<double> scene = amplitudeScene(20, 24, 5);
    const auto tif = [&](const fs::path& d) { writeScene(d, kTif, GDT_Float32, {scene}); };
    const std::vector<StreamCase> cases = {
        {"GeoTIFF to -o .tif", {"--looks", "4", kTif, "-o", "out.tif"}, tif, {"out.tif"}},
        {"GeoTIFF to -o .TIFF with creation options",
         {"--looks", "4", "--co", "COMPRESS=NONE", "--co", "TILED=NO", kTif, "-o", "out.TIFF"},
         tif,
         {"out.TIFF"}},
        {"GeoTIFF to -o .bmp", {"--looks", "2", kTif, "-o", "out.bmp"}, tif, {"out.bmp"}},
        {"GeoTIFF into the run directory",
         {"--looks", "8", kTif},
         tif,
         {"scene.tif_TANOVEX/", "scene.tif_TANOVEX/scene.tif_T1.bmp"}},
        {"BMP to -o .tif",
         {"--looks", "1", "scene.bmp", "-o", "out.tif"},
         [](const fs::path& d) {
             writeFile(d / "scene.bmp", makeGreyBmp({{10, 20, 30, 40}, {50, 60, 70, 80}}));
         },
         {"out.tif"}},
        {"band 2 with --json",
         {"--looks", "4", "--band", "2", "--json", kTif, "-o", "out.tif"},
         [&](const fs::path& d) {
             writeScene(d, kTif, GDT_Float32, {scene, amplitudeScene(20, 24, 6)});
         },
         {"out.tif"},
         "\"band\": 2"},
        {"intensities with --json",
         {"--looks", "4", "--input", "intensity", "--json", kTif, "-o", "out.tif"},
         tif,
         {"out.tif"},
         "\"domain\": \"intensity\""},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir scratch;
        c.prepare(scratch.path());
        const std::map<std::string, std::string> before = treeState(scratch.path());
        const ToolRun run = runTool(c.args, scratch.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        if (c.stdoutHolds.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
            EXPECT_EQ(run.out.rfind('{', 0), 0u) << run.out;
            EXPECT_NE(run.out.find(c.stdoutHolds), std::string::npos) << run.out;
        }
        const TreeChange change = treeChange(before, treeState(scratch.path()));
        EXPECT_EQ(change.added, c.written);
        EXPECT_EQ(change.changed, std::vector<std::string>{});
        EXPECT_EQ(change.removed, std::vector<std::string>{});
        for (const std::string& name : c.written) {
            if (name.back() == '/' || name.find(".bmp") != std::string::npos) continue;
            const RasterContents out = readRaster((scratch.path() / name).string());
            EXPECT_TRUE(out.opened) << name;
            EXPECT_EQ(out.type, GDT_Float32) << name;
        }
    }
}

// Failures: one line on standard error, nothing on standard output, status
// 1, nothing written (an earlier out.tif keeps its bytes, no run directory).
std::vector<StreamCase> failureCases() {
    const std::vector<double> scene = amplitudeScene(20, 24, 5);
    // The input (the scene, or `band` when given) and an earlier out.tif.
    const auto usual = [scene](std::vector<double> band) {
        if (band.empty()) band = scene;
        return [band](const fs::path& d) {
            writeScene(d, kTif, GDT_Float32, {band});
            writeScene(d, "out.tif", GDT_Float32, {std::vector<double>(20 * 24, 7.0)});
        };
    };
    const std::vector<double> negative = withValue(scene, 50, -3.5);
    return {
        {"a negative amplitude",
         {"--looks", "4", kTif, "-o", "out.tif"},
         usual(negative),
         {},
         "",
         "negative amplitude"},
        {"a negative amplitude, into the run directory",
         {"--looks", "4", kTif},
         usual(negative),
         {},
         "",
         "negative amplitude"},
        {"a negative intensity",
         {"--looks", "4", "--input", "intensity", kTif, "-o", "out.tif"},
         usual(negative),
         {},
         "",
         kTif},
        {"a negative intensity, into the run directory",
         {"--looks", "4", "--input", "intensity", kTif},
         usual(negative),
         {},
         "",
         kTif},
        {"a band the file does not have",
         {"--looks", "4", "--band", "2", kTif, "-o", "out.tif"},
         usual({}),
         {},
         "",
         "2"},
        {"--band on a BMP",
         {"--looks", "4", "--band", "1", "scene.bmp", "-o", "out.tif"},
         [usual](const fs::path& d) {
             usual({})(d);
             writeFile(d / "scene.bmp", makeGreyBmp({{10, 20}, {30, 40}}));
         },
         {},
         "",
         "--band"},
        {"a file GDAL does not read",
         {"--looks", "4", "junk.tif", "-o", "out.tif"},
         [usual](const fs::path& d) {
             usual({})(d);
             writeFile(d / "junk.tif", "this is no raster at all\n");
         },
         {},
         "",
         "junk.tif"},
        {"a missing GeoTIFF",
         {"--looks", "4", "missing.tif", "-o", "out.tif"},
         usual({}),
         {},
         "",
         "missing.tif"},
        {"--co with a BMP result",
         {"--looks", "4", "--co", "COMPRESS=NONE", kTif, "-o", "out.bmp"},
         usual({}),
         {},
         "",
         "--co"},
        {"--co that is no NAME=VALUE",
         {"--looks", "4", "--co", "COMPRESS", kTif, "-o", "out.tif"},
         usual({}),
         {},
         "",
         "--co"},
        {"--float with -o",
         {"--looks", "4", "--float", kTif, "-o", "out.tif"},
         usual({}),
         {},
         "",
         "--float"},
        {"an output folder that is missing",
         {"--looks", "4", kTif, "-o", "none/out.tif"},
         usual({}),
         {},
         "",
         "none"},
        {"an output that is a folder",
         {"--looks", "4", kTif, "-o", "res.tif"},
         [usual](const fs::path& d) {
             usual({})(d);
             fs::create_directory(d / "res.tif");
         },
         {},
         "",
         "res.tif"},
    };
}

void runFailureCase(const StreamCase& c) {
    ScratchDir scratch;
    c.prepare(scratch.path());
    expectFailureWritesNothing(c.args, scratch.path(), c.errorNames);
}

TEST(NamedFormGdalStreams, FailurePrintsOneLineOnStandardErrorAndWritesNothing) {
    for (const StreamCase& c : failureCases()) {
        SCOPED_TRACE(c.label);
        runFailureCase(c);
    }
}

// --- where the result goes ----------------------------------------------------

// An input in a read-only folder (not writable for the user who runs the
// tool) and -o into a folder beside it: the run succeeds from the scratch
// folder and from inside the read-only one, writes its complete result at
// -o and nothing into the input's folder.
TEST(NamedFormGdalOutput, ReadOnlyInputFolderWithOutputBesideIt) {
    const std::optional<ToolSetting> setting = boundUser();
    if (!setting) GTEST_SKIP() << "no user here whom file permissions bind";
    {
        ScratchDir probe;
        giveTo(*setting, probe.path());
        if (runTool({"--version"}, probe.path(), *setting).status != 0)
            GTEST_SKIP() << "the user whom permissions bind cannot run the tool here";
    }
    const int rows = 20;
    const int cols = 24;
    const std::vector<double> image = amplitudeScene(rows, cols, 21);
    const std::vector<float> expected = engineResult(image, rows, cols, 4);
    struct Case {
        std::string workingFolder;  // relative to the scratch folder
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {".", "in/scene.tif", "out/result.tif"},
        {"in", "scene.tif", "../out/result.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workingFolder + ": " + c.input + " -o " + c.output);
        ScratchDir scratch;
        fs::create_directory(scratch.path() / "in");
        fs::create_directory(scratch.path() / "out");
        createRaster((scratch.path() / "in" / "scene.tif").string(),
                     RasterLayout(rows, cols, GDT_Float32, {image}));
        giveTo(*setting, scratch.path());
        ASSERT_EQ(chmod((scratch.path() / "in").c_str(), 0555), 0);
        const ToolRun run = runTool({"--looks", "4", c.input, "-o", c.output},
                                    scratch.path() / c.workingFolder, *setting);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(namesOf(treeState(scratch.path())),
                  (std::vector<std::string>{"in/", "in/scene.tif", "out/", "out/result.tif"}));
        const RasterContents out = readRaster((scratch.path() / "out" / "result.tif").string());
        ASSERT_TRUE(out.opened);
        EXPECT_EQ(out.values, expected);
        // The control: the folder does bind this user, whose run without -o
        // cannot make its run directory there.
        const ToolRun control =
            runTool({"--looks", "4", c.input}, scratch.path() / c.workingFolder, *setting);
        EXPECT_EQ(control.status, 1) << control.err;
        EXPECT_NE(control.err.find("run directory"), std::string::npos) << control.err;
        chmod((scratch.path() / "in").c_str(), 0755);
    }
}

// Several runs in one folder, each to its own -o: band 1 and band 2 of one
// file, and two inputs that would share the run directory "a_TANOVEX" (their
// names differ only after "("). Each result is its own input's, complete.
TEST(NamedFormGdalOutput, RunsThatShareAFolderKeepTheirOwnResults) {
    const int rows = 20;
    const int cols = 24;
    const std::vector<double> first = amplitudeScene(rows, cols, 31);
    const std::vector<double> second = amplitudeScene(rows, cols, 32);
    const std::vector<float> firstResult = engineResult(first, rows, cols, 2);
    const std::vector<float> secondResult = engineResult(second, rows, cols, 2);
    ASSERT_NE(firstResult, secondResult);
    ScratchDir scratch;
    createRaster((scratch.path() / "two.tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {first, second}));
    createRaster((scratch.path() / "a(1).tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {first}));
    createRaster((scratch.path() / "a(2).tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {second}));
    struct Case {
        std::vector<std::string> args;
        std::string output;
        const std::vector<float>* expected;
    };
    const std::vector<Case> cases = {
        {{"--looks", "2", "--band", "1", "two.tif", "-o", "band1.tif"}, "band1.tif", &firstResult},
        {{"--looks", "2", "--band", "2", "two.tif", "-o", "band2.tif"}, "band2.tif", &secondResult},
        {{"--looks", "2", "a(1).tif", "-o", "a1.tif"}, "a1.tif", &firstResult},
        {{"--looks", "2", "a(2).tif", "-o", "a2.tif"}, "a2.tif", &secondResult},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args, scratch.path());
        EXPECT_EQ(run.status, 0) << c.output << ": " << run.err;
        EXPECT_EQ(run.out + run.err, "") << c.output;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const RasterContents out = readRaster((scratch.path() / c.output).string());
        ASSERT_TRUE(out.opened);
        EXPECT_EQ(out.rows, rows);
        EXPECT_EQ(out.cols, cols);
        EXPECT_EQ(out.values, *c.expected);
    }
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"a(1).tif", "a(2).tif", "a1.tif", "a2.tif", "band1.tif",
                                        "band2.tif", "two.tif"}));
}

// An input inside a zip archive, named through GDAL's /vsizip/: -o takes its
// complete result, and nothing else is written.
TEST(NamedFormGdalOutput, InputInsideAZipArchive) {
    const int rows = 20;
    const int cols = 24;
    const std::vector<double> image = amplitudeScene(rows, cols, 41);
    ScratchDir scratch;
    createRaster((scratch.path() / "scene.tif").string(),
                 RasterLayout(rows, cols, GDT_Float32, {image}));
    const std::string zip = "cd '" + scratch.path().string() +
                            "' && zip -q scenes.zip scene.tif >/dev/null 2>&1 && rm scene.tif";
    if (std::system(zip.c_str()) != 0) GTEST_SKIP() << "no zip command here to make the archive";
    const std::string input = "/vsizip/" + (scratch.path() / "scenes.zip").string() + "/scene.tif";
    const ToolRun run = runTool({"--looks", "1", input, "-o", "out.tif"}, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"out.tif", "scenes.zip"}));
    const RasterContents out = readRaster((scratch.path() / "out.tif").string());
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.values, engineResult(image, rows, cols, 1));
}

// --- radiometry ------------------------------------------------------------------

// How the flat field is stored.
enum class Stored {
    kAmplitude,  // real amplitudes
    kIntensity,  // real intensities, read with --input intensity
    kComplex,    // single-look complex: re and im normal, |z| Rayleigh
};

struct RadiometryCase {
    std::string label;
    GDALDataType type;
    Stored stored;
    int looks;
    int bandCount = 1;
    int band = 1;  // the band that holds the field; the others hold another scene
};

struct FieldStatistics {
    double mean = 0.0;  // of intensity
    double enl = 0.0;   // mean^2 / variance of intensity
};

// Over the rows and columns [margin, side - margin).
FieldStatistics statistics(const std::vector<double>& intensity, int side, int margin) {
    double sum = 0.0;
    double squares = 0.0;
    int count = 0;
    for (int r = margin; r < side - margin; ++r) {
        for (int c = margin; c < side - margin; ++c) {
            const double v = intensity[static_cast<std::size_t>(r) * side + c];
            sum += v;
            squares += v * v;
            ++count;
        }
    }
    FieldStatistics s;
    s.mean = sum / count;
    s.enl = s.mean * s.mean / (squares / count - s.mean * s.mean);
    return s;
}

// One flat field of mean intensity 100^2 (amplitude 100) over the whole
// scene with L-look speckle from a fixed seed, filtered with the
// recommended setting for L. Over the field's interior (the preset's window
// away from the border) the filtered mean intensity must stay within 1 % of
// the input's and the ENL must rise at least tenfold. The interior holds
// thousands of pixels, and both means are taken over the same pixels, so
// that what differs is the filter's bias, not the draw.
TEST(NamedFormGdalRadiometry, FlatFieldKeepsItsMeanIntensityAndGainsLooks) {
    const int side = 96;
    const double meanIntensity = 100.0 * 100.0;
    const std::vector<RadiometryCase> cases = {
        {"uint16 amplitude", GDT_UInt16, Stored::kAmplitude, 4},
        {"float32 amplitude", GDT_Float32, Stored::kAmplitude, 4},
        {"float32 intensity", GDT_Float32, Stored::kIntensity, 4},
        {"CInt16 single-look complex", GDT_CInt16, Stored::kComplex, 1},
        {"CFloat32 single-look complex", GDT_CFloat32, Stored::kComplex, 1},
        {"band 2 of a 3-band float32 amplitude file", GDT_Float32, Stored::kAmplitude, 4, 3, 2},
    };
    std::uint32_t seed = 20240;
    for (const RadiometryCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::mt19937 random(++seed);
        const bool integer = c.type == GDT_UInt16 || c.type == GDT_CInt16;
        const auto stored = [&](double v) {
            return integer ? std::round(v) : static_cast<double>(static_cast<float>(v));
        };
        gdal_test::BandValues field;  // as stored
        std::vector<double> input;    // its intensity, as the tool reads it
        for (int k = 0; k < side * side; ++k) {
            if (c.stored == Stored::kComplex) {
                // E|z|^2 = 2 sigma^2 = the mean intensity.
                const auto [a, b] = normalPair(random);
                const double sigma = std::sqrt(meanIntensity / 2.0);
                const double re = stored(sigma * a);
                const double im = stored(sigma * b);
                field.push_back(re);
                field.push_back(im);
                input.push_back(re * re + im * im);
            } else {
                const double intensity = speckledIntensity(random, meanIntensity, c.looks);
                const double v =
                    stored(c.stored == Stored::kIntensity ? intensity : std::sqrt(intensity));
                field.push_back(v);
                input.push_back(c.stored == Stored::kIntensity ? v : v * v);
            }
        }
        std::vector<gdal_test::BandValues> bands;
        for (int b = 1; b <= c.bandCount; ++b) {
            // The other bands: a brighter flat field, which would move the
            // mean far off if read instead.
            bands.push_back(b == c.band ? field : gdal_test::BandValues(field.size(), 300.0));
        }
        ScratchDir scratch;
        createRaster((scratch.path() / "field.tif").string(),
                     RasterLayout(side, side, c.type, bands));
        std::vector<std::string> args = {"--looks", std::to_string(c.looks)};
        if (c.stored == Stored::kIntensity) args.insert(args.end(), {"--input", "intensity"});
        if (c.bandCount > 1) args.insert(args.end(), {"--band", std::to_string(c.band)});
        args.insert(args.end(), {"field.tif", "-o", "out.tif"});
        const ToolRun run = runTool(args, scratch.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const RasterContents out = readRaster((scratch.path() / "out.tif").string());
        ASSERT_TRUE(out.opened);
        ASSERT_EQ(out.values.size(), input.size());
        std::vector<double> output;
        for (const float v : out.values)
            output.push_back(c.stored == Stored::kIntensity ? v : static_cast<double>(v) * v);

        const int margin = presetParameters(presetFor(c.looks), false).windowSize;
        const FieldStatistics before = statistics(input, side, margin);
        const FieldStatistics after = statistics(output, side, margin);
        std::printf(
            "Radiometry, %s (L = %d, %d x %d interior): mean intensity %.1f -> %.1f (%+.2f %%), "
            "ENL %.2f -> %.2f (x %.1f)\n",
            c.label.c_str(), c.looks, side - 2 * margin, side - 2 * margin, before.mean, after.mean,
            100.0 * (after.mean / before.mean - 1.0), before.enl, after.enl,
            after.enl / before.enl);
        // The simulated field is what it claims to be.
        EXPECT_NEAR(before.mean, meanIntensity, 0.05 * meanIntensity);
        EXPECT_NEAR(before.enl, c.looks, 0.15 * c.looks);
        // What the filter must keep and gain.
        EXPECT_NEAR(after.mean / before.mean, 1.0, 0.01);
        EXPECT_GE(after.enl, 10.0 * before.enl);
        if (c.stored == Stored::kIntensity) {
            // Intensity in, intensity out: near 100^2, not near 100.
            EXPECT_NEAR(after.mean, meanIntensity, 0.05 * meanIntensity);
        }
    }
}

}  // namespace
