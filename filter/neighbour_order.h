// The order in which region growing tries the eight neighbours of a member.
//
// Together with the scan of the region in order of admission this order fixes
// the order of the terms of the running mean of squares, and so the bits of
// the estimate: every grower (whole-image, plain band, ratio-map) takes it
// from here.
#pragma once

#include <cstddef>

// Offsets (dx, dy), in the order in which they are tried.
inline constexpr int kNeighbourOffsets[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                                {0, 1},   {1, -1}, {1, 0},  {1, 1}};

// Grows `region` (holding the seed (j, i) first) breadth-first through the
// neighbours within `windowHalf` of the seed and inside the rows x cols
// image, in admission order: each neighbour not yet tried is tried once, and
// joins when admit(ny, nx) says so. `visited` is the (2 windowHalf + 1)^2
// grid around the seed, cleared but for the seed's own cell.
template <typename Region, typename Admit>
void growByNeighbours(int i, int j, int rows, int cols, int windowHalf, int* visited,
                      Region& region, Admit admit) {
    const int side = 2 * windowHalf + 1;
    const int centre = windowHalf * side + windowHalf;
    for (std::size_t k = 0; k < region.size(); ++k) {
        const int x = region[k].col;
        const int y = region[k].row;
        for (const auto& offset : kNeighbourOffsets) {
            const int ny = y + offset[1];
            if (ny < 0 || ny >= rows || (ny - i > windowHalf || i - ny > windowHalf)) continue;
            const int nx = x + offset[0];
            if (nx < 0 || nx >= cols || (nx - j > windowHalf || j - nx > windowHalf)) continue;
            int& cell = visited[side * (ny - i) + (nx - j) + centre];
            if (cell == 1) continue;
            cell = 1;
            if (admit(ny, nx)) region.emplace_back(nx, ny);
        }
    }
}
