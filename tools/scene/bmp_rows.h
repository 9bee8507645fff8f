// 8-bit grey BMP written one row at a time, so that an image of any size needs
// the memory of one row. The layout is the one writeBmp (imageio/bmp_writer.h) writes:
//   14-byte file header: "BM", file size, 0, 0, pixel offset 1078
//   40-byte info header: 40, width, height (positive: bottom-up), 1 plane,
//                        8 bits, no compression, pixel bytes, 0, 0, 0, 0
//   colour table: entry k = (k, k, k, 0), k = 0..255
//   rows from the bottom image row to the top one, each padded with zero
//   bytes to stride = cols rounded up to a multiple of 4.
#pragma once

#include <cstdint>

#include "tools/common/output_file.h"

namespace despeckle_tools {

// Largest pixel area a BMP of this layout can hold: the file size must fit a
// signed 32-bit field.
bool bmpSizeFits(int rows, int cols);

// REQUIRES: bmpSizeFits(rows, cols).
void writeBmpHeader(OutputFile& out, int rows, int cols);

// Writes one image row and its pad bytes; call for rows - 1 down to 0.
void writeBmpRow(OutputFile& out, const std::uint8_t* row, int cols);

}  // namespace despeckle_tools
