// The multi-band GeoTIFF result and the output types of both writers: what
// the file carries band by band, the order of its bands, row-by-row writing,
// the pixels of each type, and that every failure leaves no file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"
#include "imageio/multiband_geotiff.h"
#include "imageio/temp_files.h"

namespace {

using gdal_test::createRaster;
using gdal_test::RasterLayout;
using imageio_test::directoryEntries;
using imageio_test::TempDir;

// Writes small rasters through the multi-band writer, and for the output types through the
// single-band one too, then opens the files with GDAL directly and compares them with contents
// worked out by hand. DualPol makes a two-band input, readBand fetches a band with its
// georeference, and that georeference goes into the ResultBand that describes an output band. A
// row-by-row run calls create, writeRows for the bands in any order, close and commit, with
// noDataFound in between if a nodata value turns up late; writeMultiBandResult replaces the steps
// before commit. Directory listings show whether a temporary or a side file was left behind.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// Copies a null-terminated GDAL string list. A null list, which stands for no metadata, gives an
// empty vector. The copies stay valid after the dataset is closed, and sorting them frees the
// expectations from the order in which GDAL lists the items.
std::vector<std::string> itemsOf(char** list) {
    std::vector<std::string> items;
    for (char** item = list; item != nullptr && *item != nullptr; ++item) items.emplace_back(*item);
    return sorted(items);
}

// One band of a written file as GDAL reads it back.
struct WrittenBand {
    std::string description;
    std::vector<std::string> metadata;  // sorted
    // Unset if the band has no nodata value, which is different from a value of 0.
    std::optional<double> noData;
    GDALDataType type = GDT_Unknown;
    // Row by row, as doubles whatever type the file stores.
    std::vector<double> values;
};

// A file that can not be opened leaves these defaults, so a test checks opened before it looks at
// the bands.
struct WrittenFile {
    bool opened = false;
    int rows = 0;
    int cols = 0;
    std::vector<std::string> metadata;  // sorted, default domain
    std::string interleave;
    std::optional<std::array<double, 6>> geoTransform;
    std::string projection;
    std::vector<WrittenBand> bands;
};

// Copies all it needs before GDALClose, since the strings and lists that GDAL returns belong to
// the open dataset. A file that does not open is reported through opened and not as a test failure
// here.
WrittenFile readWritten(const std::string& path) {
    gdal_test::registerDrivers();
    WrittenFile w;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds == nullptr) return w;
    w.opened = true;
    w.rows = GDALGetRasterYSize(ds);
    w.cols = GDALGetRasterXSize(ds);
    w.metadata = itemsOf(GDALGetMetadata(ds, nullptr));
    // GDAL returns null for a missing item, and a std::string must not be assigned from null.
    if (const char* v = GDALGetMetadataItem(ds, "INTERLEAVE", "IMAGE_STRUCTURE")) w.interleave = v;
    std::array<double, 6> t{};
    // GDAL fills in a default transform even if the file has none, so only the return code tells
    // whether t is the file's own.
    if (GDALGetGeoTransform(ds, t.data()) == CE_None) w.geoTransform = t;
    w.projection = GDALGetProjectionRef(ds);
    // GDAL counts bands from 1, so band b ends up in w.bands[b - 1].
    for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        WrittenBand out;
        out.description = GDALGetDescription(band);
        out.metadata = itemsOf(GDALGetMetadata(band, nullptr));
        int has = 0;
        const double noData = GDALGetRasterNoDataValue(band, &has);
        if (has) out.noData = noData;
        out.type = GDALGetRasterDataType(band);
        out.values.resize(static_cast<std::size_t>(w.rows) * w.cols);
        // GDAL converts to double while reading, so Byte, UInt16 and Float32 files can all be
        // compared with a vector of doubles. A Float32 pixel comes back as the rounded float: 0.4
        // reads as static_cast<float>(0.4).
        if (GDALRasterIO(band, GF_Read, 0, 0, w.cols, w.rows, out.values.data(), w.cols, w.rows,
                         GDT_Float64, 0, 0) != CE_None)
            ADD_FAILURE() << "cannot read band " << b << " of " << path;
        w.bands.push_back(std::move(out));
    }
    GDALClose(ds);
    return w;
}

