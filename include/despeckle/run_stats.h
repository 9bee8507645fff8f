// RunStats: what a run of the banded engine did (RunOptions::stats).
#pragma once

#include <algorithm>
#include <cstdint>

namespace despeckle {

// What a run of the banded engine did, for benchmarks and --stats.
struct RunStats {
    int threads = 0;
    int bandRows = 0;  // the highest band
    int bands = 0;
    // Patch similarities evaluated and their weighted terms; 0 unless the
    // settings asked for the count.
    std::int64_t comparisons = 0;
    std::int64_t terms = 0;
    // From a thread's start to its running out of bands, the shortest and
    // the longest among the threads: their difference is the time lost to
    // the uneven end of the work.
    double shortestThreadSeconds = 0.0;
    double longestThreadSeconds = 0.0;
    // The threads' processor time over the same spans, summed: what falls
    // short of their busy time was spent waiting (for memory pages, for the
    // result, or for a processor).
    double threadCpuSeconds = 0.0;

    // Adds the figures of another run over other rows (a second pass, the
    // next strip of a stream): threads and band rows at their largest, the
    // rest summed.
    void add(const RunStats& run) {
        threads = std::max(threads, run.threads);
        bandRows = std::max(bandRows, run.bandRows);
        bands += run.bands;
        comparisons += run.comparisons;
        terms += run.terms;
        shortestThreadSeconds += run.shortestThreadSeconds;
        longestThreadSeconds += run.longestThreadSeconds;
        threadCpuSeconds += run.threadCpuSeconds;
    }
};

}  // namespace despeckle
