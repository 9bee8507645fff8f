// Result export: the grey levels of a result (toByteImage) and the BMP that
// a run leaves (exportResult).
//
// toByteImage(in, out, mode): out = grey levels of `in`, same shape.
//   mode -1: g = floor(s + 0.5), s = float((float(x) - min) * 255 / (max - min))
//   other:   f = float(x); g = 0 if f < 0, 255 if f > 255, else floor(f + 0.5)
//   NaN maps to 0 in both modes; stretch values outside 0..255 (possible only
//   when max > min does not hold or a value overflows single precision) are
//   pinned to 0 and 255.
// exportResult(result, noData, base) prints "The min and max are %f,%f." (not
// for an empty result; over every pixel, nodata ones included) and writes
// "<base>_T1.bmp", pixels flagged in `noData` as 0, through a temporary file
// "despeckle-<pid>-<k>.tmp" beside it (base/safe_output_file.h), created
// exclusively and renamed over the result only when it is complete and
// closed. Failures, each after which the temporary is gone and an earlier
// result is untouched:
//   "Error: this file can not be open! (<file>: <reason>)"     the temporary cannot be created
//   "Error: this file can not be written! (<file>: <reason>)"  a write, the close or the rename
//   failed "Error: this Image is wrong!"           (from the writer) the result is empty
//
// The steps of exportResult, for an export that computes the range and the
// grey levels on several threads (the parallel engine's export): it gives the
// same line and the same file when it prints the same range and fills every
// grey level with greyLevel and the mask, then calls writeGreyResult.
#pragma once

#include <string>
#include <vector>

#include "imageio/input_file.h"
#include "matrix/matrix.h"

// Fills `out` with the grey levels of `in` (see above); always true.
bool toByteImage(const Matrix<double>& in, Matrix<int>& out, int mode);

// The whole export of a run's result; 0 on success, 1 after a failure.
// `noData` is empty or holds one flag per pixel of `result`.
// Writes `grey` as an 8-bit BMP exactly at `path`, through a temporary
// beside it renamed into place (an earlier file at `path` is replaced only by
// a complete result). The writer's position lines go to `lines` (may be
// null). False with one line in `*error` naming the file and the reason:
//   "Error: <path> can not be created (<reason>)!"
//   "Error: <path> can not be written (<reason>)!"
bool writeGreyBmpAt(const Matrix<int>& grey, const std::string& path, const ReaderLineSink& lines,
                    std::string* error);

int exportResult(const Matrix<double>& result, const std::vector<unsigned char>& noData,
                 const std::string& baseName);

// The grey level of a result value: toByteImage's mode 1.
int greyLevel(double x);

// "The min and max are %f,%f." on standard output.
void printResultRange(double min, double max);

// Sets the grey levels of rows [r0, r1) whose `noData` flag is set to 0; does
// nothing unless `noData` holds one flag per pixel.
void maskNoData(Matrix<int>& grey, const std::vector<unsigned char>& noData, int r0, int r1);

// Writes `grey` as "<baseName>_T1.bmp" through the temporary, with the
// failures listed above; 0 on success, 1 after a failure.
int writeGreyResult(Matrix<int>& grey, const std::string& baseName);
// The same with the writer's lines handed to `lines` and the error lines to
// `errors` instead of printed (either may be null).
int writeGreyResult(Matrix<int>& grey, const std::string& baseName, const ReaderLineSink& lines,
                    const ReaderLineSink& errors);
