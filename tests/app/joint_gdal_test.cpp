// The command line's joint mode (--joint) on GeoTIFF stacks made in the
// test: its results are the library's filterStack of the same channels to
// the bit, one channel is the run without --joint, the streamed run is the
// whole-image one, every refusal leaves the tree as it was, and each result
// keeps its own input's grid, nodata value and metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/run_checks.h"
#include "app/tool_runner.h"
#include "despeckle/despeckle.h"
#include "engine/api_scene.h"
#include "imageio/gdal_test_files.h"

namespace {

using despeckle_test::expectFailureWritesNothing;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;
using gdal_test::RasterLayout;

constexpr int kRows = 48;
constexpr int kCols = 40;
constexpr double kNoData = -9999.0;

const std::array<double, 6> kGrid{500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0};

// Channel `seed` of a stack: the test scene (two fields of speckle) with a
// few pixels of `noData`, so that every channel has its own holes.
std::vector<double> channelValues(std::uint32_t seed, double noData = kNoData, int rows = kRows,
                                  int cols = kCols) {
    std::vector<double> v = despeckle_test::scene(rows, cols, seed);
    for (std::size_t k = seed; k < v.size(); k += 97) v[k] = noData;
    return v;
}

// A float32 GeoTIFF of `bands`, on kGrid unless `grid` says otherwise.
void writeStackFile(const std::filesystem::path& path, std::vector<gdal_test::BandValues> bands,
                    std::optional<double> noData = kNoData, std::array<double, 6> grid = kGrid,
                    std::vector<std::string> metadata = {}, int rows = kRows, int cols = kCols) {
    RasterLayout layout(rows, cols, GDT_Float32, std::move(bands));
    layout.geo.geoTransform = grid;
    layout.geo.projection = gdal_test::epsgWkt(32632);
    layout.geo.noData = noData;
    layout.geo.metadata = std::move(metadata);
    gdal_test::createRaster(path.string(), layout);
}

// Band `band` of a raster as doubles (float32 files hold them exactly).
std::vector<double> bandOf(const std::filesystem::path& path, int band) {
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr) << path;
    if (ds == nullptr) return {};
    const int rows = GDALGetRasterYSize(ds);
    const int cols = GDALGetRasterXSize(ds);
    std::vector<double> v(static_cast<std::size_t>(rows) * cols);
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, band), GF_Read, 0, 0, cols, rows, v.data(), cols,
                           rows, GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
    return v;
}

// The library's joint filter of `channels` (nodata kNoData) with `p`, as the
// float32 pixels a GeoTIFF result holds, nodata pixels as kNoData.
std::vector<std::vector<float>> libraryStack(const std::vector<std::vector<double>>& channels,
                                             const despeckle::StackSetting& setting,
                                             const FilterParameters& p, int rows = kRows,
                                             int cols = kCols) {
    std::vector<despeckle::Image> images;
    std::vector<std::vector<unsigned char>> flags(channels.size());
    despeckle::StackOptions stack = setting.options;
    stack.noData.clear();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        despeckle::Image image(rows, cols);
        for (std::size_t k = 0; k < channels[c].size(); ++k) {
            flags[c].push_back(channels[c][k] == kNoData ? 1 : 0);
            image.data()[k] = channels[c][k];
        }
        images.push_back(std::move(image));
    }
    for (const auto& f : flags) stack.noData.push_back(f.data());
    const std::vector<despeckle::Image> results =
        despeckle::filterStack(std::move(images), p, {}, stack);
    std::vector<std::vector<float>> out(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (std::size_t k = 0; k < channels[c].size(); ++k)
            out[c].push_back(flags[c][k] ? static_cast<float>(kNoData)
                                         : static_cast<float>(results[c].data()[k]));
    return out;
}

void expectSameFloats(const std::vector<double>& got, const std::vector<float>& want,
                      const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const float g = static_cast<float>(got[k]);
        ASSERT_EQ(std::memcmp(&g, &want[k], sizeof g), 0)
            << what << ", pixel " << k << ": " << g << " against " << want[k];
    }
}

struct StackCase {
    std::string name;
    bool bands;                        // the channels are bands of one file
    std::vector<std::uint32_t> seeds;  // one channel each, in file (or band) order
    std::vector<int> order;            // the channels the run stacks, 1-based, in order
    std::vector<std::string> options;
    std::function<void(FilterParameters&)> overrides;
};

