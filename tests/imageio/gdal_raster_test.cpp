// Reading rasters through GDAL: band types, the chosen band, nodata, the
// georeference, strips, and each error.
#include "imageio/gdal_raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "imageio/gdal_test_files.h"
#include "imageio/temp_files.h"

namespace {

using gdal_test::BandValues;
using gdal_test::createRaster;
using gdal_test::RasterLayout;
using imageio_test::TempDir;

// Writes small rasters into a temporary directory, reads one band back through readGdalRaster, and
// compares the pixels, the nodata mask, the georeference and the error line with the expected
// ones. Read gathers the outputs of one call, so a test can look at them together once readRaster
// returns. Two tests call readGdalRaster directly instead: one needs a channel that already has a
// size, the other passes a size check. The round-trip test also sends its result through
// writeFloatResult and commit, then reads the new file with the gdal_test helper.
struct Read {
    bool ok = false;
    Matrix<double> channel;
    // One flag per pixel, row after row, 1 for nodata. It stays empty when the band has no nodata
    // value, so check that before indexing.
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
    std::string error;
};

// Bands count from 1, as in GDAL. The result is returned even when the read fails, so a caller
// checks ok first and finds the reason in error. The helper gdal_test::readRaster shares the name
// but returns a RasterContents, so keep the qualifier where that one is meant.
Read readRaster(const std::string& path, int band = 1) {
    Read r;
    r.ok = readGdalRaster(path, band, r.channel, &r.noData, &r.geo, nullptr, &r.error);
    return r;
}

// Copies the matrix as one run of size() values, which relies on the rows lying one after another
// without gaps. The expected lists in the tests are written in that same order.
std::vector<double> channelValues(const Matrix<double>& m) {
    return std::vector<double>(m.data, m.data + m.size());
}

// NaN is not equal to itself, so a test that uses it has to compare with std::isnan.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Every band type the tool's users have, read as doubles and written back as
// float32: the values GDAL reads from the output are the input values (the
// amplitude for a complex band) narrowed to single precision.
TEST(GdalRead, BandTypesRoundTripThroughTheFloatGeoTiff) {
    struct Case {
        const char* name;
        GDALDataType type;
        BandValues stored;  // complex: (re, im) pairs
        // One value per pixel, so a complex case has half as many entries here as in stored.
        std::vector<double> expected;
    };
    // Both parts are exact in binary, so 3.25² + 1.5² = 12.8125 is exact too. Its root is not, and
    // the exact comparison below therefore fails if the amplitude is rounded to single precision
    // on the way.
    const double re = 3.25f;
    const double im = -1.5f;
    // The integer lists include both ends of their type's range, which shows a wrong signedness or
    // width. The f suffixes matter: a float32 band gives back the float nearest to 0.1, which
    // differs from the double 0.1.
    const std::vector<Case> cases = {
        {"uint8", GDT_Byte, {0, 1, 2, 127, 128, 200, 254, 255}, {0, 1, 2, 127, 128, 200, 254, 255}},
        {"uint16",
         GDT_UInt16,
         {0, 1, 255, 256, 1000, 32768, 65534, 65535},
         {0, 1, 255, 256, 1000, 32768, 65534, 65535}},
        {"int16",
         GDT_Int16,
         {-32768, -1, 0, 1, 7, 300, 32000, 32767},
         {-32768, -1, 0, 1, 7, 300, 32000, 32767}},
        {"float32",
         GDT_Float32,
         {0.1f, -2.5f, 1e30f, 1e-30f, 0.0f, 123456.789f, 7.0f, 65535.5f},
         {0.1f, -2.5f, 1e30f, 1e-30f, 0.0f, 123456.789f, 7.0f, 65535.5f}},
        {"complex float32",
         GDT_CFloat32,
         {3, 4, 0, 0, -5, 12, re, im, 1, 0, 0, -2, 8, 15, 0.5f, 0.5f},
         {5, 0, 13, std::sqrt(re * re + im * im), 1, 2, 17, std::sqrt(0.5)}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(std::string(c.name) + ".tif");
        // The layout takes rows, columns, type and one value list per band: 2 x 4 is 8 numbers for
        // a real band and 16 for a complex one.
        createRaster(in, RasterLayout{2, 4, c.type, {c.stored}});
        const Read r = readRaster(in);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.channel.rows, 2);
        EXPECT_EQ(r.channel.cols, 4);
        EXPECT_EQ(channelValues(r.channel), c.expected);
        // The layout set no nodata value, so there must be neither a mask nor a value. An all-zero
        // mask would fail here.
        EXPECT_TRUE(r.noData.empty());
        EXPECT_FALSE(r.geo.noData.has_value());

        const std::string out = dir.file(std::string(c.name) + "_T1.tif");
        FloatGeoTiffFile file;
        std::string error;
        ASSERT_TRUE(writeFloatResult(file, out, r.channel, r.noData, r.geo, nullptr, &error))
            << error;
        // The output is read back after commit has succeeded, so the check below sees the finished
        // file.
        ASSERT_TRUE(file.commit(&error)) << error;
        const gdal_test::RasterContents back = gdal_test::readRaster(out);
        ASSERT_TRUE(back.opened);
        EXPECT_EQ(back.type, GDT_Float32);
        EXPECT_EQ(back.bandCount, 1);
        std::vector<float> expected;
        // The narrowing to float happens here as well, so values such as the root of 12.8125 are
        // compared after the same rounding as in the file.
        for (double v : c.expected) expected.push_back(static_cast<float>(v));
        EXPECT_EQ(back.values, expected);
    }
}

TEST(GdalRead, ReadsTheChosenBand) {
    TempDir dir;
    const std::string path = dir.file("three.tif");
    // The three bands share no value, so reading the wrong one changes every pixel.
    createRaster(path, RasterLayout{1, 3, GDT_UInt16, {{1, 2, 3}, {10, 20, 30}, {100, 200, 300}}});
    const std::vector<std::vector<double>> expected = {{1, 2, 3}, {10, 20, 30}, {100, 200, 300}};
    for (int band = 1; band <= 3; ++band) {
        SCOPED_TRACE(band);
        const Read r = readRaster(path, band);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(channelValues(r.channel), expected[band - 1]);
    }
}

// The nodata value is compared in the band's own type; nodata pixels read as
// 0 and are flagged, every other pixel keeps its value.
TEST(GdalRead, NoDataPixelsReadAsZeroAndAreFlagged) {
    struct Case {
        const char* name;
        GDALDataType type;
        double noData;
        BandValues stored;
        std::vector<double> expected;
        std::vector<unsigned char> mask;
    };
    // Near misses such as 65534 and -9998 must survive. Where the nodata value is 0 the pixels
    // look unchanged, and the mask alone tells them apart. The complex row holds 0+0i, 0+5i, 3+4i
    // and 0+0i: the second has a zero real part but is not nodata, and reads as its amplitude 5.
    const std::vector<Case> cases = {
        {"uint16 65535",
         GDT_UInt16,
         65535,
         {65535, 7, 65534, 65535},
         {0, 7, 65534, 0},
         {1, 0, 0, 1}},
        {"uint8 0", GDT_Byte, 0, {0, 1, 0, 255}, {0, 1, 0, 255}, {1, 0, 1, 0}},
        {"float32 -9999",
         GDT_Float32,
         -9999,
         {-9999, -9998, 5.5f, -9999},
         {0, -9998, 5.5f, 0},
         {1, 0, 0, 1}},
        // 0.1 is stored in the pixels as the float nearest to it.
        {"float32 0.1", GDT_Float32, 0.1, {0.1f, 0.2f, 0.1f, 1}, {0, 0.2f, 0, 1}, {1, 0, 1, 0}},
        {"float32 nan", GDT_Float32, kNan, {kNan, 1, 2, kNan}, {0, 1, 2, 0}, {1, 0, 0, 1}},
        // A complex pixel is nodata when it equals the value + 0i.
        {"complex 0", GDT_CFloat32, 0, {0, 0, 0, 5, 3, 4, 0, 0}, {0, 5, 5, 0}, {1, 0, 0, 1}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("nodata.tif");
        RasterLayout raster{1, 4, c.type, {c.stored}};
        // Has to be set before createRaster, which takes the value from the layout.
        raster.geo.noData = c.noData;
        createRaster(path, raster);
        const Read r = readRaster(path);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(channelValues(r.channel), c.expected);
        EXPECT_EQ(r.noData, c.mask);
        // The value as GDAL keeps it for the band.
        const std::optional<double> kept = gdal_test::readRaster(path).noData;
        ASSERT_TRUE(kept.has_value());
        ASSERT_TRUE(r.geo.noData.has_value());
        if (std::isnan(c.noData)) {
            EXPECT_TRUE(std::isnan(*r.geo.noData));
        } else {
            // Compared with the kept value rather than c.noData, because 0.1 has no exact float
            // and may come back from a float32 band slightly changed.
            EXPECT_EQ(*r.geo.noData, *kept);
        }
    }
}

// Rasters taller than one read strip: every strip lands in its own rows, the
// nodata mask included.
TEST(GdalRead, ReadsAcrossStrips) {
    const int rows = 700;
    const int cols = 1500;  // a few hundred rows per strip
    // A complex pixel takes two numbers, so the second type also checks that strip offsets count
    // pixels and not single numbers.
    for (const GDALDataType type : {GDT_UInt16, GDT_CFloat32}) {
        SCOPED_TRACE(GDALGetDataTypeName(type));
        const bool complex = GDALDataTypeIsComplex(type) != 0;
        BandValues stored;
        std::vector<double> expected;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // Off the diagonal this gives 1 to 5000, which never equals the nodata value 0 and
                // fits in uint16; for r = 2, c = 3 it is 62 + 21 + 1 = 84. One row further down
                // adds 31 modulo 5000, so a strip placed in the wrong rows shows in its values.
                const double v = (r * 31 + c * 7) % 5000 + (r == c ? 0 : 1);
                expected.push_back(c == r ? 0 : v);
                stored.push_back(c == r ? 0 : v);
                // With a zero imaginary part the amplitude equals v, so both types share one
                // expected list.
                if (complex) stored.push_back(0);
            }
        }
        TempDir dir;
        const std::string path = dir.file("tall.tif");
        RasterLayout raster{rows, cols, type, {stored}};
        // Makes the diagonal nodata. As there are more columns than rows, each row has exactly one
        // such pixel, at the column with its own number.
        raster.geo.noData = 0;
        createRaster(path, raster);
        const Read r = readRaster(path);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(channelValues(r.channel), expected);
        // The loop below indexes the mask without a bounds check, so its size must be certain
        // first.
        ASSERT_EQ(r.noData.size(), expected.size());
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                // Stops at the first wrong flag; otherwise a shifted mask could report a great
                // many failures. The cast comes before the multiplication so that the index is
                // computed as std::size_t.
                if (r.noData[static_cast<std::size_t>(i) * cols + j] != (i == j ? 1 : 0)) {
                    ADD_FAILURE() << "mask wrong at " << i << "," << j;
                    return;
                }
            }
        }
    }
}

