// The named form's band options and output types, run through the built tool
// on a dual-pol raster (two bands of different looks, described as VV and
// VH, with the dataset's MISSION and POLARISATIONS):
//   - --band 2, --band 1,2, --band 2 --band 1 and --bands all give one
//     GeoTIFF of those bands in that order, streamed and in memory
//     (--reference), each band bit for bit the run of that band alone (its
//     own --looks auto estimate and preset row), with its description, its
//     metadata and its processing record, the dataset's metadata kept;
//   - without a band option a raster of several bands gives band 1 and one
//     line on standard error, status 0;
//   - bad band options: one line, status 1, nothing written;
//   - --ot UInt16 / Byte (--output-type, any case) hold the Float32 result
//     rounded and clamped, the nodata value kept; a nodata value the type
//     can not hold is refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_test_files.h"
#include "imageio/output_type.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using gdal_test::createRaster;
using gdal_test::RasterLayout;

constexpr int kRows = 96;
constexpr int kCols = 88;
constexpr int kBorder = 3;

// An amplitude scene of `looks`-look speckle over two fields, at least 1
// inside a border of zeros (the raster's nodata value).
std::vector<double> scene(int looks, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<double> v;
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            double sum = 0.0;
            for (int k = 0; k < looks; ++k) sum -= std::log((random() + 0.5) / 4294967296.0);
            const double mean = c < kCols / 2 ? 40.0 : 150.0;
            const double a = static_cast<float>(1.0 + mean * std::sqrt(sum / looks));
            const bool inside =
                r >= kBorder && r < kRows - kBorder && c >= kBorder && c < kCols - kBorder;
            v.push_back(inside ? a : 0.0);
        }
    }
    return v;
}

// vvvh.tif in `dir`: band 1 of 4 looks ("VV"), band 2 of 1 look ("VH").
void writeDualPol(const fs::path& dir) {
    const std::string path = (dir / "vvvh.tif").string();
    RasterLayout layout(kRows, kCols, GDT_Float32, {scene(4, 11), scene(1, 12)});
    layout.geo.noData = 0.0;
    layout.geo.geoTransform = std::array<double, 6>{500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0};
    layout.geo.projection = gdal_test::epsgWkt(32632);
    layout.geo.metadata = {"MISSION=S1A", "POLARISATIONS=VV VH"};
    createRaster(path, layout);
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
    ASSERT_NE(ds, nullptr);
    const char* names[] = {"VV", "VH"};
    for (int b = 1; b <= 2; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        GDALSetDescription(band, names[b - 1]);
        GDALSetMetadataItem(band, "POLARISATION", names[b - 1], nullptr);
    }
    GDALClose(ds);
}

// One band of a result as GDAL reads it back.
struct BandRead {
    std::vector<float> values;
    std::string description;
    std::vector<std::string> metadata;  // "KEY=VALUE"
};

struct ResultRead {
    bool opened = false;
    GDALDataType type = GDT_Unknown;
    std::optional<double> noData;
    std::vector<std::string> metadata;  // the dataset's
    std::vector<BandRead> bands;
};

std::vector<std::string> itemsOf(char** items) {
    std::vector<std::string> out;
    for (char** item = items; item != nullptr && *item != nullptr; ++item) out.push_back(*item);
    return out;
}

ResultRead readResult(const fs::path& path) {
    gdal_test::registerDrivers();
    ResultRead result;
    GDALDatasetH ds = GDALOpen(path.string().c_str(), GA_ReadOnly);
    if (ds == nullptr) return result;
    result.opened = true;
    result.metadata = itemsOf(GDALGetMetadata(ds, nullptr));
    for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        if (b == 1) {
            result.type = GDALGetRasterDataType(band);
            int has = 0;
            const double value = GDALGetRasterNoDataValue(band, &has);
            if (has) result.noData = value;
        }
        BandRead read;
        read.values.resize(static_cast<std::size_t>(kRows) * kCols);
        if (GDALRasterIO(band, GF_Read, 0, 0, kCols, kRows, read.values.data(), kCols, kRows,
                         GDT_Float32, 0, 0) != CE_None)
            ADD_FAILURE() << "cannot read band " << b << " of " << path;
        read.description = GDALGetDescription(band);
        read.metadata = itemsOf(GDALGetMetadata(band, nullptr));
        result.bands.push_back(read);
    }
    GDALClose(ds);
    return result;
}