class JointStack : public ::testing::TestWithParam<StackCase> {};

// Files and bands, streamed and on --reference, the options overriding the
// joint setting: each result is filterStack's channel to the bit.
TEST_P(JointStack, ResultsAreTheLibrarysStackFilter) {
    const StackCase& c = GetParam();
    ScratchDir dir;
    std::vector<std::vector<double>> values;
    for (std::uint32_t seed : c.seeds) values.push_back(channelValues(seed));
    std::vector<std::string> args = {"--looks", "4", "--joint"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::filesystem::path> results;
    if (c.bands) {
        writeStackFile(dir.path() / "stack.tif", values);
        std::string list;
        for (int b : c.order) list += (list.empty() ? "" : ",") + std::to_string(b);
        args.insert(args.end(), {"--band", list, "stack.tif", "-o", "stacked.tif"});
    } else {
        for (std::size_t k = 0; k < values.size(); ++k)
            writeStackFile(dir.path() / ("d" + std::to_string(k + 1) + ".tif"), {values[k]});
        for (int k : c.order) {
            args.push_back("d" + std::to_string(k) + ".tif");
            results.push_back(dir.path() / "out" / ("d" + std::to_string(k) + ".tif"));
        }
        args.insert(args.end(), {"-o", "out"});
    }
    const ToolRun run = runTool(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");

    std::vector<std::vector<double>> stacked;
    for (int k : c.order) stacked.push_back(values[static_cast<std::size_t>(k) - 1]);
    const despeckle::StackSetting setting =
        despeckle::stackSettingFor(4.0, static_cast<int>(stacked.size()));
    FilterParameters p = setting.parameters;
    if (c.overrides) c.overrides(p);
    const auto want = libraryStack(stacked, setting, p);
    for (std::size_t k = 0; k < stacked.size(); ++k) {
        const std::vector<double> got =
            c.bands ? bandOf(dir.path() / "stacked.tif", static_cast<int>(k) + 1)
                    : bandOf(results[k], 1);
        expectSameFloats(got, want[k], c.name + ", channel " + std::to_string(k + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JointStack,
    ::testing::Values(
        StackCase{"ThreeFiles", false, {1, 2, 3}, {1, 2, 3}, {}, nullptr},
        StackCase{"ThreeFilesReference", false, {1, 2, 3}, {1, 2, 3}, {"--reference"}, nullptr},
        StackCase{"TwoFilesOneThreadWindowGiven",
                  false,
                  {4, 5},
                  {2, 1},
                  {"--threads", "1", "--window", "7", "--min-region", "3"},
                  [](FilterParameters& p) {
                      p.windowSize = 7;
                      p.minRegion = 3;
                  }},
        StackCase{"BandsAll", true, {6, 7}, {1, 2}, {}, nullptr},
        StackCase{"BandsReorderedReference", true, {6, 7, 8}, {3, 1}, {"--reference"}, nullptr}),
    [](const auto& info) { return info.param.name; });

// One channel is the run without --joint, pixel for pixel: an input into a
// directory, or one band into a file, given or estimated looks.
TEST(JointOneChannel, IsTheRunWithoutJoint) {
    struct Case {
        std::string name;
        std::vector<std::string> joint;
        std::string jointResult;
        std::vector<std::string> single;
    };
    const std::vector<Case> cases = {
        {"file",
         {"--looks", "4", "--joint", "a.tif", "-o", "out"},
         "out/a.tif",
         {"--looks", "4", "a.tif", "-o", "single.tif"}},
        {"file, looks auto",
         {"--looks", "auto", "--joint", "a.tif", "-o", "out"},
         "out/a.tif",
         {"--looks", "auto", "a.tif", "-o", "single.tif"}},
        {"band",
         {"--looks", "2", "--joint", "--band", "2", "ab.tif", "-o", "j.tif"},
         "j.tif",
         {"--looks", "2", "--band", "2", "ab.tif", "-o", "single.tif"}},
        {"band, reference",
         {"--looks", "2", "--reference", "--joint", "--bands", "2", "ab.tif", "-o", "j.tif"},
         "j.tif",
         {"--looks", "2", "--band", "2", "ab.tif", "-o", "single.tif"}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // Large enough for --looks auto's estimate.
        const int rows = 96;
        const int cols = 96;
        writeStackFile(dir.path() / "a.tif", {channelValues(11, kNoData, rows, cols)}, kNoData,
                       kGrid, {}, rows, cols);
        writeStackFile(dir.path() / "ab.tif", {channelValues(12), channelValues(13)});
        const ToolRun joint = runTool(c.joint, dir.path());
        ASSERT_EQ(joint.status, 0) << c.name << ": " << joint.err;
        const ToolRun single = runTool(c.single, dir.path());
        ASSERT_EQ(single.status, 0) << c.name << ": " << single.err;
        const std::vector<double> want = bandOf(dir.path() / "single.tif", 1);
        std::vector<float> wantFloats(want.begin(), want.end());
        expectSameFloats(bandOf(dir.path() / c.jointResult, 1), wantFloats, c.name);
        EXPECT_EQ(gdal_test::readRaster((dir.path() / c.jointResult).string())
                      .metadataItem("DESPECKLE_JOINT_CHANNELS"),
                  "1")
            << c.name;
    }
}

// Every refusal is one line and status 1, with nothing written: no result,
// no temporary, no output directory.
TEST(JointRefusals, LeaveNoFile) {
    struct Case {
        std::vector<std::string> args;
        std::string names;
    };
    const std::vector<Case> cases = {
        {{"--looks", "4", "--joint", "a.tif", "b.tif"}, "needs -o"},
        {{"--looks", "4", "--joint", "-o", "out"}, "needs its inputs"},
        {{"--looks", "4", "--joint", "a.tif", "missing.tif", "-o", "out"}, "missing.tif"},
        {{"--looks", "4", "--joint", "a.tif", "garbage.tif", "-o", "out"}, "garbage.tif"},
        {{"--looks", "4", "--joint", "a.tif", "big.tif", "-o", "out"}, "big.tif is 41 x 48"},
        {{"--looks", "4", "--joint", "a.tif", "shifted.tif", "-o", "out"}, "shifted.tif"},
        {{"--looks", "4", "--joint", "a.tif", "sub/a.tif", "-o", "out"}, "sub/a.tif"},
        {{"--looks", "4", "--joint", "a.tif", "a.vrt", "-o", "out"}, "a.vrt"},
        {{"--looks", "4", "--joint", "a.tif", "b.tif", "-o", "afile"}, "afile"},
        {{"--looks", "4", "--joint", "a.tif", "b.tif", "-o", "no/deeper"}, "no/deeper"},
        {{"--looks", "4", "--joint", "a.tif", "b.tif", "-o", "."}, "replace the input"},
        {{"--looks", "4", "--joint", "--bands", "all", "a.tif", "b.tif", "-o", "x.tif"}, "--bands"},
        {{"--looks", "4", "--joint", "--band", "1", "a.tif", "b.tif", "-o", "x.tif"}, "--band"},
        {{"--looks", "4", "--joint", "--band", "3", "ab.tif", "-o", "x.tif"}, "band 3"},
        {{"--looks", "4", "--joint", "--bands", "all", "ab.tif", "-o", "x.bmp"}, "x.bmp"},
        {{"--looks", "4", "--joint", "--bands", "all", "ab.tif", "-o", "ab.tif"},
         "replace the input"},
        {{"--looks", "4", "--joint", "a.tif", "b.tif", "-o", "out", "--passes", "2"}, "--passes 2"},
        {{"--looks", "4", "--joint", "--text", "a.bin", "-o", "out"}, "--text"},
        {{"--joint", "a.tif", "1", "0.5", "1", "1", "11", "5", "0"}, "--joint needs --looks"},
    };
    ScratchDir dir;
    writeStackFile(dir.path() / "a.tif", {channelValues(1)});
    writeStackFile(dir.path() / "b.tif", {channelValues(2)});
    writeStackFile(dir.path() / "ab.tif", {channelValues(1), channelValues(2)});
    writeStackFile(dir.path() / "big.tif", {std::vector<double>(kRows * (kCols + 1), 5.0)}, kNoData,
                   kGrid, {}, kRows, kCols + 1);
    std::array<double, 6> shifted = kGrid;
    shifted[0] += 10.0;
    writeStackFile(dir.path() / "shifted.tif", {channelValues(3)}, kNoData, shifted);
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::copy_file(dir.path() / "a.tif", dir.path() / "sub" / "a.tif");
    // a.vrt's result would be a.tif too.
    despeckle_test::writeFile(dir.path() / "a.vrt", "<VRTDataset/>");
    despeckle_test::writeFile(dir.path() / "garbage.tif", "not a raster");
    despeckle_test::writeFile(dir.path() / "afile", "a file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        expectFailureWritesNothing(c.args, dir.path(), c.names);
    }
}

// A write that fails once the stack is filtered (a file size limit below a
// result's size) leaves no result and no temporary, and the output
// directory the run made goes too; one it found stays as it was.
TEST(JointRefusals, FailedWriteLeavesNothing) {
    for (const bool existing : {false, true}) {
        ScratchDir dir;
        writeStackFile(dir.path() / "a.tif", {channelValues(1)});
        writeStackFile(dir.path() / "b.tif", {channelValues(2)});
        if (existing) std::filesystem::create_directory(dir.path() / "out");
        const auto before = despeckle_test::treeState(dir.path());
        despeckle_test::ToolSetting setting;
        setting.fileSizeLimit = 1024;
        const ToolRun run = runTool({"--looks", "4", "--joint", "a.tif", "b.tif", "-o", "out"},
                                    dir.path(), setting);
        EXPECT_EQ(run.status, 1);
        despeckle_test::expectOneErrorLine(run.err, "out/");
        despeckle_test::expectTreeUnchanged(before, despeckle_test::treeState(dir.path()));
    }
}

// Whether `pid` catches `sig` by now (its SigCgt mask), polled for up to
// five seconds: a signal sent earlier would meet the default action.
bool catchesSignal(pid_t pid, int sig) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1u) != 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// An interrupt leaves every result or none, no temporary, and no output
// directory of the run's making.
TEST(JointRefusals, AnInterruptedRunLeavesAllOrNothing) {
    const int side = 700;
    std::mt19937 gen(9);
    std::uniform_int_distribution<int> grey(1, 255);
    std::vector<std::string> bmps;
    for (int k = 0; k < 2; ++k) {
        std::vector<std::vector<std::uint8_t>> pixels(side, std::vector<std::uint8_t>(side));
        for (auto& row : pixels)
            for (auto& p : row) p = static_cast<std::uint8_t>(grey(gen));
        bmps.push_back(despeckle_test::makeGreyBmp(pixels));
    }
    for (const int sig : {SIGTERM, SIGINT}) {
        for (const int delay : {30, 150, 500}) {
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay) +
                         " ms");
            ScratchDir dir;
            despeckle_test::writeFile(dir.path() / "a.bmp", bmps[0]);
            despeckle_test::writeFile(dir.path() / "b.bmp", bmps[1]);
            const pid_t pid = despeckle_test::startTool(
                {"--looks", "2", "--threads", "2", "--joint", "a.bmp", "b.bmp", "-o", "out"},
                dir.path());
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(catchesSignal(pid, sig));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            kill(pid, sig);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            std::vector<std::string> left;
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
                left.push_back(std::filesystem::relative(e.path(), dir.path()).string());
            std::sort(left.begin(), left.end());
            const std::vector<std::string> none = {"a.bmp", "b.bmp"};
            const std::vector<std::string> all = {"a.bmp", "b.bmp", "out", "out/a.tif",
                                                  "out/b.tif"};
            if (WEXITSTATUS(status) == 0) {
                EXPECT_EQ(left, all);
                continue;
            }
            EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
            EXPECT_TRUE(left == none || left == all) << ::testing::PrintToString(left);
        }
    }
}

// Each result carries its own input's grid, nodata value and metadata (two
// dates with their own nodata values and DATE items), and the record says
// it is a channel of a joint run.
TEST(JointGeoreference, EachResultKeepsItsInputs) {
    ScratchDir dir;
    struct Input {
        std::string name;
        double noData;
        std::string date;
    };
    const std::vector<Input> inputs = {{"d1.tif", kNoData, "2024-01-01"},
                                       {"d2.img.tif", 0.0, "2024-01-13"},
                                       {"d3.tiff", -1.0, "2024-01-25"}};
    std::vector<std::string> args = {"--looks", "3", "--joint"};
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        writeStackFile(dir.path() / inputs[k].name,
                       {channelValues(static_cast<std::uint32_t>(k) + 21, inputs[k].noData)},
                       inputs[k].noData, kGrid, {"DATE=" + inputs[k].date});
        args.push_back(inputs[k].name);
    }
    args.insert(args.end(), {"-o", "series/"});
    const ToolRun run = runTool(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(inputs[k].name);
        const auto in = gdal_test::readRaster((dir.path() / inputs[k].name).string());
        const auto out = gdal_test::readRaster((dir.path() / "series" / inputs[k].name).string());
        ASSERT_TRUE(out.opened);
        EXPECT_EQ(out.geoTransform, in.geoTransform);
        EXPECT_TRUE(gdal_test::sameSystem(out.projection, in.projection));
        EXPECT_EQ(out.noData, in.noData);
        EXPECT_EQ(out.metadataItem("DATE"), inputs[k].date);
        EXPECT_EQ(out.metadataItem("DESPECKLE_JOINT_CHANNELS"), "3");
        EXPECT_EQ(out.metadataItem("DESPECKLE_JOINT_LOOKS"), "3");
        EXPECT_EQ(out.metadataItem("DESPECKLE_LOOKS"), "3");
        for (std::size_t p = 0; p < in.values.size(); ++p)
            ASSERT_EQ(in.values[p] == static_cast<float>(inputs[k].noData),
                      out.values[p] == static_cast<float>(inputs[k].noData))
                << "pixel " << p;
    }
}

// --looks auto estimates every channel and takes the setting of the fewest
// looks: a one-look date beside a four-look one decides, and --json lists
// each channel's estimate.
TEST(JointLooksAuto, TheNoisiestChannelDecides) {
    ScratchDir dir;
    const int rows = 96;
    const int cols = 96;
    std::vector<double> one = despeckle_test::scene(rows, cols, 31);
    // Four looks: the root of the mean of four one-look intensities.
    std::vector<double> four(one.size(), 0.0);
    for (std::uint32_t s = 0; s < 4; ++s) {
        const std::vector<double> look = despeckle_test::scene(rows, cols, 40 + s);
        for (std::size_t k = 0; k < four.size(); ++k) four[k] += look[k] * look[k] / 4.0;
    }
    for (double& v : four) v = std::sqrt(v);
    writeStackFile(dir.path() / "one.tif", {one}, std::nullopt, kGrid, {}, rows, cols);
    writeStackFile(dir.path() / "four.tif", {four}, std::nullopt, kGrid, {}, rows, cols);
    // The channels as the files hold them (float32).
    four = bandOf(dir.path() / "four.tif", 1);
    const ToolRun run = runTool(
        {"--looks", "auto", "--json", "--joint", "four.tif", "one.tif", "-o", "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        run.out, m, std::regex("\"joint\": \\{\"channels\": 2, \"looks\": ([0-9.e+-]+)\\}")))
        << run.out;
    const float jointLooks = std::stof(m[1]);
    std::vector<float> channelLooks;
    const std::regex channel(
        "\\{\"input\": \"([a-z]+)\\.tif\", \"output\": \"out/[a-z]+\\.tif\", "
        "\"band\": null, \"looks\": ([0-9.e+-]+), \"looks_estimated\": true");
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), channel);
         it != std::sregex_iterator(); ++it)
        channelLooks.push_back(std::stof((*it)[2]));
    ASSERT_EQ(channelLooks.size(), 2u) << run.out;
    EXPECT_LT(channelLooks[1], channelLooks[0]);  // one.tif is the noisier
    EXPECT_EQ(jointLooks, channelLooks[1]);
    // The results are those of the setting for that many looks.
    const despeckle::StackSetting setting = despeckle::stackSettingFor(jointLooks, 2);
    const auto want = libraryStack({four, one}, setting, setting.parameters, rows, cols);
    expectSameFloats(bandOf(dir.path() / "out" / "four.tif", 1), want[0], "four.tif");
    expectSameFloats(bandOf(dir.path() / "out" / "one.tif", 1), want[1], "one.tif");
}

}  // namespace
