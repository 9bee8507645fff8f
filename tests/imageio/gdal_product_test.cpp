// The float32 GeoTIFF as a product (GeoTiffOptions::product): its tiles and
// compression, the creation options a user gives and the ones GDAL refuses,
// what it carries from the input band and dataset; and the classic layout,
// which stays as --float has always written it.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"
#include "imageio/temp_files.h"

namespace {

using gdal_test::createRaster;
using gdal_test::RasterLayout;
using imageio_test::directoryEntries;
using imageio_test::TempDir;

// A GeoTIFF's layout and description as GDAL reads them back.
struct Written {
    // Stays false when GDALOpen fails; the other fields then keep their defaults, so a test
    // asserts this one first.
    bool opened = false;
    int rows = 0;
    int cols = 0;
    int blockCols = 0;
    int blockRows = 0;
    std::string compression;          // IMAGE_STRUCTURE's COMPRESSION; empty: none
    std::string predictor;            // IMAGE_STRUCTURE's PREDICTOR; empty: none
    // Bits rather than floats, because == would take -0.0 for 0.0 and would find a NaN unequal to
    // itself.
    std::vector<std::uint32_t> bits;  // band 1, each float32's bits
    std::string bandDescription;
    std::vector<std::string> bandMetadata;
    std::vector<std::string> metadata;
    // Left empty when GDAL reports no geotransform, which tells a missing one from the default
    // GDAL would fill in.
    std::optional<std::array<double, 6>> geoTransform;
    std::optional<double> noData;
};

// Copies a null-terminated GDAL string list into a sorted vector, so that comparisons do not
// depend on the order in which GDAL lists the items. A null list, GDAL's answer for no metadata,
// gives an empty vector.
std::vector<std::string> itemsOf(char** list) {
    std::vector<std::string> items;
    for (char** item = list; item != nullptr && *item != nullptr; ++item) items.emplace_back(*item);
    std::sort(items.begin(), items.end());
    return items;
}

// Opens the file afresh through GDAL, so the tests judge what reached the disk and not what the
// writer holds in memory. Strings are copied into the result before GDALClose, since GDAL owns the
// originals.
Written readWritten(const std::string& path) {
    gdal_test::registerDrivers();
    Written w;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds == nullptr) return w;
    w.opened = true;
    w.cols = GDALGetRasterXSize(ds);
    w.rows = GDALGetRasterYSize(ds);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALGetBlockSize(band, &w.blockCols, &w.blockRows);
    // GDAL returns null for an item that is not there, and a std::string can not be assigned null;
    // the field then stays empty, which the tests read as "none".
    if (const char* c = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE"))
        w.compression = c;
    if (const char* p = GDALGetMetadataItem(ds, "PREDICTOR", "IMAGE_STRUCTURE")) w.predictor = p;
    // The cast comes before the multiplication, so the pixel count is worked out in size_t and not
    // in int.
    std::vector<float> values(static_cast<std::size_t>(w.rows) * w.cols);
    if (GDALRasterIO(band, GF_Read, 0, 0, w.cols, w.rows, values.data(), w.cols, w.rows,
                     GDT_Float32, 0, 0) != CE_None)
        ADD_FAILURE() << "cannot read " << path;
    w.bits.resize(values.size());
    // memcpy reads the representation without breaking the aliasing rules, as a pointer cast
    // would.
    std::memcpy(w.bits.data(), values.data(), values.size() * sizeof(float));
    w.bandDescription = GDALGetDescription(band);
    w.bandMetadata = itemsOf(GDALGetMetadata(band, nullptr));
    w.metadata = itemsOf(GDALGetMetadata(ds, nullptr));
    std::array<double, 6> t{};
    if (GDALGetGeoTransform(ds, t.data()) == CE_None) w.geoTransform = t;
    int has = 0;
    // The returned number alone can not tell whether a nodata value is set; only the flag does.
    const double noData = GDALGetRasterNoDataValue(band, &has);
    if (has) w.noData = noData;
    GDALClose(ds);
    return w;
}

// ZSTD depends on how the GDAL library was built, so the answer comes from the GTiff driver's own
// XML list of creation options.
bool gdalHasZstd() {
    gdal_test::registerDrivers();
    const char* list =
        GDALGetMetadataItem(GDALGetDriverByName("GTiff"), GDAL_DMD_CREATIONOPTIONLIST, nullptr);
    // The match includes the Value tags, so that the name counts only as a whole option value and
    // not as part of a longer word or a description.
    return list != nullptr && std::strstr(list, "<Value>ZSTD</Value>") != nullptr;
}

// Values that test every part of a float's bits: signs and zeros, subnormals,
// the ends of the range, values that round and ones that overflow, NaN.
std::vector<double> testValues(int rows, int cols) {
    // 0x1p-149 is the smallest float32 subnormal and -0x1p-140 another one; FLT_MAX must survive
    // while 1e300 and -1e300 become infinities; 1/3 and -12345.678901 have no exact float32 and
    // must round.
    const std::vector<double> special = {0.0,
                                         -0.0,
                                         0x1p-149,
                                         -0x1p-140,
                                         static_cast<double>(FLT_MIN),
                                         static_cast<double>(FLT_MAX),
                                         1e300,
                                         -1e300,
                                         std::numeric_limits<double>::quiet_NaN(),
                                         1.0 / 3.0,
                                         -12345.678901};
    std::vector<double> values(static_cast<std::size_t>(rows) * cols);
    // A fixed start makes the values the same in every run, so a failing pixel can be found again.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // A linear congruential step; the unsigned product wraps modulo 2^64, which is defined and
        // intended.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Pixels 3, 10, 17 and so on take a special value. A raster of one pixel therefore holds
        // an ordinary amplitude.
        if (k % 7 == 3) {
            // The index comes from high bits, because the low bits of such a generator repeat
            // after short periods.
            values[k] = special[(state >> 33) % special.size()];
        } else {
            // Amplitudes spread over many binades, with a full mantissa.
            const double unit = static_cast<double>(state >> 11) * 0x1p-53;
            // The shift by 11 left 53 bits, so unit lies in [0, 1) and fills a double's mantissa.
            // The exponent runs from 0 - 10 = -10 to 39 - 10 = 29, which keeps these values below
            // 2^29 and far from float32's limits.
            values[k] = std::ldexp(unit, static_cast<int>((state >> 3) % 40) - 10);
        }
    }
    return values;
}