// Adds a description and metadata to one band of an existing file, opened for update. Each item
// must be KEY=VALUE; it is split at its first equals sign, so a value may hold further ones. The
// function returns void because ASSERT_NE can only be used in such a function.
void describeBand(const std::string& path, int band, const std::string& description,
                  const std::vector<std::string>& items) {
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH b = GDALGetRasterBand(ds, band);
    GDALSetDescription(b, description.c_str());
    for (const std::string& item : items) {
        const std::size_t eq = item.find('=');
        GDALSetMetadataItem(b, item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), nullptr);
    }
    // Closing the dataset writes the changes to disk, so the file must not be read back before
    // this.
    GDALClose(ds);
}

// A dual-pol scene as analysts get it: VV and VH, a georeference, dataset
// metadata about both bands, nodata 0 on the border, and each band described.
struct DualPol {
    static constexpr int kRows = 3;
    static constexpr int kCols = 4;
    // The first pixel is 0 in both bands, which is the nodata value. The other pixels differ
    // between the bands, so swapped bands would show.
    std::vector<double> vv = {0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    std::vector<double> vh = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Members are initialised in the order of their declaration, so vv and vh must stay above
    // raster, which copies them.
    RasterLayout raster{kRows, kCols, GDT_Float32, {vv, vh}};

    explicit DualPol(const std::string& path) {
        raster.geo.geoTransform = std::array<double, 6>{600000, 10, 0, 5200000, 0, -10};
        raster.geo.projection = gdal_test::epsgWkt(32631);
        // MISSION is replaced by the run's own record in the round trip test, while the other two
        // items must pass through.
        raster.geo.metadata = {"MISSION=SENTINEL-1A", "POLARISATIONS=VV VH", "AREA_OR_POINT=Area"};
        raster.geo.noData = 0;
        createRaster(path, raster);
        // The statistics describe the unfiltered pixels and must not reach the result; the item is
        // here so that its absence can be checked.
        describeBand(path, 1, "VV", {"POLARISATION=VV", "STATISTICS_MEAN=16"});
        describeBand(path, 2, "VH", {"POLARISATION=VH", "SWATH=IW"});
    }
};

// Owns the pixels and the mask that the writer takes by pointer, so it must live until the write
// call has returned.
struct ReadBand {
    Matrix<double> values;
    std::vector<unsigned char> mask;
    RasterGeoreference geo;
};

// A failed read is recorded as a test failure, but the band is returned all the same.
ReadBand readBand(const std::string& path, int band) {
    ReadBand r;
    std::string error;
    EXPECT_TRUE(readGdalRaster(path, band, r.values, &r.mask, &r.geo, nullptr, &error)) << error;
    return r;
}

class MultiBand : public ::testing::Test {
  protected:
    TempDir dir;
};

// The bands in the order asked (VH first here), each with its input band's
// description and metadata (no statistics) and its own processing record;
// the input's dataset metadata with the run's record; the georeference and
// the nodata value; the same in the classic layout and as a product.
TEST_F(MultiBand, RoundTripKeepsEachBandsDescriptionMetadataOrderAndTheDatasets) {
    const std::string in = dir.file("in.tif");
    const DualPol scene(in);
    const ReadBand vv = readBand(in, 1);
    const ReadBand vh = readBand(in, 2);
    for (const bool product : {false, true}) {
        SCOPED_TRACE(product ? "product" : "classic");
        GeoTiffOptions options;
        options.product = product;
        // MISSION is also an item of the input. The run's value wins, and the item appears once.
        options.processingMetadata = {"DESPECKLE_VERSION=test", "MISSION=refiltered"};
        // The same rule holds for a band's own record: SWATH=IW1 replaces the input's SWATH=IW on
        // VH. The list order decides the band order, so VH, input band 2, becomes band 1 of the
        // file.
        const std::vector<ResultBand> bands = {
            {vh.geo, {"DESPECKLE_BAND=2", "SWATH=IW1"}},
            {vv.geo, {"DESPECKLE_BAND=1"}},
        };
        const std::string out = dir.file(product ? "product.tif" : "classic.tif");
        MultiBandGeoTiffFile file;
        std::string error;
        // The results are matched to the bands by position, so VH must come first here as well.
        ASSERT_TRUE(writeMultiBandResult(file, out, bands,
                                         {{&vh.values, &vh.mask}, {&vv.values, &vv.mask}}, nullptr,
                                         &error, options))
            << error;
        ASSERT_TRUE(file.commit(&error)) << error;

        const WrittenFile w = readWritten(out);
        ASSERT_TRUE(w.opened);
        ASSERT_EQ(w.bands.size(), 2u);
        EXPECT_EQ(w.rows, DualPol::kRows);
        EXPECT_EQ(w.cols, DualPol::kCols);
        // Listed in sorted order, because itemsOf sorts what it reads.
        EXPECT_EQ(w.metadata,
                  (std::vector<std::string>{"AREA_OR_POINT=Area", "DESPECKLE_VERSION=test",
                                            "MISSION=refiltered", "POLARISATIONS=VV VH"}));
        EXPECT_EQ(w.interleave, "BAND");
        EXPECT_EQ(w.geoTransform, scene.raster.geo.geoTransform);
        EXPECT_TRUE(gdal_test::sameSystem(w.projection, scene.raster.geo.projection));
        EXPECT_EQ(w.bands[0].description, "VH");
        EXPECT_EQ(w.bands[0].metadata,
                  (std::vector<std::string>{"DESPECKLE_BAND=2", "POLARISATION=VH", "SWATH=IW1"}));
        EXPECT_EQ(w.bands[1].description, "VV");
        EXPECT_EQ(w.bands[1].metadata,
                  (std::vector<std::string>{"DESPECKLE_BAND=1", "POLARISATION=VV"}));
        for (const WrittenBand& band : w.bands) {
            EXPECT_EQ(band.noData, std::optional<double>(0));
            EXPECT_EQ(band.type, GDT_Float32);
        }
        EXPECT_EQ(w.bands[0].values, scene.vh);
        EXPECT_EQ(w.bands[1].values, scene.vv);
    }
    // The listing also rules out a side file, in which GDAL could have kept metadata outside the
    // GeoTIFF.
    EXPECT_EQ(directoryEntries(dir.path()),
              (std::vector<std::string>{"classic.tif", "in.tif", "product.tif"}));
}

// A streamed run writes each band's rows as its filter gives them, in strips
// of any height and with the bands' strips mixed: the file is the one the
// whole results make.
TEST_F(MultiBand, RowsWrittenBandByBandInStripsMakeTheSameFile) {
    // With the blocks of 64 by 16 set below, 37 rows are two blocks and 5 rows, and 300 columns
    // are four blocks and 44 columns, so both edges have partial blocks.
    const int rows = 37;
    const int cols = 300;
    std::vector<Matrix<double>> results(3, Matrix<double>(rows, cols));
    // At any pixel neighbouring bands differ by 1000, so a strip written to the wrong band shows.
    // The values are multiples of 0.25 up to 4774.75, which float32 holds exactly, so the
    // comparison needs no tolerance.
    for (std::size_t b = 0; b < results.size(); ++b)
        for (int k = 0; k < results[b].size(); ++k)
            results[b].data[k] = static_cast<double>(b) * 1000.0 + k * 0.25;
    std::vector<ResultBand> bands(3);
    for (std::size_t b = 0; b < bands.size(); ++b)
        bands[b].source.bandDescription = "band " + std::to_string(b + 1);
    GeoTiffOptions options;
    options.product = true;
    options.creationOptions = {"BLOCKXSIZE=64", "BLOCKYSIZE=16"};

    const std::string whole = dir.file("whole.tif");
    MultiBandGeoTiffFile first;
    std::string error;
    ASSERT_TRUE(writeMultiBandResult(
        first, whole, bands,
        {{&results[0], nullptr}, {&results[1], nullptr}, {&results[2], nullptr}}, nullptr, &error,
        options))
        << error;
    ASSERT_TRUE(first.commit(&error)) << error;

    const std::string streamed = dir.file("streamed.tif");
    MultiBandGeoTiffFile file;
    ASSERT_TRUE(file.create(streamed, rows, cols, bands, &error, options)) << error;
    EXPECT_EQ(file.bandCount(), 3);
    // The block height follows BLOCKYSIZE, and callers may use strips of another height.
    EXPECT_EQ(file.blockRows(), 16);
    // Band 3 all at once, then bands 1 and 2 in strips of 5 rows, alternating.
    ASSERT_TRUE(file.writeRows(3, 0, rows, results[2].data, nullptr, &error)) << error;
    // The strips start at rows 0, 5 and so on to 35, where min(5, 37 - 35) leaves 2 rows. The
    // strip of rows 15 to 19 crosses the block border at row 16, so blocks are also filled in
    // parts.
    for (int r0 = 0; r0 < rows; r0 += 5) {
        const int n = std::min(5, rows - r0);
        for (int band : {2, 1})
            ASSERT_TRUE(
                file.writeRows(band, r0, n, results[band - 1].rowTable[r0], nullptr, &error))
                << error;
    }
    ASSERT_TRUE(file.close(&error)) << error;
    ASSERT_TRUE(file.commit(&error)) << error;

    const WrittenFile a = readWritten(whole);
    const WrittenFile b = readWritten(streamed);
    ASSERT_EQ(b.bands.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(b.bands[k].values, a.bands[k].values);
        EXPECT_EQ(b.bands[k].description, "band " + std::to_string(k + 1));
        // Checks one pixel against the formula, since two files that are wrong in the same way
        // would still be equal. Pixel 1 of the third band is 2000.25.
        EXPECT_EQ(b.bands[k].values[1], static_cast<double>(k) * 1000.0 + 0.25);
    }
}

// A streamed run learns that a band without a nodata value held NaN or
// infinite pixels only once it has read that band, after the file exists:
// the file then takes NaN as its nodata value, as the in-memory run's
// georeference gives it; a nodata value of its own stays; an integer file,
// which holds no NaN, fails and leaves nothing.
TEST_F(MultiBand, ANoDataValueFoundWhileStreamingIsNaNOnEveryBand) {
    struct Case {
        const char* name;
        std::optional<double> noData;
        OutputPixelType type;
        // Whether noDataFound() succeeds; if it does not, fileNoData stays unset.
        bool written;
        std::optional<double> fileNoData;  // NaN: NaN
    };
    const std::vector<Case> cases = {
        {"no value: NaN", std::nullopt, OutputPixelType::kFloat32, true, kNan},
        {"a value of its own stays", -1.0, OutputPixelType::kFloat32, true, -1.0},
        {"an integer file's value stays", 7.0, OutputPixelType::kUInt16, true, 7.0},
        {"an integer file without one fails", std::nullopt, OutputPixelType::kUInt16, false,
         std::nullopt},
    };
    Matrix<double> ones(2, 2);
    for (int k = 0; k < 4; ++k) ones.data[k] = 1.0;
    const std::vector<unsigned char> clear = {0, 0, 0, 0};
    const std::vector<unsigned char> flagged = {0, 1, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const std::string out = scratch.file("out.tif");
        std::vector<ResultBand> bands(2);
        // Both bands get the same value, because create() refuses bands whose nodata values
        // differ.
        for (ResultBand& band : bands) band.source.noData = c.noData;
        GeoTiffOptions options;
        options.pixelType = c.type;
        MultiBandGeoTiffFile file;
        std::string error;
        ASSERT_TRUE(file.create(out, 2, 2, bands, &error, options)) << error;
        // Rows are written before the nodata value is settled, so the call below must work on a
        // file that already holds pixels.
        ASSERT_TRUE(file.writeRows(1, 0, 2, ones.data, clear.data(), &error)) << error;
        const bool found = file.noDataFound(&error);
        EXPECT_EQ(found, c.written);
        // The refusal is final: the temporary is gone although the file object still exists, so
        // there is nothing to close, commit or read back.
        if (!found) {
            EXPECT_EQ(error, "Error: " + out +
                                 " can not be written (the nodata value nan does not fit UInt16 "
                                 "pixels (integers from 0 to 65535); give --nodata with such a "
                                 "value, or --ot Float32)!");
            EXPECT_TRUE(directoryEntries(scratch.path()).empty());
            continue;
        }
        // Pixel 1 is flagged, so its value of 1 is replaced by the file's nodata value: NaN, -1 or
        // 7, depending on the case.
        ASSERT_TRUE(file.writeRows(2, 0, 2, ones.data, flagged.data(), &error)) << error;
        ASSERT_TRUE(file.close(&error)) << error;
        ASSERT_TRUE(file.commit(&error)) << error;
        const WrittenFile w = readWritten(out);
        ASSERT_EQ(w.bands.size(), 2u);
        for (const WrittenBand& band : w.bands) {
            ASSERT_TRUE(band.noData.has_value());
            // NaN is unequal to itself, so it needs a test of its own. The case without a
            // fileNoData has left the loop body by now.
            if (std::isnan(*c.fileNoData))
                EXPECT_TRUE(std::isnan(*band.noData));
            else
                EXPECT_EQ(band.noData, c.fileNoData);
        }
        // The band written before noDataFound() keeps its pixels.
        EXPECT_EQ(w.bands[0].values, (std::vector<double>{1, 1, 1, 1}));
        const double hole = w.bands[1].values[1];
        EXPECT_TRUE(std::isnan(*c.fileNoData) ? std::isnan(hole) : hole == *c.fileNoData) << hole;
    }
}

// Every refusal and failure is one line naming the file, and leaves only
// what was there before: no temporary, an earlier result untouched.
TEST_F(MultiBand, EachFailureIsOneLineAndLeavesNoFile) {
    const std::string in = dir.file("in.tif");
    const DualPol scene(in);
    const ReadBand vv = readBand(in, 1);
    const ReadBand vh = readBand(in, 2);
    const std::string out = dir.file("out.tif");
    const std::string earlierText = "earlier result";
    // An earlier result under the same name, which every failure below must leave as it is.
    imageio_test::writeFile(out, imageio_test::Bytes(earlierText.begin(), earlierText.end()));

    // These variants of the VH band change only the nodata value, so each refusal can be traced to
    // it.
    ResultBand otherNoData{vh.geo, {}};
    otherNoData.source.noData = -9999;
    ResultBand withoutNoData{vh.geo, {}};
    withoutNoData.source.noData.reset();
    ResultBand nanNoData{vh.geo, {}};
    nanNoData.source.noData = kNan;
    GeoTiffOptions uint16;
    uint16.pixelType = OutputPixelType::kUInt16;
    GeoTiffOptions badOption;
    // The unknown compression is passed as a creation option of a product.
    badOption.product = true;
    badOption.creationOptions = {"COMPRESS=NOSUCH"};
    struct Case {
        const char* name;
        std::string path;
        std::vector<ResultBand> bands;
        GeoTiffOptions options;
        // Left empty where the line ends in GDAL's own words; then only its beginning is compared.
        std::string error;
    };
    const std::string head = "Error: " + out + " can not be created (";
    const std::vector<Case> cases = {
        {"no bands", out, {}, {}, head + "no bands to write)!"},
        {"nodata values that differ",
         out,
         {{vv.geo, {}}, otherNoData},
         {},
         head + "bands 1 and 2 have different nodata values (0 and -9999), and a GeoTIFF holds "
                "one for all its bands; give --nodata)!"},
        {"a band without nodata beside one with",
         out,
         {{vv.geo, {}}, withoutNoData},
         {},
         head + "bands 1 and 2 have different nodata values (0 and none), and a GeoTIFF holds "
                "one for all its bands; give --nodata)!"},
        {"a band item that is not KEY=VALUE",
         out,
         {{vv.geo, {}}, {vh.geo, {"SWATH"}}},
         {},
         head + "metadata item 'SWATH' of band 2 is not KEY=VALUE)!"},
        {"a nodata value UInt16 can not hold",
         out,
         {nanNoData, nanNoData},
         uint16,
         head + "the nodata value nan does not fit UInt16 pixels (integers from 0 to 65535); "
                "give --nodata with such a value, or --ot Float32)!"},
        {"a creation option GDAL refuses", out, {{vv.geo, {}}, {vh.geo, {}}}, badOption, ""},
        {"a missing folder",
         dir.file("missing/out.tif"),
         {{vv.geo, {}}, {vh.geo, {}}},
         {},
         "Error: " + dir.file("missing/out.tif") +
             " can not be created (No such file or directory)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiBandGeoTiffFile file;
        std::string error;
        // All these cases are refused by create() itself, before a row is written.
        EXPECT_FALSE(
            file.create(c.path, DualPol::kRows, DualPol::kCols, c.bands, &error, c.options));
        if (c.error.empty())
            EXPECT_EQ(error.rfind(head + "GDAL creation option COMPRESS=NOSUCH: ", 0), 0u) << error;
        else
            EXPECT_EQ(error, c.error);
        // Checked while the file object is alive, so create() must have cleaned up by itself and
        // not left that to the destructor.
        EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"in.tif", "out.tif"}));
    }

    // A band the file has not, after some rows were written.
    {
        MultiBandGeoTiffFile file;
        std::string error;
        ASSERT_TRUE(
            file.create(out, DualPol::kRows, DualPol::kCols, {{vv.geo, {}}, {vh.geo, {}}}, &error))
            << error;
        ASSERT_TRUE(file.writeRows(1, 0, DualPol::kRows, vv.values.data, nullptr, &error));
        // The file has two bands, so band 3 does not exist. The failure ends the whole file and
        // not just this call, as the next write shows.
        EXPECT_FALSE(file.writeRows(3, 0, DualPol::kRows, vv.values.data, nullptr, &error));
        EXPECT_EQ(error, "Error: " + out + " can not be written (it has no band 3)!");
        // The other bands' writers, which may still be called, are told so.
        EXPECT_FALSE(file.writeRows(2, 0, DualPol::kRows, vh.values.data, nullptr, &error));
        EXPECT_EQ(error, "Error: " + out + " can not be written (an earlier step failed)!");
        // After a failed step close() fails too, so a caller that looks only at its result still
        // learns of the failure.
        EXPECT_FALSE(file.close(&error));
        EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"in.tif", "out.tif"}));
    }
    // A bands' results of different shapes.
    {
        MultiBandGeoTiffFile file;
        std::string error;
        // One pixel against the 3 by 4 pixels of VV.
        const Matrix<double> small(1, 1);
        EXPECT_FALSE(writeMultiBandResult(file, out, {{vv.geo, {}}, {vh.geo, {}}},
                                          {{&vv.values, &vv.mask}, {&small, nullptr}}, nullptr,
                                          &error));
        EXPECT_EQ(error, head + "the bands' results differ in shape)!");
    }
    EXPECT_EQ(imageio_test::readFile(out),
              imageio_test::Bytes(earlierText.begin(), earlierText.end()));
}

