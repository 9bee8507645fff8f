// readTextMatrix: loads "<path>.bin", a text file of two counts (rows, cols)
// and then rows*cols numbers in row-major order, into `channel`.
//
// Values are read in single precision and widened to double. Returns true with
// the channel filled, or with the channel empty when a count is missing, not an
// integer or not positive (the caller reports "Error for matrix!"). Returns
// false with one line in `*error` when the file cannot be opened or its content
// is malformed (a missing or non-finite value, counts the file cannot hold).
#pragma once

#include <string>

#include "matrix/matrix.h"

bool readTextMatrix(const std::string& path, Matrix<double>& channel, std::string* error);