// The bits expected in the file for a double, worked out without GDAL: round to nearest, overflow
// to infinity, NaN to the quiet NaN. For example 1e300 gives 0x7f800000, while FLT_MAX stays
// 0x7f7fffff.
std::uint32_t float32Bits(double v) {
    float f = 0.0f;
    if (std::isnan(v)) {
        // NaNs have many bit patterns; the tests accept this one alone, so a writer that kept
        // another payload or sign would fail.
        f = std::numeric_limits<float>::quiet_NaN();
    } else if (v >= 0x1.ffffffp127) {
        // The bound 0x1.ffffffp127 is halfway between FLT_MAX (0x1.fffffep127) and 2^128. Rounding
        // half to even sends the halfway value itself up, hence >= and not >.
        f = std::numeric_limits<float>::infinity();
    } else if (v <= -0x1.ffffffp127) {
        f = -std::numeric_limits<float>::infinity();
    } else {
        // Values between FLT_MAX and the halfway bound round down to FLT_MAX. The clamp does this
        // before the cast, because converting a double outside float's range is undefined in C++.
        f = static_cast<float>(
            std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Expects exactly rows * cols values in row order; the copy does not check the length against the
// matrix.
Matrix<double> matrixOf(int rows, int cols, const std::vector<double>& values) {
    Matrix<double> m(rows, cols);
    std::copy(values.begin(), values.end(), m.data);
    return m;
}

// ---------------------------------------------------------------------------
// Layout: block size, compression, predictor and every pixel's bits.

struct LayoutCase {
    const char* name;
    std::vector<std::string> creationOptions;  // empty: the product defaults
    bool tiled;  // blocks of blockCols x blockRows, else strips of the full width
    // Read for tiled cases only; a strip's width is compared with the image's own, so strip cases
    // put 0 here.
    int blockCols;
    int blockRows;            // tiles only
    const char* compression;  // "" for none
    const char* predictor;    // "" for none
};

// Rows come first, unlike GDAL's argument order and unlike the test names: Size{7, 300} is an
// image 300 wide and is named 300x7.
struct Size {
    int rows;
    int cols;
};

// How the rows reach the file: all at once through writeFloatResult, or
// through FloatGeoTiffFile in strips that cut through tiles.
enum class Writes { kWholeResult, kStripsOf37Rows, kSingleRows };

// The suite is instantiated over indices into this list, so its Range(0, 5) must grow with the
// list; a sixth case would not run otherwise.
std::vector<LayoutCase> layoutCases() {
    // Falls back to LZW where the library has no ZSTD; either differs from the default DEFLATE, so
    // the case still shows that the option took effect.
    const bool zstd = gdalHasZstd();
    return {
        {"defaults", {}, true, 256, 256, "DEFLATE", "3"},
        // Given options replace only the defaults of their names.
        {"own compression, the default tiles and predictor",
         {zstd ? "COMPRESS=ZSTD" : "COMPRESS=LZW"},
         true,
         256,
         256,
         zstd ? "ZSTD" : "LZW",
         "3"},
        {"TILED=NO alone: compressed strips", {"TILED=NO"}, false, 0, 0, "DEFLATE", "3"},
        {"no compression: strips without a predictor",
         {"TILED=NO", "COMPRESS=NONE"},
         false,
         0,
         0,
         "",
         ""},
        {"own tiles and predictor",
         {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=32", "COMPRESS=LZW", "PREDICTOR=3"},
         true,
         128,
         32,
         "LZW",
         "3"},
    };
}

class ProductLayout : public ::testing::TestWithParam<std::tuple<std::size_t, Size, Writes>> {
  protected:
    // GoogleTest builds a new fixture for each parameter set, so the directory listing at the end
    // of a test sees that test's files alone.
    TempDir dir;
};

// Writes one raster by one of the three ways, commits it, and reads it back with GDAL to compare
// blocks, compression and bits. The result must not depend on how the rows were handed over.
TEST_P(ProductLayout, HasItsBlocksAndCompressionAndKeepsEveryValuesBits) {
    const auto [caseIndex, size, writes] = GetParam();
    const LayoutCase c = layoutCases()[caseIndex];
    SCOPED_TRACE(c.name);
    const std::vector<double> values = testValues(size.rows, size.cols);
    const Matrix<double> result = matrixOf(size.rows, size.cols, values);
    GeoTiffOptions options;
    options.product = true;
    options.creationOptions = c.creationOptions;
    const std::string path = dir.file("out.tif");
    std::string error;
    FloatGeoTiffFile file;
    // writeFloatResult takes a file that has not been created and covers creating, writing and
    // closing; the other branch makes those calls itself. Both leave the commit to the test.
    if (writes == Writes::kWholeResult) {
        ASSERT_TRUE(writeFloatResult(file, path, result, {}, {}, nullptr, &error, options))
            << error;
    } else {
        // 37 divides neither 256 nor 32, so strips end inside tiles and a tile is filled by
        // several calls.
        const int strip = writes == Writes::kSingleRows ? 1 : 37;
        ASSERT_TRUE(file.create(path, size.rows, size.cols, {}, &error, options)) << error;
        for (int r0 = 0; r0 < size.rows; r0 += strip) {
            // The last strip may be shorter: 260 rows in steps of 37 reach row 259, where one row
            // is left.
            const int n = std::min(strip, size.rows - r0);
            ASSERT_TRUE(file.writeRows(r0, n, result.rowTable[r0], nullptr, &error)) << error;
        }
        ASSERT_TRUE(file.close(&error)) << error;
    }
    // Commit follows close in both ways of writing, and the file is looked for under its final
    // name only after it.
    ASSERT_TRUE(file.commit(&error)) << error;

    const Written w = readWritten(path);
    ASSERT_TRUE(w.opened);
    EXPECT_EQ(w.rows, size.rows);
    EXPECT_EQ(w.cols, size.cols);
    if (c.tiled) {
        EXPECT_EQ(w.blockCols, c.blockCols);
        EXPECT_EQ(w.blockRows, c.blockRows);
    } else {
        // Only the width is fixed for strips; their height is left to GDAL and not compared.
        EXPECT_EQ(w.blockCols, size.cols);
    }
    EXPECT_EQ(w.compression, c.compression);
    EXPECT_EQ(w.predictor, c.predictor);
    // An assertion that ends the test, because the loop below indexes w.bits by the length of
    // values.
    ASSERT_EQ(w.bits.size(), values.size());
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The counter moves only on a mismatch and stops the messages after five, so a file that
        // is wrong throughout does not flood the log; the test has failed by then anyway.
        if (w.bits[k] != float32Bits(values[k]) && wrong++ < 5)
            ADD_FAILURE() << "pixel " << k << " of " << values[k] << ": bits " << std::hex
                          << w.bits[k] << " instead of " << float32Bits(values[k]);
    }
    // Any temporary file the writer left beside its result would show up here.
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"out.tif"});
}

// GoogleTest allows only letters, digits and underscores in these names, and they must be unique.
// Case 0 at 7 rows by 300 columns, written whole, becomes case0_300x7_whole.
std::string layoutName(const ::testing::TestParamInfo<ProductLayout::ParamType>& info) {
    const Size size = std::get<1>(info.param);
    // Indexed by the enumerator's value, so the order must match that of Writes.
    const char* writes[] = {"whole", "strips37", "rows"};
    return "case" + std::to_string(std::get<0>(info.param)) + "_" + std::to_string(size.cols) +
           "x" + std::to_string(size.rows) + "_" +
           writes[static_cast<int>(std::get<2>(info.param))];
}

// Five cases, five sizes and three ways of writing make 75 tests. With 256-pixel tiles, 260 by 513
// needs two rows of three tiles, the last column one pixel wide; the sizes with a single row or
// column leave tiles almost wholly padding.
INSTANTIATE_TEST_SUITE_P(
    OptionsSizesAndStrips, ProductLayout,
    ::testing::Combine(
        ::testing::Range<std::size_t>(0, 5),
        ::testing::Values(Size{1, 1}, Size{7, 300}, Size{260, 513}, Size{1, 300}, Size{300, 1}),
        ::testing::Values(Writes::kWholeResult, Writes::kStripsOf37Rows, Writes::kSingleRows)),
    layoutName);

// writeFloatResult's product strips are whole rows of tiles, so that no
// compressed tile is written twice: the file is no larger than one written
// in a single call.
TEST(ProductStrips, WriteEveryTileOnce) {
    TempDir dir;
    const int rows = 700;
    const int cols = 2000;
    const Matrix<double> result = matrixOf(rows, cols, testValues(rows, cols));
    GeoTiffOptions options;
    options.product = true;
    std::string error;
    // A cache smaller than a row of tiles, as a large image meets it: GDAL
    // then flushes what a strip leaves of a tile half written.
    gdal_test::registerDrivers();
    // The limit belongs to the whole process, so the old value is kept to be put back after both
    // files are written.
    const GIntBig cache = GDALGetCacheMax64();
    // 2000 columns need 8 tiles of 256, and a row of them takes 8 * 256 * 256 * 4 bytes = 2 MiB,
    // twice this limit of 1 MiB.
    GDALSetCacheMax64(1 << 20);
    FloatGeoTiffFile strips;
    ASSERT_TRUE(
        writeFloatResult(strips, dir.file("strips.tif"), result, {}, {}, nullptr, &error, options))
        << error;
    ASSERT_TRUE(strips.commit(&error)) << error;
    // The tile height by which the strips have to be cut; 700 rows make two full strips and one of
    // 188 rows.
    EXPECT_EQ(strips.blockRows(), 256);

    GDALDriverH driver = GDALGetDriverByName("GTiff");
    // The same creation options as the product's defaults, so the two sizes differ only by how the
    // pixels were written. The strings must outlive GDALCreate, since list holds pointers into
    // them.
    std::vector<std::string> items = defaultProductCreationOptions();
    std::vector<char*> list;
    for (std::string& item : items) list.push_back(item.data());
    list.push_back(nullptr);
    const std::string whole = dir.file("whole.tif");
    GDALDatasetH ds = GDALCreate(driver, whole.c_str(), cols, rows, 1, GDT_Float32, list.data());
    ASSERT_NE(ds, nullptr);
    // GDAL gets doubles here and converts them to the band's float32 itself.
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, cols, rows, result.data, cols,
                           rows, GDT_Float64, 0, 0),
              CE_None);
    // Closing flushes the blocks still in the cache; the file's size means nothing before that.
    GDALClose(ds);
    GDALSetCacheMax64(cache);
    EXPECT_LE(std::filesystem::file_size(dir.file("strips.tif")),
              std::filesystem::file_size(whole));
}

