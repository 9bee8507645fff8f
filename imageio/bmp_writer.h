// writeBmp: writes `image` as an 8-bit uncompressed BMP with a grey colour
// table (entry k = k, k, k, 0), rows bottom-up, each row padded with zero
// bytes to a multiple of 4; every element is written as its low-order byte.
// Prints the two "Current position is %d." lines. Takes over `file` and
// closes it. Returns false when the matrix holds no storage ("Error: this
// Image is wrong!") or when a write or the close fails.
#pragma once

#include <cstdio>

#include "imageio/input_file.h"
#include "matrix/matrix.h"

bool writeBmp(const Matrix<int>& image, std::FILE* file);

// The same with the lines (the positions, or the empty image's error) handed
// to `lines` instead of printed; a null sink drops them.
bool writeBmp(const Matrix<int>& image, std::FILE* file, const ReaderLineSink& lines);
