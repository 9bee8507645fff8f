#include "filter/region_growing_rows.h"

// PLACEHOLDER
void growRegionRowsReference(const RegionGrowingSetup&, int, int, const float*, double*,
                             RegionGrowingStats*) {}