TEST(GdalRead, GivesTheGeoreferenceAndMetadata) {
    TempDir dir;
    const std::string path = dir.file("geo.tif");
    RasterLayout raster{2, 2, GDT_Float32, {{1, 2, 3, 4}}};
    raster.geo.geoTransform = std::array<double, 6>{500000, 10, 0, 5000000, 0, -10};
    raster.geo.projection = gdal_test::epsgWkt(32632);
    raster.geo.metadata = {"MISSION=TEST-1", "POLARISATION=VV"};
    createRaster(path, raster);
    const Read r = readRaster(path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.geo.geoTransform, raster.geo.geoTransform);
    // Compared as coordinate systems and not as text, since the same system can be written as
    // different WKT.
    EXPECT_TRUE(gdal_test::sameSystem(r.geo.projection, raster.geo.projection));
    EXPECT_TRUE(r.geo.gcps.empty());
    // Looks for each item separately, so further entries that GDAL adds to the metadata do not
    // matter.
    for (const std::string& item : raster.geo.metadata) {
        EXPECT_NE(std::find(r.geo.metadata.begin(), r.geo.metadata.end(), item),
                  r.geo.metadata.end())
            << item;
    }

    const std::string gcpPath = dir.file("gcps.tif");
    RasterLayout gcpSpec{2, 2, GDT_Float32, {{1, 2, 3, 4}}};
    // Three points at different corners of the 2 x 2 raster, with heights 0, 10 and 20, so a
    // dropped or swapped coordinate shows.
    gcpSpec.geo.gcps = {{"", "", 0, 0, 11.5, 48.25, 0},
                        {"", "", 2, 0, 11.75, 48.25, 10},
                        {"", "", 0, 2, 11.5, 48.0, 20}};
    gcpSpec.geo.gcpProjection = gdal_test::epsgWkt(4326);
    createRaster(gcpPath, gcpSpec);
    const Read g = readRaster(gcpPath);
    ASSERT_TRUE(g.ok) << g.error;
    // A raster placed by control points must report its transform as absent, not as some default
    // one.
    EXPECT_FALSE(g.geo.geoTransform.has_value());
    ASSERT_EQ(g.geo.gcps.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.geo.gcps[i].pixel, gcpSpec.geo.gcps[i].pixel);
        EXPECT_EQ(g.geo.gcps[i].line, gcpSpec.geo.gcps[i].line);
        EXPECT_EQ(g.geo.gcps[i].x, gcpSpec.geo.gcps[i].x);
        EXPECT_EQ(g.geo.gcps[i].y, gcpSpec.geo.gcps[i].y);
        EXPECT_EQ(g.geo.gcps[i].z, gcpSpec.geo.gcps[i].z);
    }
    EXPECT_TRUE(gdal_test::sameSystem(g.geo.gcpProjection, gcpSpec.geo.gcpProjection));
}

