#include "filter/region_growing_rows.h"

// PLACEHOLDER
void growRegionRowsFast(const RegionGrowingSetup&, int, int, const float*, double*,
                        RegionGrowingStats*) {}