// A disk that fills while the file is written (a file size limit here, in a
// child process): one line, and neither the temporary nor a partial file.
TEST_F(MultiBand, AFullDiskLeavesTheEarlierFileAndNoTemporary) {
    const std::string out = dir.file("out.tif");
    const std::string earlierText = "earlier result";
    imageio_test::writeFile(out, imageio_test::Bytes(earlierText.begin(), earlierText.end()));
    // The size limit holds for a whole process, so it is set in a child and the tests that follow
    // are not affected.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Writing past the limit raises SIGXFSZ, which would end the child by default. With the
        // signal ignored the write call fails instead, and the writer can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 KiB is far below the pixels to be written: two bands of 200 by 200 float32 values
        // take 320000 bytes.
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const Matrix<double> a(200, 200);
        std::vector<ResultBand> bands(2);
        MultiBandGeoTiffFile file;
        std::string error;
        const bool written =
            writeMultiBandResult(file, out, bands, {{&a, nullptr}, {&a, nullptr}}, nullptr, &error);
        const std::string expected = "Error: " + out + " can not be written (";
        // The child reports through its exit status, as its test failures would not reach the
        // parent. _exit runs no destructors, so the child leaves its copy of dir alone, and the
        // temporary has to be removed by the failing write itself. error.back() is reached only if
        // the text starts as expected and so is not empty.
        _exit(!written && error.rfind(expected, 0) == 0 && error.back() == '!' ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status of its own, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"out.tif"});
    EXPECT_EQ(imageio_test::readFile(out),
              imageio_test::Bytes(earlierText.begin(), earlierText.end()));
}

