// readBmp: loads an uncompressed 8- or 24-bit BMP into three channels.
//
// 8 bits: channel 0 = the palette index (the grey level); 24 bits: channels
// 0, 1, 2 = red, green, blue. Matrix row 0 is the top row of the image (BMP
// rows are stored bottom-up). Prints the three "Current position is: %d" lines
// of the header reads. Takes over `file` and closes it on every path.
//
// Returns biBitCount / 8 (1 or 3) on success and 0 otherwise. A wrong
// signature ("File Type Error " after the first position line) or a
// non-positive width or height returns 0 with `*error` empty: the caller then
// reports the empty channel. Every other rejected file sets `*error` to one
// line and leaves the channels empty; the file is checked against its size
// before anything is allocated, and no pixel is read from a rejected file:
//   "Error: <name> is empty!"
//   "Error: <name> is truncated!"                 (ends inside its headers)
//   "Error: <name> has an unsupported info header of <n> bytes!"   (n < 40)
//   "Error: <name> is compressed (compression type <n>), which is not supported!"
//   "Error: <name> has an unsupported bit count <n> (only 8 and 24 are read)!"
//   "Error: <name> has too many pixels (<w> x <h>)!"        (w * h >= 2^31)
//   "Error: <name> has its pixel data offset <n> inside its headers!" (n < 54)
//   "Error: <name> has its pixel data offset <n> outside the file of <s> bytes!"
//   "Error: <name> is truncated: its pixel data needs <n> bytes but only <m>
//    follow the offset <o>!"                      (one line)
//   "Error: <name> can not be read!"              (seek or read failure)
// The position lines are printed for the header parts that were read.
// A `sizeCheck`, when given, is asked about the image's shape once all of the
// above has passed and before any channel is sized; when it refuses, its line
// is the error and nothing is read.
#pragma once

#include <cstdio>
#include <string>

#include "imageio/input_file.h"
#include "matrix/matrix.h"

int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error, const ImageSizeCheck& sizeCheck = {});
