// The processing record of a result: the "KEY=VALUE" items that say how it
// was made (the version, the parameters, the domain and the speckle). The
// command line writes them into its GeoTIFF's metadata and the Python
// package into a DataArray's attrs, so that a raster written from either
// carries the same items.
#pragma once

#include <string>
#include <vector>

#include "filter/filter_parameters.h"
#include "filter/speckle_estimate.h"

// The items, in the order records have always had them: DESPECKLE_VERSION,
// the six numbers (DESPECKLE_PARAMETERS), DESPECKLE_DOMAIN, then
// DESPECKLE_LOOKS when `recordLooks` (a run given the looks, or that
// estimated them), DESPECKLE_LOOKS_ESTIMATED, DESPECKLE_SPECKLE_CORRELATION
// (given or estimated), DESPECKLE_SPECKLE_ESTIMATE (when anything was
// estimated), and last the parameters' items that only a run that leaves
// the classic filter records. Numbers are the shortest decimals of their
// single-precision values.
std::vector<std::string> processingRecord(const FilterParameters& p, const SpeckleModel& speckle,
                                          bool intensity, bool recordLooks);