TEST(GdalRead, EachErrorIsOneLineAndLeavesTheChannelEmpty) {
    TempDir dir;
    const std::string one = dir.file("one.tif");
    createRaster(one, RasterLayout{2, 2, GDT_Byte, {{1, 2, 3, 4}}});
    const std::string text = dir.file("notes.txt");
    imageio_test::writeFile(text, std::string("not a raster at all\n"));
    // A GeoTIFF whose pixel data is cut off: the header opens, the read fails.
    const std::string cut = dir.file("cut.tif");
    createRaster(cut, RasterLayout{64, 64, GDT_Float32, {BandValues(64 * 64, 1.0)}});
    const imageio_test::Bytes bytes = imageio_test::readFile(cut);
    // Needs at least 2000 bytes in the file. The pixels take 64 x 64 x 4 = 16384 bytes
    // uncompressed, so most of them are lost.
    imageio_test::writeFile(cut, imageio_test::Bytes(bytes.begin(), bytes.begin() + 2000));

    // A raster description is enough to announce a size that no matrix holds.
    const std::string huge = dir.file("huge.vrt");
    // 50000 x 50000 is 2,500,000,000 pixels, more than a 32-bit int can count, although the file
    // itself is a few lines of text.
    imageio_test::writeFile(huge, std::string("<VRTDataset rasterXSize=\"50000\" "
                                              "rasterYSize=\"50000\"><VRTRasterBand "
                                              "dataType=\"Byte\" band=\"1\"/></VRTDataset>"));

    // A FIFO without a writer would block the open; a device never ends.
    const std::string fifo = dir.file("fifo.tif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        int band;
        std::string prefix;  // the line up to GDAL's own reason, or all of it
        bool whole;
    };
    // Bands 0 and 2 lie just outside the single valid number 1. A directory gets the line for a
    // failed open, while the FIFO and the device get the one for files that are not regular.
    const std::vector<Case> cases = {
        {dir.file("missing.tif"), 1,
         "Error: " + dir.file("missing.tif") + " can not be opened as a raster (", false},
        {text, 1, "Error: " + text + " can not be opened as a raster (", false},
        {dir.path(), 1, "Error: " + dir.path() + " can not be opened as a raster (", false},
        {one, 2, "Error: " + one + " has no band 2: it has 1 band(s)!", true},
        {one, 0, "Error: " + one + " has no band 0: it has 1 band(s)!", true},
        {cut, 1, "Error: " + cut + " can not be read (", false},
        {huge, 1, "Error: " + huge + " has too many pixels (50000 x 50000)!", true},
        {fifo, 1, "Error: " + fifo + " is not a regular file!", true},
        {"/dev/zero", 1, "Error: /dev/zero is not a regular file!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " band " + std::to_string(c.band));
        Read r;
        // Gives the channel a size beforehand, so the size 0 below proves that the failed read
        // emptied it. This is why the test does not go through readRaster, which starts with an
        // empty channel.
        r.channel.resize(2, 2);
        r.ok = readGdalRaster(c.path, c.band, r.channel, &r.noData, &r.geo, nullptr, &r.error);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.channel.size(), 0);
        if (c.whole) {
            EXPECT_EQ(r.error, c.prefix);
        } else {
            // With position 0, rfind can match at the very start alone, which makes this a test
            // for the prefix.
            EXPECT_EQ(r.error.rfind(c.prefix, 0), 0u) << r.error;
            EXPECT_EQ(r.error.substr(r.error.size() - 2), ")!") << r.error;
            // The prefix ends with the opening bracket and the line with \")!\", so anything
            // beyond prefix plus 2 characters is the reason itself.
            EXPECT_GT(r.error.size(), c.prefix.size() + 2) << "no reason given: " << r.error;
        }
        // GDAL's reason becomes part of the line, so a line break inside it would show up here.
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    }
}

}  // namespace