// ---------------------------------------------------------------------------
// Creation options and processing items that cannot be honoured: one line
// naming them, from the check as from the writer, and no file.

struct RefusedCase {
    const char* name;
    std::vector<std::string> creationOptions;
    std::vector<std::string> processingMetadata;
    // Entries ending in ")!" fix the whole line; those ending in ": " leave the explanation that
    // follows open, so the test does not depend on its wording.
    std::string reasonPrefix;  // what follows "can not be created ("
};

// Runs each refusal twice, through checkGeoTiffOptions and through writeFloatResult, and wants the
// same line from both, so that a caller can check before filtering and know what the writer would
// say.
TEST(ProductOptions, RefusedOnesGiveOneLineNamingThemAndNoFile) {
    const std::vector<RefusedCase> cases = {
        {"unknown value",
         {"TILED=YES", "COMPRESS=BOGUS"},
         {},
         "GDAL creation option COMPRESS=BOGUS: "},
        {"unknown option", {"FOO=BAR"}, {}, "GDAL creation option FOO=BAR: "},
        {"not NAME=VALUE",
         {"COMPRESS=LZW", "TILED"},
         {},
         "GDAL creation option TILED: not of the form NAME=VALUE)!"},
        {"empty name", {"=LZW"}, {}, "GDAL creation option =LZW: not of the form NAME=VALUE)!"},
        {"boolean that is none", {"TILED=MAYBE"}, {}, "GDAL creation option TILED=MAYBE: "},
        {"predictor GDAL lacks",
         {"COMPRESS=LZW", "PREDICTOR=7"},
         {},
         "GDAL creation option PREDICTOR=7: "},
        {"value GDAL ignores",
         {"COMPRESS=DEFLATE", "ZLEVEL=99"},
         {},
         "GDAL creation option ZLEVEL=99: "},
        {"tile width not a multiple of 16",
         {"TILED=YES", "BLOCKXSIZE=100"},
         {},
         "GDAL creation option"},
        {"compression made for other pixels",
         {"COMPRESS=CCITTFAX4"},
         {},
         "GDAL creation option COMPRESS=CCITTFAX4: "},
        {"processing item without '='",
         {},
         {"DESPECKLE_LOOKS=4", "FILTERED"},
         "metadata item 'FILTERED' is not KEY=VALUE)!"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("out.tif");
        const std::string earlier = "earlier result";
        // A file already stands at the target, which shows that a refusal neither deletes nor
        // truncates an earlier result.
        imageio_test::writeFile(path, imageio_test::Bytes(earlier.begin(), earlier.end()));
        GeoTiffOptions options;
        options.product = true;
        options.creationOptions = c.creationOptions;
        options.processingMetadata = c.processingMetadata;
        const std::string prefix = "Error: " + path + " can not be created (" + c.reasonPrefix;

        std::string checked;
        EXPECT_FALSE(checkGeoTiffOptions(path, options, &checked));
        // rfind with position 0 tests only the start of the string, so this means "begins with
        // prefix".
        EXPECT_EQ(checked.rfind(prefix, 0), 0u) << checked;
        EXPECT_EQ(checked.find('\n'), std::string::npos) << checked;
        EXPECT_EQ(checked.substr(checked.size() - 2), ")!") << checked;
        // The trial file in memory is not named.
        EXPECT_EQ(checked.find("/vsimem"), std::string::npos) << checked;

        std::string written;
        FloatGeoTiffFile file;
        EXPECT_FALSE(writeFloatResult(file, path, matrixOf(2, 2, {1, 2, 3, 4}), {}, {}, nullptr,
                                      &written, options));
        // Equality with the checked line passes its properties on: the writer's message is one
        // line too and names no trial file.
        EXPECT_EQ(written, checked);
        // The earlier file alone remains, with no temporary one beside it; the next comparison
        // shows that its content is unchanged.
        EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"out.tif"});
        EXPECT_EQ(imageio_test::readFile(path),
                  imageio_test::Bytes(earlier.begin(), earlier.end()));
    }
}

