// The completion of a region that grew to fewer than minRegion members, as
// the band growers choose its members (the rule is growRegions', in
// filter/region_growing.h): the candidates of the window, each with its
// similarity to the seed and its scan position, brought into the order
// completesBefore so that the first ones are those appended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "filter/region_growing.h"

struct CompletionCandidate {
    double similarity;
    long long scan;  // row * cols + col of the whole image
    int col;
    int row;
};

// Puts the first min(needed, size) candidates of the order in front, in that
// order; the rest stay behind in any order. The order is total (scan
// positions differ), so any selection gives the same front.
inline void chooseCompletion(std::vector<CompletionCandidate>& candidates, std::size_t needed) {
    const auto before = [](const CompletionCandidate& a, const CompletionCandidate& b) {
        return completesBefore(a.similarity, a.scan, b.similarity, b.scan);
    };
    if (needed < candidates.size())
        std::partial_sort(candidates.begin(),
                          candidates.begin() + static_cast<std::ptrdiff_t>(needed),
                          candidates.end(), before);
    else
        std::sort(candidates.begin(), candidates.end(), before);
}
