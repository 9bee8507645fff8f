// The streamed hook of a multi-band result: each selected band of a raster
// streamed through filterStream into its MultiBandRows gives the file that
// the bands filtered in memory and written whole give, pixel for pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/multiband_rows.h"
#include "despeckle/despeckle.h"
#include "engine/api_scene.h"
#include "imageio/band_selection.h"
#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"
#include "imageio/multiband_geotiff.h"
#include "imageio/temp_files.h"

namespace {

using despeckle_test::oneLook;
using gdal_test::RasterLayout;
using imageio_test::TempDir;

// Runs two bands of one raster down two paths and compares the resulting files bit by bit. One
// path reads, filters and writes whole matrices; the other feeds a GdalRowReader through this
// adapter into filterStream, whose output a MultiBandRows puts into one band of a shared file. The
// streamed path opens all readers first, creates the file from their georeferences, streams the
// bands one after another, then closes and commits. The paths learn of a NaN pixel at different
// times, before the file exists or after, yet must end with the same nodata value. A second test
// provokes a failed write and follows its message through the sink.
class ReaderRows : public despeckle::RowSource {
  public:
    // Holds a reference, so the reader must outlive this object.
    explicit ReaderRows(GdalRowReader& reader) : reader_(reader) {}
    int rows() const override { return reader_.rows(); }
    int cols() const override { return reader_.cols(); }
    // Answered before any row is read: whether a band holds NaN pixels comes to light only in
    // reading it.
    bool hasNoData() const override { return true; }
    void read(int r0, int r1, double* values, unsigned char* noData) override {
        std::string error;
        // The reader reports failure by return value and text, while read() returns nothing, so
        // the reader's line travels on unchanged as an exception.
        if (!reader_.readRows(r0, r1, values, noData, &error)) throw despeckle::Error(error);
    }

  private:
    GdalRowReader& reader_;
};

// Band values as float32 bits, so that NaN pixels compare too.
std::vector<std::uint32_t> bandBits(const std::string& path, int band, bool* hasNaNNoData) {
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr);
    if (ds == nullptr) return {};
    const int rows = GDALGetRasterYSize(ds);
    const int cols = GDALGetRasterXSize(ds);
    // The cast comes before the multiplication, so the product is formed in size_t and not in int.
    std::vector<float> values(static_cast<std::size_t>(rows) * cols);
    GDALRasterBandH b = GDALGetRasterBand(ds, band);
    EXPECT_EQ(
        GDALRasterIO(b, GF_Read, 0, 0, cols, rows, values.data(), cols, rows, GDT_Float32, 0, 0),
        CE_None);
    int has = 0;
    // has tells a stored nodata value from none; without it the returned number means nothing.
    const double noData = GDALGetRasterNoDataValue(b, &has);
    *hasNaNNoData = has != 0 && std::isnan(noData);
    GDALClose(ds);
    std::vector<std::uint32_t> bits(values.size());
    // Comparing bits is also stricter than comparing floats: 0 and -0 count as different.
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
    return bits;
}

