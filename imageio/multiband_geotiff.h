// A GeoTIFF result of several bands: each band filtered on its own from a
// band of one input raster (a dual-pol VV + VH scene), written in the order
// the caller gives, and described as its input band was.
//
// What the file carries (in the classic layout and as a product alike):
//   - the georeference of the input (geotransform and projection, or GCPs),
//     from the first band's RasterGeoreference (all bands come from one
//     raster, so they share it);
//   - all the input's dataset metadata of the default domain (MISSION,
//     POLARISATIONS, ...): the file holds the input's bands, so what the
//     input says of them as a whole still holds; then the dataset-level
//     processing items (GeoTiffOptions::processingMetadata), each replacing
//     an input item of its key;
//   - on each band: its input band's description and metadata, without the
//     STATISTICS_* items (they describe the input's values), then the band's
//     own processing items (ResultBand::processingMetadata), each replacing
//     an item of its key;
//   - the nodata value. A GeoTIFF holds one nodata value for all its bands,
//     so the bands' values must agree: a band without one agrees with a NaN
//     in a Float32 file (its result has no NaN pixel for it to claim), and
//     otherwise different values (or one band with a value and another
//     without) refuse the file before anything is written;
//   - the pixels in GeoTiffOptions::pixelType (imageio/output_type.h).
// The bands are interleaved by band (INTERLEAVE=BAND unless a creation option
// says otherwise), so that a band's rows can be written while another band is
// still being filtered, without a block of one band being rewritten for the
// next. Creation options and their checks, the temporary name, the rename on
// commit and the failures are those of FloatGeoTiffFile (imageio/gdal_raster.h);
// after any failure only the temporary is removed and an earlier file of the
// final name is untouched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imageio/gdal_raster.h"

// One band of the result.
struct ResultBand {
    // What readGdalRaster or GdalRowReader::open gave for the input band
    // (its description, metadata and nodata value; the dataset's fields are
    // taken from the first band).
    RasterGeoreference source;
    // "KEY=VALUE" items of this band's processing record.
    std::vector<std::string> processingMetadata;
};

// A band's filtered pixels in memory, for writeMultiBandResult.
struct ResultPixels {
    const Matrix<double>* values = nullptr;
    // Empty or one flag per pixel of `values` (1: no data).
    const std::vector<unsigned char>* noData = nullptr;
};

//   MultiBandGeoTiffFile file;
//   file.create("scene_T1.tif", rows, cols, bands, &error, options);
//   file.writeRows(1, r0, n, values, mask, &error);   // band by band, or mixed
//   file.writeRows(2, r0, n, values, mask, &error);
//   file.close(&error);
//   file.commit(&error);
// Failures, each one line in `*error` naming the final file:
//   "Error: <name> can not be created (<reason>)!"   (FloatGeoTiffFile's, and:)
//        "... (no bands to write)!"
//        "... (metadata item '<item>' of band <b> is not KEY=VALUE)!"
//        "... (bands 1 and 2 have different nodata values (0 and none), and a GeoTIFF
//              holds one for all its bands; give --nodata)!"
//        "... (the nodata value -9999 does not fit UInt16 pixels ...)!"
//   "Error: <name> can not be written (<reason>)!"   a write, the close or the rename
class MultiBandGeoTiffFile {
  public:
    MultiBandGeoTiffFile();
    ~MultiBandGeoTiffFile();  // removes the temporary unless committed
    MultiBandGeoTiffFile(const MultiBandGeoTiffFile&) = delete;
    MultiBandGeoTiffFile& operator=(const MultiBandGeoTiffFile&) = delete;

    // A rows x cols GeoTIFF of bands.size() bands, band k + 1 described by
    // bands[k]. REQUIRES: rows > 0, cols > 0.
    bool create(const std::string& finalName, int rows, int cols,
                const std::vector<ResultBand>& bands, std::string* error,
                const GeoTiffOptions& options = {});
    int bandCount() const;
    // As FloatGeoTiffFile::blockRows. REQUIRES: create() succeeded.
    int blockRows() const;
    // Rows [firstRow, firstRow + count) of the result's band `band` (1-based,
    // the position in `bands`), as FloatGeoTiffFile::writeRows writes them.
    // A band out of range fails the file like a failed write.
    bool writeRows(int band, int firstRow, int count, const double* values,
                   const unsigned char* noData, std::string* error);
    // For a streamed run, whose reader of a band without a nodata value
    // finds NaN or infinite pixels (GdalRowReader::sawNonFinite) only once it
    // has read the band, after the file was created: before that band's rows
    // are written, this gives a file without a nodata value the value NaN on
    // every band, as the in-memory run's georeference would have given it
    // (the rows written so far hold no flagged pixel, their bands having no
    // nodata value, so NaN claims none of them). A file with a nodata value
    // is left as it is: flagged pixels are written as that value. With an
    // integer pixel type, which holds no NaN, the file fails:
    //   "Error: <name> can not be written (the nodata value nan does not fit UInt16 ...)!"
    bool noDataFound(std::string* error);
    bool close(std::string* error);
    bool commit(std::string* error);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// create + every band's rows, strip by strip (each strip of all bands before
// the next; whole rows of tiles for a product) + close. pixels[k] holds band
// k + 1's result, all of one shape. `progress` (may be null) is advanced by
// rows written, over all bands. The caller commits.
//   "Error: <name> can not be created (the bands' results differ in shape)!"
bool writeMultiBandResult(MultiBandGeoTiffFile& file, const std::string& finalName,
                          const std::vector<ResultBand>& bands,
                          const std::vector<ResultPixels>& pixels, Progress* progress,
                          std::string* error, const GeoTiffOptions& options = {});
