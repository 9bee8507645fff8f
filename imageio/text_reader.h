// readTextMatrix: loads "<path>.bin", a text file of two counts (rows, cols)
// and then rows*cols numbers in row-major order, into `channel`.
//
// Items are separated by any white space; each item must be a number as a
// whole (a count: a decimal integer; a value: what strtof reads, in single
// precision, widened to double). A number after the last value is refused
// (the counts do not describe the values); other text there is never read.
//
// Returns true with the channel filled, or with the channel empty when a count
// is missing, not an integer or not positive (the caller reports "Error for
// matrix!"). Otherwise returns false, the channel empty, with one line in
// `*error` (<file> is "<path>.bin"):
//   "Error! <path> can not be opened!"
//   "Error: <file> is not a regular file!"       (a directory, FIFO or device)
//   "Error: <file> declares too many values (<rows> x <cols>)!"   (>= 2^31)
//   "Error: <file> is too short to hold its <rows> x <cols> values!"
//       (fewer than 2n - 1 bytes after the counts; checked before allocating)
//   "Error: <file> holds no number at value <k> of <n>!"   (missing or not a number)
//   "Error: <file> holds no finite number at value <k> of <n>!"  (nan, inf,
//       or beyond the single-precision range)
//   "Error: <file> holds more than its <rows> x <cols> values!"  (a number
//       after the last value, as strtof reads one, nan and inf included)
//   "Error: <file> can not be read!"
// A `sizeCheck`, when given, is asked about the shape (with 1 channel) once
// the counts have passed the checks above and before the channel is sized;
// when it refuses, its line is the error and no value is read.
#pragma once

#include <string>

#include "imageio/input_file.h"
#include "matrix/matrix.h"

bool readTextMatrix(const std::string& path, Matrix<double>& channel, std::string* error,
                    const ImageSizeCheck& sizeCheck = {});
