// The joint filter's growth for a band of seed rows, the unit of work of the
// banded joint engine (engine/joint_engine.h).
//
// For seed rows [r0, r1) and every column, growJointRows grows each seed's
// region once on the joint guide and estimates every channel over it, with
// exactly the arithmetic of jointFilter (filter/joint_filter.h) for the
// guide's similarity: the same admission order, the same completion, the same
// running means over each channel's valid members. Without aggregation it
// writes each channel's estimates of the band's rows; with it, each
// channel's records of the band's seeds, which the caller aggregates once
// the window's rows around a pixel are all held. A band reads only the
// whole-image inputs of the setup and writes only its own rows, so bands are
// independent and their order does not change a bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/filter_parameters.h"
#include "filter/joint_filter.h"
#include "filter/region_estimate.h"
#include "filter/simd_level.h"
#include "matrix/matrix.h"
#include "matrix/pixel_pos.h"

struct JointRowsSetup {
    // The floor-raised channels (nodata pixels at the floor, never read).
    std::vector<const Matrix<double>*> values;
    // One mask per channel or none (JointNodata); null entries: all data.
    JointNodata nodata;
    // The joint guide G, floor raised: the scatterer seeds' regions.
    const Matrix<double>* raw = nullptr;
    // The guide of the similarities (G with the scatterers at their
    // background) mirrored by patchHalf.
    const Matrix<double>* padded = nullptr;
    // The scatterer class: null for none.
    const Matrix<unsigned char>* scatterers = nullptr;
    double scattererPixelRatio = 0.0;
    // JointScatterers::kChannel: per channel its own targets (none where it
    // has no data), and their test's pixel ratio; empty otherwise.
    std::vector<const Matrix<unsigned char>*> ownScatterers;
    double ownPixelRatio = 0.0;
    int rows = 0;
    int cols = 0;
    int windowHalf = 0;
    int patchSize = 1;
    float similarityPower = 0.0f;
    double threshold = 0.0;
    int minRegion = 1;
    // The similarities' vector lanes (the same bits on every level).
    SimdLevel simd = SimdLevel::kBaseline;
};

// The setup's numbers from the filter's parameters (the images are the
// caller's to set).
JointRowsSetup jointRowsSetupOf(const FilterParameters& parameters, int rows, int cols);

// Buffers a thread keeps from band to band.
struct JointRowsScratch {
    std::vector<PixelPos> region;
    std::vector<int> visited;
    std::vector<int> member;
    struct Candidate {
        double similarity;
        long long scan;
        int col;
        int row;
    };
    std::vector<Candidate> candidates;
    // The seed's kernel items that count (weight >= 1e-6), in kernel order.
    // (their offsets in the mirrored guide, the seed's values, the weights,
    // padded to a multiple of four)
    std::vector<std::ptrdiff_t> itemOffset;
    std::vector<double> itemSeed;
    std::vector<double> itemWeight;
    std::vector<std::vector<PixelPos>> ownRegions;
    std::vector<double> means;
    std::vector<std::int64_t> counted;
    // The bytes these hold at most for a window of `windowHalf`, a patch of
    // `patchSize` and `channels` channels.
    static std::int64_t bytes(int windowHalf, int patchSize, int channels);
};

// Where a band's results go, per channel: `out[c]` the rows of channel c
// (row k of it image row outFirstRow + k), or, when `records` is not null,
// (*records)[c], which must hold the band's seed rows.
struct JointRowsOutput {
    std::vector<Matrix<double>*> out;
    int outFirstRow = 0;
    std::vector<RegionRecords>* records = nullptr;
};

// Grows the seeds of rows [r0, r1). `kernels` holds their steering kernels,
// (r1 - r0) * cols of patchSize^2 floats, row-major (formKernelRows' layout).
// Returns the patch comparisons made.
std::int64_t growJointRows(const JointRowsSetup& setup, int r0, int r1, const float* kernels,
                           const JointRowsOutput& output, JointRowsScratch& scratch);

// Rows [r0, r1) of the joint guide of `values` (jointGuide's arithmetic),
// not yet raised to its floor.
void jointGuideRows(const std::vector<const Matrix<double>*>& values, const JointNodata& nodata,
                    int r0, int r1, Matrix<double>& guide);