TEST(ProductOptions, GoodOnesAndTheClassicLayoutPassTheCheck) {
    std::string error;
    GeoTiffOptions product;
    product.product = true;
    EXPECT_TRUE(checkGeoTiffOptions("out.tif", product, &error)) << error;
    product.creationOptions = {"TILED=YES", "COMPRESS=LZW", "PREDICTOR=2", "BIGTIFF=YES"};
    // Only the first '=' separates key from value, so a value may hold further ones, as a=b does.
    product.processingMetadata = {"DESPECKLE_LOOKS=4", "DESPECKLE_NOTE=a=b"};
    EXPECT_TRUE(checkGeoTiffOptions("out.tif", product, &error)) << error;
    // Classic options are the writer's own; there is nothing to check.
    GeoTiffOptions classic;
    // The same value is refused for a product; here product is false, so it has to pass.
    classic.creationOptions = {"COMPRESS=BOGUS"};
    EXPECT_TRUE(checkGeoTiffOptions("out.tif", classic, &error)) << error;
}

// ---------------------------------------------------------------------------
// What a product carries from the input: the band's description and metadata
// always, the dataset's metadata only from a one-band input.

// Gives band `band` of `path` a description and metadata, as GDAL keeps them
// in a GeoTIFF.
void describeBand(const std::string& path, int band, const std::string& description,
                  const std::vector<std::string>& items) {
    // Opened for update because the raster exists already. The function returns void as ASSERT_NE
    // requires; a failure leaves this helper, not the test that called it.
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH b = GDALGetRasterBand(ds, band);
    GDALSetDescription(b, description.c_str());
    for (const std::string& item : items) {
        // Splits at the first '='; every item passed must contain one.
        const std::size_t eq = item.find('=');
        GDALSetMetadataItem(b, item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), nullptr);
    }
    // The changes are sure to be in the file only once the dataset is closed.
    GDALClose(ds);
}

