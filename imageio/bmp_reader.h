// readBmp: loads an uncompressed 8- or 24-bit BMP into three channels.
//
// 8 bits: channel 0 = the palette index (the grey level); 24 bits: channels
// 0, 1, 2 = red, green, blue. Matrix row 0 is the top row of the image (BMP
// rows are stored bottom-up). Takes over `file` and closes it on every path.
//
// The reader reports its way through the headers as lines: "Current position
// is: <n>" after each of the three header reads (2, 14, 54: after the
// signature, the file header and the info header), and "File Type Error "
// after the first one for a wrong signature. They go to `lines` as they
// happen (a null sink discards them); the overload without a sink prints
// them on standard output, each with its newline.
//
// Returns biBitCount / 8 (1 or 3) on success and 0 otherwise. Two rejections
// keep their historical report, 0 with `*error` empty (the caller then
// reports the empty channel):
//   a wrong signature (not "BM"), after "File Type Error ";
//   a width or height that is not positive (a top-down file included).
// Every other rejected file sets `*error` to one line of its own and leaves
// the channels empty; the file is checked against its size before anything
// is allocated, and no pixel is read from a rejected file. In the order of
// the checks:
//   "Error: <name> can not be opened!"            (`file` is null)
//   "Error: <name> can not be read (its size can not be determined)!"
//   "Error: <name> is empty!"
//   "Error: <name> is truncated!"                 (ends inside its headers)
//   "Error: <name> can not be read (reading its headers failed)!"
//   "Error: <name> has an unsupported info header of <n> bytes!"   (n < 40)
//   "Error: <name> has <n> colour planes (a BMP has exactly 1)!"
//   "Error: <name> is compressed (compression type <n>), which is not supported!"
//   "Error: <name> has an unsupported bit count <n> (only 8 and 24 are read)!"
//   "Error: <name> has too many pixels (<w> x <h>)!"        (w * h >= 2^31)
//   "Error: <name> has its pixel data offset <n> inside its headers!" (n < 54)
//   "Error: <name> has its pixel data offset <n> outside the file of <s> bytes!"
//   "Error: <name> is truncated: its pixel data needs <n> bytes but only <m>
//    follow the offset <o>!"                      (one line)
//   (the caller's size check, below)
//   "Error: <name> can not be read (seeking to its pixel data failed)!"
//   "Error: <name> can not be read (reading its pixel rows failed)!"
//   "Error: <name> ended inside its pixel rows: it shrank while it was read!"
// The position lines are reported for the header parts that were read.
// A `sizeCheck`, when given, is asked about the image's shape once all of the
// checks on the headers have passed and before any channel is sized; when it
// refuses, its line is the error and nothing is read.
#pragma once

#include <cstdio>
#include <string>

#include "imageio/input_file.h"
#include "matrix/matrix.h"

// Reports the reader's lines through `lines`.
int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error, const ImageSizeCheck& sizeCheck, const ReaderLineSink& lines);

// Prints the reader's lines on standard output.
int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error, const ImageSizeCheck& sizeCheck = {});
