// The order in which region growing tries the eight neighbours of a member.
//
// Together with the scan of the region in order of admission this order fixes
// the order of the terms of the running mean of squares, and so the bits of
// the estimate: every grower (whole-image, plain band, ratio-map) takes it
// from here.
#pragma once

// Offsets (dx, dy), in the order in which they are tried.
inline constexpr int kNeighbourOffsets[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                                {0, 1},   {1, -1}, {1, 0},  {1, 1}};
