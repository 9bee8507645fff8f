// The fast form of band-wise region growing (growRegionRowsFast, declared in
// filter/region_growing_rows.h), with the choice of vector kernels exposed so
// that every instruction set the processor runs can be checked against the
// straightforward form.
//
// For a block of seed rows and every window offset D = (dr, dc), the block's
// ratio map F_D (filter/ratio_maps.h) gives the pass bit S_D(s) > T of every
// seed s at D; the region growth then reads those bits instead of evaluating
// the similarity. Windows wider than 61 and patches larger than 63 take the
// straightforward path.
#pragma once

#include "filter/ratio_maps.h"
#include "filter/region_growing_rows.h"

void growRegionRowsFastWith(const ratio_maps::Kernels& simd, const RegionGrowingSetup& setup,
                            int r0, int r1, const float* kernels, double* out,
                            RegionGrowingStats* stats);

void growRegionRowsFastFromRecordsWith(const ratio_maps::Kernels& simd,
                                       const RegionGrowingSetup& setup, int r0, int r1,
                                       const SeedRecords& records, double* out,
                                       RegionGrowingStats* stats,
                                       RegionGrowingWorkspace* workspace = nullptr);
