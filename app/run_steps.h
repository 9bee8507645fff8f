// The steps of a named-form run that app/run.cpp takes and a joint run
// (app/joint_run.cpp) takes as well, each channel as one run of its own.
#pragma once

#include <string>
#include <vector>

#include "app/run_strategy.h"
#include "app/run_warnings.h"
#include "filter/speckle_estimate.h"
#include "imageio/band_selection.h"
#include "imageio/gdal_raster.h"
#include "imageio/multiband_geotiff.h"

namespace run_steps {

// The speckle as the options give it (the looks 0 until --looks auto).
SpeckleModel givenSpeckle(const OptionSettings& options);

// The checks and settings of the results before anything is read (-o's
// path, the GeoTIFF's layout and record, GDAL, the creation options).
// False after the one error line.
bool prepareOutputs(RunContext* context);

// --looks auto's estimate (and its preset row in context->chosen) and the
// warnings of the estimate pass. False after the error line.
bool readSpeckle(RunStrategy& strategy, RunContext* context, RunWarnings* warnings,
                 SpeckleModel* speckle);

// A band's nodata value that the result's pixel type can not hold: false
// after the error line.
bool nodataFitsType(const RunContext& context, const RasterGeoreference& geo);

// The --json members of --ot.
std::string outputTypeJson(const OptionSettings& options);

// The bands a named-form run on a GDAL raster reads (empty: one band, in
// RunContext::band). False after the error line.
bool selectBands(const RunContext& context, BandSelection* selection, std::vector<int>* bands);

// The record of several bands: the shared items on the dataset, each
// band's own after its DESPECKLE_BAND.
void splitRecord(const std::vector<std::vector<std::string>>& perBand,
                 const std::vector<int>& bands, std::vector<std::string>* dataset,
                 std::vector<ResultBand>* result);

}  // namespace run_steps