namespace {

// The caller's size check sees the band's shape before the channel exists;
// when it refuses, its line is the error and nothing is read.
TEST(GdalRead, SizeCheckComesBeforeTheChannelIsSized) {
    TempDir dir;
    const std::string path = dir.file("three_by_two.tif");
    createRaster(path, RasterLayout{3, 2, GDT_Byte, {{1, 2, 3, 4, 5, 6}}});
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        int calls = 0;
        Read r;
        r.ok = readGdalRaster(path, 1, r.channel, &r.noData, &r.geo, nullptr, &r.error,
                              [&](int rows, int cols, int channels, std::string* error) {
                                  ++calls;
                                  EXPECT_EQ(rows * cols, 6);
                                  EXPECT_EQ(channels, 1);
                                  // The check writes its own line through the pointer, and r.error
                                  // must hold exactly that text afterwards.
                                  if (!accept) *error = "Error: three_by_two.tif is refused!";
                                  return accept;
                              });
        // One read asks once, whether the answer is yes or no.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(r.ok, accept);
        EXPECT_EQ(r.channel.size(), accept ? 6 : 0);
        EXPECT_EQ(r.error, accept ? "" : "Error: three_by_two.tif is refused!");
    }
}

}  // namespace

namespace {

// GDAL 3.6 keeps signed bytes in a Byte band that says PIXELTYPE=SIGNEDBYTE
// in its image structure: its stored bytes 128..255 are -128..-1, and the
// nodata value is compared with the signed value. (From GDAL 3.7 on such a
// file is an Int8 band, which reads signed by itself.)
TEST(GdalRead, SignedBytesReadAsSigned) {
    TempDir dir;
    const std::string in = dir.file("signed.tif");
    RasterLayout layout{1, 6, GDT_Byte, {{0, 1, 127, 128, 196, 255}}};
    layout.creationOptions = {"PIXELTYPE=SIGNEDBYTE"};
    layout.geo.noData = -60.0;
    createRaster(in, layout);
    const Read r = readRaster(in);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(channelValues(r.channel), (std::vector<double>{0, 1, 127, -128, 0, -1}));
    EXPECT_EQ(r.noData, (std::vector<unsigned char>{0, 0, 0, 0, 1, 0}));
}

// A band whose values are stored scaled (GDAL's scale and offset) is
// refused with one line: its stored numbers are not the values, and a dB
// band stored as bytes would pass for amplitudes. Scale 1 and offset 0
// set explicitly mean no scaling and read.
TEST(GdalRead, ScaledBandsAreRefused) {
    struct Case {
        const char* name;
        GDALDataType type;
        std::optional<double> scale;
        std::optional<double> offset;
        std::string expected;  // empty: reads
    };
    const std::vector<Case> cases = {
        {"uint16 times 0.001", GDT_UInt16, 0.001, std::nullopt, "scale 0.001, offset 0"},
        {"dB in bytes", GDT_Byte, 0.2, -30.0, "scale 0.2, offset -30"},
        {"an offset alone", GDT_Float32, std::nullopt, 5.0, "scale 1, offset 5"},
        {"scale 1 and offset 0 given", GDT_Float32, 1.0, 0.0, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("scaled.tif");
        createRaster(in, RasterLayout{2, 2, c.type, {{10, 20, 30, 40}}});
        GDALDatasetH ds = GDALOpen(in.c_str(), GA_Update);
        ASSERT_NE(ds, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        if (c.scale) GDALSetRasterScale(band, *c.scale);
        if (c.offset) GDALSetRasterOffset(band, *c.offset);
        GDALClose(ds);
        const Read r = readRaster(in);
        if (c.expected.empty()) {
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(channelValues(r.channel), (std::vector<double>{10, 20, 30, 40}));
            continue;
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Error: " + in + " band 1 stores its values scaled (" + c.expected +
                               "); unscale it first (gdal_translate -unscale -ot Float32)!");
        EXPECT_EQ(r.channel.size(), 0);
    }
}

}  // namespace