struct CarryCase {
    const char* name;
    int bands;
    // Counted from 1, as GDAL does.
    int band;  // the band read
    // Listed in sorted order, because itemsOf sorts what it is compared with.
    std::vector<std::string> expectedMetadata;
};

// Takes a described raster through readGdalRaster and writeFloatResult without filtering between
// them, so whatever differs in the output is the work of the reader or the writer.
TEST(ProductMetadata, CarriesTheBandAlwaysAndTheDatasetOnlyFromOneBand) {
    // MISSION is also a key of the input with another value; it tests that a processing item
    // replaces the input's item instead of standing beside it.
    const std::vector<std::string> processing = {"DESPECKLE_LOOKS=4", "MISSION=refiltered"};
    const std::vector<CarryCase> cases = {
        {"one band: the dataset's items, the processing items replacing theirs",
         1,
         1,
         {"ACQUISITION=2026-01-02", "AREA_OR_POINT=Point", "DESPECKLE_LOOKS=4",
          "MISSION=refiltered"}},
        {"three bands: only AREA_OR_POINT of the dataset's items",
         3,
         2,
         {"AREA_OR_POINT=Point", "DESPECKLE_LOOKS=4", "MISSION=refiltered"}},
    };
    for (const CarryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<double> band = {1, 2, 3, 4, 5, 6};
        RasterLayout raster(2, 3, GDT_Float32, std::vector<gdal_test::BandValues>(c.bands, band));
        raster.geo.geoTransform = std::array<double, 6>{1000, 10, 0, 2000, 0, -10};
        raster.geo.projection = gdal_test::epsgWkt(32633);
        raster.geo.metadata = {"MISSION=TEST-1", "ACQUISITION=2026-01-02", "AREA_OR_POINT=Point"};
        raster.geo.noData = -9999;
        const std::string in = dir.file("in.tif");
        createRaster(in, raster);
        // Each band gets its own number in its description and polarisation, so taking the wrong
        // band would show: reading band 2 of 3 must give "band 2" and P2.
        for (int b = 1; b <= c.bands; ++b) {
            describeBand(in, b, "band " + std::to_string(b),
                         {"POLARISATION=P" + std::to_string(b), "STATISTICS_MEAN=3.5"});
        }

        Matrix<double> channel;
        std::vector<unsigned char> mask;
        RasterGeoreference geo;
        std::string error;
        ASSERT_TRUE(readGdalRaster(in, c.band, channel, &mask, &geo, nullptr, &error)) << error;
        EXPECT_EQ(geo.bandCount, c.bands);
        EXPECT_EQ(geo.bandDescription, "band " + std::to_string(c.band));
        std::vector<std::string> bandItems = geo.bandMetadata;
        // The order of the items is no part of what the reader promises here, so they are sorted
        // before the comparison.
        std::sort(bandItems.begin(), bandItems.end());
        EXPECT_EQ(bandItems, (std::vector<std::string>{"POLARISATION=P" + std::to_string(c.band),
                                                       "STATISTICS_MEAN=3.5"}));

        GeoTiffOptions options;
        options.product = true;
        options.processingMetadata = processing;
        const std::string out = dir.file("out.tif");
        FloatGeoTiffFile file;
        ASSERT_TRUE(writeFloatResult(file, out, channel, mask, geo, nullptr, &error, options))
            << error;
        ASSERT_TRUE(file.commit(&error)) << error;

        const Written w = readWritten(out);
        // With three bands ACQUISITION must be gone, while MISSION is there only because the
        // processing items bring it.
        EXPECT_EQ(w.metadata, c.expectedMetadata);
        EXPECT_EQ(w.bandDescription, "band " + std::to_string(c.band));
        // The input's statistics describe other values than the result's.
        EXPECT_EQ(w.bandMetadata,
                  std::vector<std::string>{"POLARISATION=P" + std::to_string(c.band)});
        // The georeference and nodata as in the classic layout.
        EXPECT_EQ(w.geoTransform, raster.geo.geoTransform);
        EXPECT_EQ(w.noData, std::optional<double>(-9999));
        // This also rules out an .aux.xml file, in which GDAL would keep metadata that did not go
        // into the GeoTIFF.
        EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"in.tif", "out.tif"}));
    }
}