// ---------------------------------------------------------------------------
// Output types, through both writers.

struct TypeCase {
    const char* name;
    OutputPixelType type;
    GDALDataType gdalType;
    bool product;
    // Doubles that equal what the type stores, so the fractions of the Float32 case are first
    // rounded to float.
    std::vector<double> expected;  // of `values` below, the last pixel nodata
};

TEST(OutputTypes, BothWritersRoundClampAndWriteNoDataAsTheNoDataValue) {
    // The integer types round halves up and then clamp: -3 becomes 0, 0.4 becomes 0, and 2.5
    // becomes 3, where rounding halves to even would give 2. 255.6 becomes 256 in UInt16 but 255
    // in Byte, and 70000.2 becomes 65535 or 255. Float32 neither rounds to integers nor clamps
    // these values.
    const std::vector<double> values = {-3, 0.4, 2.5, 254.5, 255.6, 70000.2, 7};
    // Only the last pixel is flagged; its value 7 must come out as the nodata value 9.
    const std::vector<unsigned char> mask = {0, 0, 0, 0, 0, 0, 1};
    const std::vector<TypeCase> cases = {
        {"Float32",
         OutputPixelType::kFloat32,
         GDT_Float32,
         false,
         {-3, static_cast<float>(0.4), 2.5, 254.5, static_cast<float>(255.6),
          static_cast<float>(70000.2), 9}},
        {"UInt16", OutputPixelType::kUInt16, GDT_UInt16, false, {0, 0, 3, 255, 256, 65535, 9}},
        {"UInt16 product",
         OutputPixelType::kUInt16,
         GDT_UInt16,
         true,
         {0, 0, 3, 255, 256, 65535, 9}},
        {"Byte", OutputPixelType::kByte, GDT_Byte, false, {0, 0, 3, 255, 255, 255, 9}},
        {"Byte product", OutputPixelType::kByte, GDT_Byte, true, {0, 0, 3, 255, 255, 255, 9}},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Matrix<double> result(1, static_cast<int>(values.size()));
        std::copy(values.begin(), values.end(), result.data);
        RasterGeoreference geo;
        // A value that all three types can hold, so no case is refused for it.
        geo.noData = 9;
        geo.bandDescription = "VV";
        GeoTiffOptions options;
        options.product = c.product;
        options.pixelType = c.type;
        std::string error;

        FloatGeoTiffFile single;
        ASSERT_TRUE(writeFloatResult(single, dir.file("one.tif"), result, mask, geo, nullptr,
                                     &error, options))
            << error;
        ASSERT_TRUE(single.commit(&error)) << error;
        MultiBandGeoTiffFile multi;
        // Both bands point to the same result and mask, so both must equal the band of the single
        // file.
        ASSERT_TRUE(writeMultiBandResult(multi, dir.file("two.tif"), {{geo, {}}, {geo, {}}},
                                         {{&result, &mask}, {&result, &mask}}, nullptr, &error,
                                         options))
            << error;
        ASSERT_TRUE(multi.commit(&error)) << error;

        const WrittenFile one = readWritten(dir.file("one.tif"));
        const WrittenFile two = readWritten(dir.file("two.tif"));
        ASSERT_EQ(one.bands.size(), 1u);
        ASSERT_EQ(two.bands.size(), 2u);
        for (const WrittenBand& band : {one.bands[0], two.bands[0], two.bands[1]}) {
            EXPECT_EQ(band.type, c.gdalType);
            EXPECT_EQ(band.values, c.expected);
            EXPECT_EQ(band.noData, std::optional<double>(9));
        }
        EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"one.tif", "two.tif"}));
    }
}

