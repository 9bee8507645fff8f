// readBmp: loads an uncompressed 8- or 24-bit BMP into three channels.
//
// 8 bits: channel 0 = the palette index (the grey level); 24 bits: channels
// 0, 1, 2 = red, green, blue. Matrix row 0 is the top row of the image (BMP
// rows are stored bottom-up). Prints the three "Current position is: %d" lines
// of the header reads. Takes over `file` and closes it on every path.
//
// Returns biBitCount / 8 (1 or 3) on success and 0 otherwise. When the file is
// malformed in a way that the reader detects (truncated, bad offset, size
// overflow, compression, unsupported bit count) `*error` receives one line
// naming `displayName` and the reason, and the channels are left empty. A wrong
// signature or a non-positive size returns 0 with `*error` empty: the caller
// then reports the empty channel.
#pragma once

#include <cstdio>
#include <string>

#include "matrix/matrix.h"

int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error);