// ---------------------------------------------------------------------------
// The classic layout: byte for byte the file of the writer as it has always
// been (re-enacted here with GDAL's own calls), whatever the georeference's
// band fields hold; uncompressed strips, of one row for a wide image.

void writeClassicReference(const std::string& path, const Matrix<double>& result,
                           const RasterGeoreference& geo) {
    // Needs a geotransform and a nodata value in geo, as both are dereferenced unchecked.
    gdal_test::registerDrivers();
    // Keeps GDAL, on this thread, from putting anything into an .aux.xml file beside the raster.
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
    const char* options[] = {"BIGTIFF=IF_SAFER", nullptr};
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), result.cols,
                                 result.rows, 1, GDT_Float32, const_cast<char**>(options));
    ASSERT_NE(ds, nullptr);
    std::array<double, 6> t = *geo.geoTransform;
    // Georeference, metadata and nodata are set before the pixels: the GTiff driver writes its
    // directory when the first block goes out, and tags set later could land elsewhere in the file
    // and upset a byte comparison.
    GDALSetGeoTransform(ds, t.data());
    GDALSetProjection(ds, geo.projection.c_str());
    std::vector<char*> items;
    // GDAL's list type is char**, hence the cast; the strings stay owned by geo, which outlives
    // the call.
    for (const std::string& item : geo.metadata) items.push_back(const_cast<char*>(item.c_str()));
    items.push_back(nullptr);
    GDALSetMetadata(ds, items.data(), nullptr);
    GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), *geo.noData);
    // Narrows each double by a plain conversion, so the caller must pass values within float's
    // range.
    std::vector<float> values(result.data, result.data + result.size());
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, result.cols, result.rows,
                           values.data(), result.cols, result.rows, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    // A null value removes the thread's setting again, so later GDAL calls see the default.
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
}

