// The streamed run's hook into a multi-band result: one row sink per band,
// all writing into one MultiBandGeoTiffFile, so that the driver can run
// filterStream band after band (or side by side) on the bands the user
// selected (imageio/band_selection.h) and get one GeoTIFF of them.
//
//   MultiBandGeoTiffFile file;                           // created once, with
//   file.create(path, rows, cols, bands, &error, geoTiff);  every band's ResultBand
//   for (k = 0; k < bands.size(); ++k) {
//       MultiBandRows sink(file, k + 1, &readers[k], bands[k].source.noData.has_value());
//       despeckle::filterStream(sourceOf(readers[k]), sink, parameters, runOptions);
//   }
//   file.close(&error) && file.commit(&error);
//
// The first rows a sink writes tell the file, when the band's reader came
// without a nodata value and found NaN or infinite pixels in its first pass,
// that NaN is the file's nodata value (MultiBandGeoTiffFile::noDataFound),
// as a single-band streamed run gives its GeoTIFF. A failed write throws
// despeckle::Error with the writer's one line; the file is then discarded.
#pragma once

#include "despeckle/despeckle.h"
#include "imageio/gdal_raster.h"
#include "imageio/multiband_geotiff.h"

class MultiBandRows : public despeckle::RowSink {
  public:
    // `band`: 1-based position in the file. `reader` (may be null) is the
    // band's reader; `bandHasNoData`: its georeference has a nodata value.
    MultiBandRows(MultiBandGeoTiffFile& file, int band, const GdalRowReader* reader,
                  bool bandHasNoData)
        : file_(file), band_(band), reader_(reader), bandHasNoData_(bandHasNoData) {}

    void write(int r0, int r1, const double* values, const unsigned char* noData) override;

  private:
    MultiBandGeoTiffFile& file_;
    int band_;
    const GdalRowReader* reader_;
    bool bandHasNoData_;
    bool started_ = false;
};
