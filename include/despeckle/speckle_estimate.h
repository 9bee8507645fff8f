// SpeckleEstimate: the speckle's equivalent number of looks and its
// correlation, as despeckle::estimateSpeckle finds them in an image's most
// homogeneous blocks.
#pragma once

namespace despeckle {

struct SpeckleEstimate {
    double looks = 0.0;  // equivalent number of looks of intensity
    // Intensity correlation of pixels 1 and 2 columns apart (along a row)
    // and 1 and 2 rows apart (along a column).
    double rowLag1 = 0.0;
    double rowLag2 = 0.0;
    double colLag1 = 0.0;
    double colLag2 = 0.0;
    // The texture's variance inside the selected blocks, relative to their
    // squared mean (0: none found).
    double texture = 0.0;
    int blockSide = 0;        // B of the blocks used
    int blocks = 0;           // blocks selected as homogeneous
    int candidateBlocks = 0;  // blocks of that size with data kept, before the selection
    bool tooFewBlocks = true;

    // The lag-1 correlation of both axes together.
    double lag1() const { return 0.5 * (rowLag1 + colLag1); }
};

}  // namespace despeckle
