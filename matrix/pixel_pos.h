// PixelPos: one pixel of a region, column first; (-1, -1) by default.
#pragma once

class PixelPos {
  public:
    int col = -1;
    int row = -1;

    PixelPos() = default;
    PixelPos(int c, int r) : col(c), row(r) {}
};