bool has(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The DESPECKLE_* items of a record, without DESPECKLE_BAND.
std::set<std::string> record(const std::vector<std::string>& items) {
    std::set<std::string> out;
    for (const std::string& item : items)
        if (item.rfind("DESPECKLE_", 0) == 0 && item.rfind("DESPECKLE_BAND=", 0) != 0)
            out.insert(item);
    return out;
}

int differing(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        n += (a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k]))) ? 0 : 1;
    return n;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The dual-pol raster and each band filtered alone (streamed, --looks auto),
// made once for the tests below.
class BandsOption : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        writeDualPol(dir_->path());
        for (int b = 1; b <= 2; ++b) {
            const std::string out = "single" + std::to_string(b) + ".tif";
            const ToolRun run =
                runTool({"--looks", "auto", "--band", std::to_string(b), "vvvh.tif", "-o", out},
                        dir_->path());
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            singles_[b - 1] = readResult(dir_->path() / out);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static const fs::path& dir() { return dir_->path(); }
    static const ResultRead& single(int band) { return singles_[band - 1]; }

  private:
    static ScratchDir* dir_;
    static ResultRead singles_[2];
};
ScratchDir* BandsOption::dir_ = nullptr;
ResultRead BandsOption::singles_[2];

TEST_F(BandsOption, EachBandIsTheRunOfThatBandAloneWithItsDescriptionAndRecord) {
    ASSERT_TRUE(single(1).opened && single(2).opened);
    // The bands' own estimates pick different rows: the test would not see
    // one band's parameters applied to the other otherwise.
    ASSERT_NE(record(single(1).metadata), record(single(2).metadata));
    struct Case {
        std::vector<std::string> options;
        std::vector<int> bands;
        const char* json;  // the --json object's "band" member
    };
    const Case cases[] = {
        {{"--band", "2"}, {2}, "\"band\": 2,"},
        {{"--band", "1,2"}, {1, 2}, "\"band\": [1, 2],"},
        {{"--band", "2", "--band", "1"}, {2, 1}, "\"band\": [2, 1],"},
        {{"--bands", "all"}, {1, 2}, "\"band\": [1, 2],"},
        {{"--bands", "2,1"}, {2, 1}, "\"band\": [2, 1],"},
    };
    for (const Case& c : cases) {
        for (const bool inMemory : {false, true}) {
            std::string label;
            for (const std::string& o : c.options) label += o + " ";
            SCOPED_TRACE(label + (inMemory ? "--reference" : "streamed"));
            std::vector<std::string> args = {"--looks", "auto", "--json"};
            if (inMemory) args.push_back("--reference");
            args = concat(concat(args, c.options), {"vvvh.tif", "-o", "out.tif"});
            fs::remove(dir() / "out.tif");
            const ToolRun run = runTool(args, dir());
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_NE(run.out.find(c.json), std::string::npos) << run.out;
            const ResultRead got = readResult(dir() / "out.tif");
            ASSERT_TRUE(got.opened);
            ASSERT_EQ(got.bands.size(), c.bands.size());
            // A file of several of the input's bands keeps what the input
            // says of them as a whole; one band alone is the single-band
            // result, which drops it (POLARISATIONS=VV VH would be wrong of
            // a file that holds VH alone).
            EXPECT_EQ(has(got.metadata, "MISSION=S1A"), c.bands.size() > 1);
            EXPECT_EQ(has(got.metadata, "POLARISATIONS=VV VH"), c.bands.size() > 1);
            ASSERT_TRUE(got.noData.has_value());
            EXPECT_EQ(*got.noData, 0.0);
            for (std::size_t k = 0; k < c.bands.size(); ++k) {
                const int b = c.bands[k];
                SCOPED_TRACE("band " + std::to_string(b));
                const BandRead& band = got.bands[k];
                EXPECT_EQ(differing(band.values, single(b).bands[0].values), 0);
                EXPECT_EQ(band.description, b == 1 ? "VV" : "VH");
                EXPECT_TRUE(has(band.metadata, b == 1 ? "POLARISATION=VV" : "POLARISATION=VH"));
                // The band's record, its own items and the dataset's shared
                // ones, is the single run's.
                std::set<std::string> items = record(got.metadata);
                const std::set<std::string> own = record(band.metadata);
                items.insert(own.begin(), own.end());
                EXPECT_EQ(items, record(single(b).metadata));
                if (c.bands.size() > 1) {
                    EXPECT_TRUE(has(band.metadata, "DESPECKLE_BAND=" + std::to_string(b)));
                    // Each band's own looks, estimate and preset row, with the
                    // band's number, in the --json object's "bands" list.
                    EXPECT_NE(run.out.find("{\"band\": " + std::to_string(b) + ", \"looks\": "),
                              std::string::npos);
                }
            }
            if (c.bands.size() > 1) {
                // The looks differ: they are each band's, not the dataset's.
                EXPECT_FALSE(std::any_of(got.metadata.begin(), got.metadata.end(),
                                         [](const std::string& item) {
                                             return item.rfind("DESPECKLE_LOOKS=", 0) == 0;
                                         }));
                EXPECT_NE(run.out.find("\"bands\": [{\"band\": "), std::string::npos);
            }
        }
    }
}