TEST(MultiBandStream, StreamedBandsMakeTheFileOfTheBandsFilteredInMemory) {
    TempDir dir;
    const int rows = 41;
    const int cols = 29;
    // Three bands without a nodata value; band 3 holds a NaN pixel, which
    // makes NaN the file's nodata value.
    std::vector<double> third = despeckle_test::scene(rows, cols, 3);
    // Row 5, column 7 of a 29-column band is element 5 * 29 + 7 = 152.
    third[5 * cols + 7] = std::nan("");
    RasterLayout raster(
        rows, cols, GDT_Float32,
        {despeckle_test::scene(rows, cols, 1), despeckle_test::scene(rows, cols, 2), third});
    raster.geo.geoTransform = std::array<double, 6>{0, 1, 0, 0, 0, -1};
    const std::string in = dir.file("in.tif");
    gdal_test::createRaster(in, raster);

    BandSelection selection;
    std::string error;
    // The order asked is kept: the result's band 1 is input band 3, and its band 2 is input band
    // 1.
    ASSERT_TRUE(parseBandOptions({{"--band", "3,1"}}, &selection, &error)) << error;
    std::vector<int> chosen;
    ASSERT_TRUE(resolveBands(selection, 3, in, &chosen, &error)) << error;
    const FilterParameters p = oneLook();

    // In memory: each band read, filtered and written whole.
    std::vector<ResultBand> bands;
    std::vector<Matrix<double>> results;
    std::vector<std::vector<unsigned char>> masks;
    for (int band : chosen) {
        Matrix<double> values;
        std::vector<unsigned char> mask;
        RasterGeoreference geo;
        ASSERT_TRUE(readGdalRaster(in, band, values, &mask, &geo, nullptr, &error)) << error;
        despeckle::RunOptions options;
        // An empty mask means that no pixel is flagged, which the filter is told with a null
        // pointer.
        options.noData = mask.empty() ? nullptr : mask.data();
        options.threads = 2;
        results.push_back(despeckle::filter(
            despeckle::ImageView::of(values.data, values.rows, values.cols), p, options));
        masks.push_back(mask);
        bands.push_back({geo, {"DESPECKLE_BAND=" + std::to_string(band)}});
    }
    // The in-memory run's band 3 has NaN as its nodata value; band 1 none.
    EXPECT_TRUE(bands[0].source.noData && std::isnan(*bands[0].source.noData));
    EXPECT_FALSE(bands[1].source.noData);
    const std::string whole = dir.file("whole.tif");
    {
        MultiBandGeoTiffFile file;
        // The addresses are taken only now that both vectors have stopped growing, since push_back
        // may move their elements. NaN beside no nodata value is accepted here, and both bands of
        // the file then have NaN.
        ASSERT_TRUE(writeMultiBandResult(file, whole, bands,
                                         {{&results[0], &masks[0]}, {&results[1], &masks[1]}},
                                         nullptr, &error))
            << error;
        ASSERT_TRUE(file.commit(&error)) << error;
    }

    // Streamed: the readers' georeferences have no nodata value; band 3's
    // reader finds the NaN in its first pass.
    std::vector<GdalRowReader> readers(chosen.size());
    std::vector<ResultBand> streamedBands;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        RasterGeoreference geo;
        // Every reader is opened before the file is created, because create() takes the
        // georeferences of all bands at once.
        ASSERT_TRUE(readers[k].open(in, chosen[k], &geo, &error)) << error;
        streamedBands.push_back({geo, {"DESPECKLE_BAND=" + std::to_string(chosen[k])}});
    }
    const std::string streamed = dir.file("streamed.tif");
    {
        MultiBandGeoTiffFile file;
        ASSERT_TRUE(file.create(streamed, rows, cols, streamedBands, &error)) << error;
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            ReaderRows source(readers[k]);
            // The file counts its bands from 1, so k = 0 writes band 1. The last argument is false
            // for both bands here, as neither streamed georeference has a nodata value.
            MultiBandRows sink(file, static_cast<int>(k) + 1, &readers[k],
                               streamedBands[k].source.noData.has_value());
            despeckle::RunOptions options;
            options.threads = 2;
            // 41 rows make six strips of 6 and a last one of 5, so a short final strip is covered
            // too.
            options.stripRows = 6;
            options.markNoData = false;
            despeckle::filterStream(source, sink, p, options);
        }
        ASSERT_TRUE(file.close(&error)) << error;
        ASSERT_TRUE(file.commit(&error)) << error;
    }

    // These are band numbers of the results, so band 1 holds the pixels of input band 3 with its
    // NaN.
    for (int band : {1, 2}) {
        SCOPED_TRACE(band);
        bool wholeNaN = false;
        bool streamedNaN = false;
        EXPECT_EQ(bandBits(streamed, band, &streamedNaN), bandBits(whole, band, &wholeNaN));
        EXPECT_TRUE(wholeNaN);
        EXPECT_TRUE(streamedNaN);
    }
}

// A write that fails reaches filterStream as the writer's one line.
TEST(MultiBandStream, AFailedWriteThrowsTheWritersLine) {
    TempDir dir;
    std::vector<ResultBand> bands(1);
    MultiBandGeoTiffFile file;
    std::string error;
    const std::string out = dir.file("out.tif");
    // The file has one band, so the write to band 2 below fails for its band number and not for
    // its rows.
    ASSERT_TRUE(file.create(out, 2, 2, bands, &error)) << error;
    MultiBandRows sink(file, 2, nullptr, false);
    const double values[4] = {1, 2, 3, 4};
    try {
        sink.write(0, 2, values, nullptr);
        // Without this line a write that throws nothing would pass the test.
        ADD_FAILURE() << "no error";
    } catch (const despeckle::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: " + out + " can not be written (it has no band 2)!");
    }
    // The file object is still alive here, so the failed write itself removed the temporary, not
    // the destructor.
    EXPECT_TRUE(imageio_test::directoryEntries(dir.path()).empty());
}

}  // namespace
