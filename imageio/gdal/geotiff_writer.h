// The GeoTIFF writer under FloatGeoTiffFile and MultiBandGeoTiffFile: a
// GeoTIFF of one or more bands of one pixel type, written under a temporary
// name beside the final one and renamed into place on commit (see
// imageio/gdal_raster.h for the rules both follow). What the two differ in,
// the metadata they carry and the layout's extra defaults, is worked out by
// them and handed over in a GeoTiffLayout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imageio/gdal_raster.h"

// What one band of the file carries.
struct GeoTiffBandLayout {
    bool described = false;             // the description and metadata are set
    std::string description;            // empty: none
    std::vector<std::string> metadata;  // "KEY=VALUE", default domain
    std::optional<double> noData;       // the value nodata pixels are written as
};

struct GeoTiffLayout {
    int rows = 0;
    int cols = 0;
    // The geotransform and projection, or the GCPs; the band fields unused.
    const RasterGeoreference* georeference = nullptr;
    std::vector<std::string> metadata;  // the dataset's "KEY=VALUE" items
    std::vector<GeoTiffBandLayout> bands;
    // Creation options added after those of the GeoTiffOptions unless an
    // item of the same name is among them (INTERLEAVE=BAND for several bands).
    std::vector<std::string> extraDefaults;
};

// The NAME of a "NAME=VALUE" item; empty when the item has no '=' or no name.
std::string geoTiffItemName(const std::string& item);

// `items` without the STATISTICS_* ones (they describe the input's values,
// and a viewer would stretch the result by them).
std::vector<std::string> withoutStatistics(const std::vector<std::string>& items);

// `items`, then each of `added`, replacing an earlier item of its key.
std::vector<std::string> withItemsReplaced(std::vector<std::string> items,
                                           const std::vector<std::string>& added);

class GeoTiffWriter {
  public:
    GeoTiffWriter();
    ~GeoTiffWriter();  // removes the temporary unless committed
    GeoTiffWriter(const GeoTiffWriter&) = delete;
    GeoTiffWriter& operator=(const GeoTiffWriter&) = delete;

    // The file's lines and failures are FloatGeoTiffFile's, with also:
    //   "Error: <name> can not be created (<outputTypeNoDataProblem>)!"
    bool create(const std::string& finalName, const GeoTiffLayout& layout,
                const GeoTiffOptions& options, std::string* error);
    int blockRows() const;
    int bandCount() const;
    // `band` is 0-based. REQUIRES: create() succeeded, 0 <= band < bandCount().
    bool writeRows(int band, int firstRow, int count, const double* values,
                   const unsigned char* noData, std::string* error);
    // Gives every band without a nodata value the value NaN (see
    // MultiBandGeoTiffFile::noDataFound). REQUIRES: create() succeeded.
    bool useNaNNoData(std::string* error);
    bool close(std::string* error);
    bool commit(std::string* error);
    // Fails the file with a caller's reason, as a failed write would.
    bool failWrite(const std::string& reason, std::string* error);

  private:
    struct State;
    std::unique_ptr<State> state_;
};