TEST_F(BandsOption, WithoutABandOptionBandOneIsTakenAndSaidSo) {
    const ToolRun run = runTool({"--looks", "auto", "vvvh.tif", "-o", "default.tif"}, dir());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Band 1 of 2 of vvvh.tif taken; --band N or --bands all for the others.\n");
    const ResultRead got = readResult(dir() / "default.tif");
    ASSERT_EQ(got.bands.size(), 1u);
    EXPECT_EQ(differing(got.bands[0].values, single(1).bands[0].values), 0);
}

// --bands all of a raster of one band is the run of that band, wherever its
// result goes.
TEST_F(BandsOption, AllBandsOfAOneBandRasterIsTheRunOfThatBand) {
    ScratchDir scratch;
    RasterLayout layout(kRows, kCols, GDT_Float32, {scene(2, 5)});
    layout.geo.noData = 0.0;
    createRaster((scratch.path() / "one.tif").string(), layout);
    const ToolRun all =
        runTool({"--looks", "2", "--bands", "all", "one.tif", "-o", "all.bmp"}, scratch.path());
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    const ToolRun plain = runTool({"--looks", "2", "one.tif", "-o", "plain.bmp"}, scratch.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(despeckle_test::readFile(scratch.path() / "all.bmp"),
              despeckle_test::readFile(scratch.path() / "plain.bmp"));
}

TEST_F(BandsOption, BadBandOptionsFailInOneLineAndWriteNothing) {
    struct Case {
        std::vector<std::string> options;
        const char* line;
    };
    const Case cases[] = {
        {{"--band", "0", "-o", "bad.tif"}, "--band"},
        {{"--band", "3", "-o", "bad.tif"}, "vvvh.tif"},
        {{"--band", "1,3", "-o", "bad.tif"}, "Error: --band 3: vvvh.tif has 2 bands!"},
        {{"--band", "1,1", "-o", "bad.tif"}, "Error: --band 1: band 1 is given twice!"},
        {{"--band", "2", "--band", "2", "-o", "bad.tif"}, "given twice"},
        {{"--bands", "some", "-o", "bad.tif"}, "--bands some"},
        {{"--bands", "all", "--band", "1", "-o", "bad.tif"}, "--bands all"},
        {{"--bands", "all", "-o", "bad.bmp"}, "bad.bmp"},
        {{"--band", "1,2"}, "-o"},
        {{"--bands", "all"}, "-o"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& o : c.options) label += o + " ";
        SCOPED_TRACE(label);
        for (const bool inMemory : {false, true}) {
            ScratchDir scratch;
            writeDualPol(scratch.path());
            std::vector<std::string> args = {"--looks", "auto"};
            if (inMemory) args.push_back("--reference");
            const ToolRun run =
                runTool(concat(concat(args, c.options), {"vvvh.tif"}), scratch.path());
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            const std::vector<std::string> lines = splitLines(run.err);
            ASSERT_EQ(lines.size(), 1u) << run.err;
            EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            EXPECT_EQ(scratch.entries(), std::vector<std::string>{"vvvh.tif"});
        }
    }
    // The classic form keeps its own line for a list.
    ScratchDir scratch;
    writeDualPol(scratch.path());
    const ToolRun classic = runTool(
        {"--gdal", "--band", "1,2", "vvvh.tif", "1", "2.5", "0.55", "0.5", "0.75", "13", "9", "2"},
        scratch.path());
    EXPECT_EQ(classic.status, 1);
    EXPECT_EQ(classic.out + classic.err,
              "Error: --band must be an integer from 1 to 2147483647!\n");
}

TEST_F(BandsOption, IntegerTypesHoldTheFloatResultRoundedAndKeepTheNodata) {
    const ToolRun floatRun =
        runTool({"--looks", "auto", "--bands", "all", "vvvh.tif", "-o", "float.tif"}, dir());
    ASSERT_EQ(floatRun.status, 0) << floatRun.err;
    const ResultRead asFloat = readResult(dir() / "float.tif");
    ASSERT_EQ(asFloat.bands.size(), 2u);
    EXPECT_EQ(asFloat.type, GDT_Float32);
    EXPECT_EQ(record(asFloat.metadata).count("DESPECKLE_OUTPUT_TYPE=Float32"), 0u);
    struct Case {
        std::vector<std::string> options;
        OutputPixelType type;
        GDALDataType gdalType;
        const char* name;
    };
    const Case cases[] = {
        {{"--ot", "UInt16"}, OutputPixelType::kUInt16, GDT_UInt16, "UInt16"},
        {{"--output-type", "byte"}, OutputPixelType::kByte, GDT_Byte, "Byte"},
        {{"--ot", "BYTE", "--reference"}, OutputPixelType::kByte, GDT_Byte, "Byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir() / "typed.tif");
        const ToolRun run = runTool(concat({"--looks", "auto", "--bands", "all", "--json"},
                                           concat(c.options, {"vvvh.tif", "-o", "typed.tif"})),
                                    dir());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(std::string("\"output_type\": \"") + c.name + "\""),
                  std::string::npos);
        const ResultRead got = readResult(dir() / "typed.tif");
        ASSERT_EQ(got.bands.size(), 2u);
        EXPECT_EQ(got.type, c.gdalType);
        ASSERT_TRUE(got.noData.has_value());
        EXPECT_EQ(*got.noData, 0.0);
        EXPECT_TRUE(has(got.metadata, std::string("DESPECKLE_OUTPUT_TYPE=") + c.name));
        bool clamped = false;
        for (int b = 0; b < 2; ++b) {
            int wrong = 0;
            const std::vector<float>& f = asFloat.bands[b].values;
            for (std::size_t k = 0; k < f.size(); ++k) {
                // Nodata pixels are written as the nodata value in both.
                const double want = f[k] == 0.0f ? 0.0 : outputPixel(f[k], c.type);
                wrong += got.bands[b].values[k] == want ? 0 : 1;
                clamped = clamped || f[k] > 255.5f;
            }
            EXPECT_EQ(wrong, 0) << "band " << b + 1;
        }
        // The brighter field goes beyond 255: Byte's clamp is exercised.
        EXPECT_TRUE(clamped);
    }
}

TEST_F(BandsOption, ANodataValueTheTypeCanNotHoldIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::vector<std::string> options;
        const char* value;  // as the line names it
    };
    const Case cases[] = {
        {{"--ot", "UInt16", "--nodata", "-1"}, "-1"},
        {{"--ot", "Byte", "--nodata", "300"}, "300"},
        {{"--ot", "UInt16", "--nodata", "nan"}, "nan"},
        {{"--ot", "Byte", "--nodata", "0.5", "--bands", "all"}, "0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScratchDir scratch;
        writeDualPol(scratch.path());
        const ToolRun run =
            runTool(concat(concat({"--looks", "2"}, c.options), {"vvvh.tif", "-o", "out.tif"}),
                    scratch.path());
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = splitLines(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(std::string("the nodata value ") + c.value + " does not fit"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(scratch.entries(), std::vector<std::string>{"vvvh.tif"});
    }
    // The band's own nodata value is checked as a given one is.
    ScratchDir scratch;
    RasterLayout layout(kRows, kCols, GDT_Float32, {scene(2, 5)});
    layout.geo.noData = -9999.0;
    createRaster((scratch.path() / "tagged.tif").string(), layout);
    const ToolRun run =
        runTool({"--looks", "2", "--ot", "UInt16", "tagged.tif", "-o", "out.tif"}, scratch.path());
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(splitLines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("the nodata value -9999 does not fit UInt16"), std::string::npos)
        << run.err;
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"tagged.tif"});
}

// The in-memory run holds every band's image and result: its memory check
// counts them all, so that its need grows with the bands; the streamed run
// filters one band at a time. A sparse raster of 4000 x 4000 pixels (no
// tile written) is refused on its shape, before any pixel is read.
double neededGiB(const std::string& err) {
    std::smatch match;
    if (!std::regex_search(err, match, std::regex("needs about ([0-9.]+) GiB of memory")))
        return -1.0;
    return std::stod(match[1]);
}

TEST(BandsMemory, TheInMemoryRunCountsEveryBandItHolds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space";
#endif
    ScratchDir dir;
    gdal_test::registerDrivers();
    const char* options[] = {"TILED=YES", "SPARSE_OK=TRUE", "COMPRESS=DEFLATE", nullptr};
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), (dir.path() / "large.tif").string().c_str(), 4000,
                   4000, 3, GDT_UInt16, const_cast<char**>(options));
    ASSERT_NE(ds, nullptr);
    GDALClose(ds);
    despeckle_test::ToolSetting setting;
    setting.addressSpaceLimit = std::uint64_t{2} << 30;
    double need[4] = {};
    for (int bands = 1; bands <= 3; ++bands) {
        std::string list = "1";
        for (int b = 2; b <= bands; ++b) list += "," + std::to_string(b);
        const ToolRun run = despeckle_test::runTool(
            {"--looks", "1", "--reference", "--band", list, "large.tif", "-o", "out.tif"},
            dir.path(), setting);
        EXPECT_EQ(run.status, 1);
        ASSERT_EQ(splitLines(run.err).size(), 1u) << run.err;
        need[bands] = neededGiB(run.err);
        ASSERT_GT(need[bands], 0.0) << run.err;
    }
    // Each band more adds its image, its result and its flags: 17 bytes a
    // pixel, about a quarter of a GiB here.
    for (int bands = 2; bands <= 3; ++bands)
        EXPECT_NEAR(need[bands] - need[bands - 1], 17.0 * 4000 * 4000 / (1 << 30), 0.15);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"large.tif"});
}

}  // namespace