TEST(ClassicLayout, IsTheFileItHasAlwaysBeen) {
    // One pixel, a small image, one beyond 256 in both directions, and one wide enough for strips
    // of a single row.
    const std::vector<Size> sizes = {{1, 1}, {7, 300}, {260, 513}, {3, 3000}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.cols) + " x " + std::to_string(size.rows));
        TempDir dir;
        RasterGeoreference geo;
        geo.geoTransform = std::array<double, 6>{500000, 10, 0, 5000000, 0, -10};
        geo.projection = gdal_test::epsgWkt(32632);
        geo.metadata = {"AREA_OR_POINT=Area", "SCENE_LOOKS=2"};
        geo.noData = -9999;
        // What only a product carries.
        geo.bandDescription = "HH";
        geo.bandMetadata = {"POLARISATION=HH"};
        // In a product, three bands would reduce the dataset's items to AREA_OR_POINT; the
        // reference writes SCENE_LOOKS as well, so the classic file must keep both.
        geo.bandCount = 3;
        std::vector<double> values = testValues(size.rows, size.cols);
        // NaN becomes 1 and the rest is held within 1e30, so 1e300 turns into 1e30. The
        // reference's plain conversion to float is then defined for every pixel; zeros' signs and
        // subnormals stay as they are.
        for (double& v : values) v = std::isnan(v) ? 1.0 : std::clamp(v, -1e30, 1e30);
        const Matrix<double> result = matrixOf(size.rows, size.cols, values);

        std::string error;
        FloatGeoTiffFile file;
        // No options are passed, so the default ones must choose the classic layout. The empty
        // mask means that no pixel is flagged as nodata.
        ASSERT_TRUE(
            writeFloatResult(file, dir.file("scene_T1.tif"), result, {}, geo, nullptr, &error))
            << error;
        ASSERT_TRUE(file.commit(&error)) << error;
        writeClassicReference(dir.file("reference.tif"), result, geo);
        // Compares the whole files, header and tags included, and so catches differences that GDAL
        // would not report on reading.
        EXPECT_EQ(imageio_test::readFile(dir.file("scene_T1.tif")),
                  imageio_test::readFile(dir.file("reference.tif")));

        const Written w = readWritten(dir.file("scene_T1.tif"));
        EXPECT_EQ(w.blockCols, size.cols);  // strips of the full width
        EXPECT_EQ(w.compression, "");
        // 2048 float32 pixels fill 8192 bytes, the usual strip size in libtiff, so from this width
        // on a strip holds one row.
        if (size.cols >= 2048) {
            EXPECT_EQ(w.blockRows, 1);
        }
        // The description and metadata set in geo above must not reach a classic file.
        EXPECT_EQ(w.bandDescription, "");
        EXPECT_TRUE(w.bandMetadata.empty());
    }
}

}  // namespace
