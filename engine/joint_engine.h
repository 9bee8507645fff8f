// JointEngine: the joint filter of a stack (filter/joint_filter.h) on all
// cores, with the same result as the whole-image jointFilter to the bit.
//
// The whole-image steps come first, on the thread team: every channel's
// nodata set to 0 and its floor raised, the joint guide and its floor, the
// scatterer class (the guide's test or the union of the channels'), and the
// similarity guide mirrored by the patch half. Then bands of seed rows on all
// threads, each with scratch of its own: the band's structure records of the
// similarity guide (StructureRows), their kernels (formKernelRows) and
// growJointRows (filter/joint_rows.h), which grows each seed's region once
// and estimates every channel over it. With aggregation the seeds' records
// of every channel are kept chunk by chunk of result rows (the seeds of the
// chunk and of the window's rows around it) and each pixel gathered over
// them, as the single-channel engine does. A band's output depends only on
// the whole-image inputs, so neither the thread count nor the band height
// changes a bit.
//
// Memory beside the input channels (which the run takes as its working
// copies) and the C results: the guide, the similarity guide (with the
// scatterer class) and its mirrored copy, 8 bytes per pixel each, the mask,
// for kUnion one guide per channel, and the bands' scratch within
// settings.scratchBudget. Only JointSimilarity::kGuide is run here (the
// product similarity is the oracle's only: bench/joint/README.md).
#pragma once

#include <cstdint>
#include <vector>

#include "base/progress.h"
#include "engine/parallel_engine.h"
#include "filter/filter_parameters.h"
#include "filter/joint_filter.h"
#include "matrix/matrix.h"

class JointEngine {
  public:
    // REQUIRES: `parameters` as FilterParameters documents, passes 1.
    // Throws std::invalid_argument for JointSimilarity::kProduct.
    JointEngine(const FilterParameters& parameters, const JointOptions& options,
                const EngineSettings& settings);

    // Fills `result` (C matrices, sized here) with jointFilter(channels,
    // parameters, options, nodata): `channels` are the amplitudes, all of one
    // shape, and become the run's working copies (nodata set to 0, floors
    // raised). Reports its rows as one stage, "Filtering". Returns false when
    // the settings' cancel flag stopped the run.
    // REQUIRES: C >= 1, rows, cols >= 1; nodata empty or one entry a channel.
    //
    // With `floors` the channels and the guide are raised to those instead
    // of their own (a tile or strip of a larger stack), and with a row range
    // only the seeds and results of rows [rowBegin, rowEnd) are made: the
    // result then has rowEnd - rowBegin rows, as the whole run's rows there
    // (rowEnd < 0: the last row). The rows around the range are read, never
    // filtered: a strip's halo costs its reading only.
    bool run(std::vector<Matrix<double>>& channels, const JointNodata& nodata,
             std::vector<Matrix<double>>& result, ProgressSink* progress = nullptr,
             const JointFloors* floors = nullptr, int rowBegin = 0, int rowEnd = -1);

    const EngineStats& stats() const { return stats_; }

    // One thread's scratch for a band of `bandRows` rows of an image of
    // rows x cols and `channels` channels.
    static std::int64_t bandScratchBytes(const FilterParameters& parameters, int cols, int bandRows,
                                         int channels);
    // Band heights within settings.scratchBudget over `threads` threads.
    static BandHeights chooseBandHeights(const FilterParameters& parameters, int cols, int channels,
                                         const EngineSettings& settings, int threads);
    // The result rows aggregated at a time: the records of all channels for
    // their seeds and the window's rows around them within kAggregationBudget.
    static int aggregationChunkRows(const FilterParameters& parameters, int rows, int cols,
                                    int channels);

  private:
    FilterParameters parameters_;
    JointOptions options_;
    EngineSettings settings_;
    // The thread team and the floor passes.
    ParallelEngine base_;
    EngineStats stats_;
};