TEST(OutputTypes, ANoDataValueTheTypeCanNotHoldRefusesTheSingleBandFileToo) {
    TempDir dir;
    Matrix<double> result(1, 2);
    RasterGeoreference geo;
    // Outside the range of Byte. The value is not clamped to 0 as a pixel would be, since real
    // pixels of 0 would then count as nodata.
    geo.noData = -9999;
    GeoTiffOptions options;
    options.pixelType = OutputPixelType::kByte;
    FloatGeoTiffFile file;
    std::string error;
    const std::string out = dir.file("out.tif");
    // The message is that of the multi-band writer, with the range of the type asked for.
    EXPECT_FALSE(writeFloatResult(file, out, result, {}, geo, nullptr, &error, options));
    EXPECT_EQ(error, "Error: " + out +
                         " can not be created (the nodata value -9999 does not fit Byte pixels "
                         "(integers from 0 to 255); give --nodata with such a value, or --ot "
                         "Float32)!");
    EXPECT_TRUE(directoryEntries(dir.path()).empty());
}

// A product's explicit floating-point predictor does not work for integer
// pixels; the options check, made with the result's type, says so up front.
TEST(OutputTypes, TheOptionsCheckUsesTheResultsPixelType) {
    GeoTiffOptions options;
    options.product = true;
    options.pixelType = OutputPixelType::kUInt16;
    std::string error;
    // Without a predictor of the caller's own, a product of integer pixels passes the check.
    EXPECT_TRUE(checkGeoTiffOptions("out.tif", options, &error)) << error;
    options.creationOptions = {"PREDICTOR=3"};
    EXPECT_FALSE(checkGeoTiffOptions("out.tif", options, &error));
    // Only the start is compared, because the rest of the line names the option and the reason.
    EXPECT_EQ(error.rfind("Error: out.tif can not be created (GDAL creation option", 0), 0u)
        << error;
    // The same options pass once the pixels are floats, so it is the pixel type that decides and
    // not the option alone.
    options.pixelType = OutputPixelType::kFloat32;
    EXPECT_TRUE(checkGeoTiffOptions("out.tif", options, &error)) << error;
}

}  // namespace
