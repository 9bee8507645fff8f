// Region growing for a band of seed rows, the unit of work of the parallel
// engine.
//
// For seed rows [r0, r1) and every column, these compute exactly the values
// that growRegions (filter/region_growing.h) writes for those rows, bit for
// bit: same admission order, same running mean, same similarity arithmetic.
// They read only the floor-raised image (patches are mirrored at the image
// border, the search window is clipped to it) and the seeds' own kernels, so
// bands can be computed independently and in any order. A region smaller than
// minRegion is completed as growRegions completes it; with a separate
// `values` image the similarities are the guide's (`image`) and the mean
// the values', as growRegions(guide, values, ...) takes them.
#pragma once

#include <cstdint>
#include <memory>

#include "filter/filter_parameters.h"
#include "filter/simd_level.h"
#include "matrix/matrix.h"
#include "matrix/struct_inf.h"

class RegionRecords;

struct RegionGrowingSetup {
    const Matrix<double>* image = nullptr;   // rows x cols, floor raised: the guide
    const Matrix<double>* values = nullptr;  // rows x cols averaged; null: `image`
    int minRegion = 1;                       // K
    int windowHalf = 0;                      // windowSize / 2
    int patchHalf = 0;                       // patchSize / 2
    int patchSize = 0;                       // odd, = 2 * patchHalf + 1
    float threshold = 0.0f;                  // T
    float similarityPower = 0.0f;            // 2 * ENL; truncated to int p
    // The scatterer class (filter/scatterers.h): the image-sized mask (null:
    // none) and the pixel test of the scatterers' own regions; `image` is
    // then the guide and `values` the floor-raised image.
    const Matrix<unsigned char>* scatterers = nullptr;
    double scattererPixelRatio = 0.0;
    // Non-null: each seed's region goes into the records (which must hold
    // the seed rows) and `out` is not written.
    RegionRecords* records = nullptr;
};

// The setup of a floor-raised image and the filter's parameters (no
// scatterer mask, no records).
RegionGrowingSetup regionGrowingSetupOf(const Matrix<double>& image,
                                        const FilterParameters& parameters);

// Work counters, for benchmarks: patch comparisons made and weighted terms
// (kernel items not below 1e-6) evaluated.
struct RegionGrowingStats {
    std::int64_t comparisons = 0;
    std::int64_t terms = 0;
};

// `kernels` holds the (r1 - r0) * cols seed kernels of rows r0 .. r1-1 in
// row-major pixel order, patchSize * patchSize floats each (item a*P + b is
// the weight of patch row a, column b). `out` receives (r1 - r0) * cols values,
// row-major. `stats` may be null.

// The straightforward form: one similarity evaluation per tested pixel.
void growRegionRowsPlain(const RegionGrowingSetup& setup, int r0, int r1, const float* kernels,
                         double* out, RegionGrowingStats* stats);

// The fast form: per-offset ratio maps and a kernel-weighted correlation.
void growRegionRowsFast(const RegionGrowingSetup& setup, int r0, int r1, const float* kernels,
                        double* out, RegionGrowingStats* stats);

// The seeds' structure records, from which growRegionRowsFastFromRecords
// forms their kernels as formKernelRows does (patch half size from the setup).
struct SeedRecords {
    const StructInf* records = nullptr;     // (r1 - r0) * cols, row-major
    float hSquared = 0.0f;                  // h * h
    SimdLevel simd = SimdLevel::kBaseline;  // for the kernels' normalisation
};

// Buffers that the fast grower keeps between calls: a thread that grows band
// after band passes the same workspace, so that they are allocated and first
// touched once rather than once a band. A workspace serves one call at a time.
class RegionGrowingWorkspace {
  public:
    RegionGrowingWorkspace();
    ~RegionGrowingWorkspace();
    RegionGrowingWorkspace(const RegionGrowingWorkspace&) = delete;
    RegionGrowingWorkspace& operator=(const RegionGrowingWorkspace&) = delete;

    struct Buffers;
    Buffers& buffers() { return *buffers_; }

  private:
    std::unique_ptr<Buffers> buffers_;
};

// growRegionRowsFast with kernels formed from the records a tile row at a
// time, as the growth needs them, instead of read from a band's worth of
// kernels: the same bits, without the band's kernel storage and its trips
// through memory.
// `workspace` may be null (the call then uses buffers of its own).
void growRegionRowsFastFromRecords(const RegionGrowingSetup& setup, int r0, int r1,
                                   const SeedRecords& records, double* out,
                                   RegionGrowingStats* stats,
                                   RegionGrowingWorkspace* workspace = nullptr);

// Whether growRegionRowsFastFromRecords forms the kernels a tile row at a
// time for this window and patch size (otherwise it forms the band's at once
// and takes the straightforward path), and the bytes of its buffers then, at
// most, whatever the image's width.
bool fastGrowerFormsKernelsPerTile(int windowSize, int patchSize);
std::int64_t fastGrowerTileBytes(int windowSize, int patchSize);
// The rows of the image that the fast grower keeps around its block of seed
// rows, for an image of `cols` columns.
std::int64_t fastGrowerRowsBytes(const FilterParameters& parameters, int cols);

// What growRegionRowsPlain holds for a band of `bandRows` seed rows of an
// image of rows x cols (the kernels it is handed not counted): the band's
// mirrored rows, the visited grid and the region list of the window (clipped
// to the image), and the seed's gathered patch; with minRegion > 1 also the
// completion's member grid and candidates.
std::int64_t plainGrowerScratchBytes(const FilterParameters& parameters, int rows, int cols,
                                     int bandRows);

// growRegionRowsPlain on the given instruction set (the plain call takes
// the best one this processor has); both give the same bits.
void growRegionRowsPlainWith(SimdLevel simd, const RegionGrowingSetup& setup, int r0, int r1,
                             const float* kernels, double* out, RegionGrowingStats* stats);
