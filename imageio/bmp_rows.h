// BMP files a few rows at a time, for images that are never held whole.
//
// BmpRowReader reads channel 0 of an uncompressed 8- or 24-bit BMP as
// readBmp (imageio/bmp_reader.h) converts it: the grey level (the palette
// index) of an 8-bit file, the red value of a 24-bit one. open() checks the
// headers as readBmp does, with its lines (and one more for a file without
// a positive width and height, which readBmp leaves to its caller), and
// against the file's size before any row is read; readRows() seeks to the
// stored rows it is asked for (they are stored bottom-up) and checks every
// read, so a file that shrinks after open() is an error, never garbage.
//
// BmpRowWriter writes the 8-bit grey BMP that writeBmp (imageio/bmp_writer.h)
// writes for the same grey levels, byte for byte, without holding more than
// the rows it is handed: create() writes the headers and the grey colour
// table and sizes the file from rows x cols, writeRows() puts each row at its
// place (any order), finish() checks that every row came and renames the
// file into place. The bytes go to a temporary beside the final name
// (base/safe_output_file.h), so a run that fails or never calls finish()
// leaves no partial file and an earlier file of the name untouched.
//
// Every failure is one line in `*error` that names the file and what is
// wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/safe_output_file.h"

class BmpRowReader {
  public:
    BmpRowReader() = default;
    ~BmpRowReader();
    BmpRowReader(const BmpRowReader&) = delete;
    BmpRowReader& operator=(const BmpRowReader&) = delete;

    // Opens the regular file at `path` and checks its headers. `displayName`
    // names the file in the error lines (the path when empty).
    bool open(const std::string& path, std::string* error, const std::string& displayName = "");

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int bytesPerPixel() const { return bytesPerPixel_; }  // 1 or 3

    // The position lines readBmp reports for a file whose headers it
    // accepts ("Current position is: 2", then 14 and 54), for a caller that
    // prints what the whole-image reader prints.
    static std::vector<std::string> positionLines();

    // Channel 0 of image rows [r0, r1) (row 0 at the top) into `values`,
    // row after row, cols() each. REQUIRES: open() succeeded,
    // 0 <= r0 < r1 <= rows().
    bool readRows(int r0, int r1, double* values, std::string* error);

  private:
    std::FILE* file_ = nullptr;
    std::string name_;
    int rows_ = 0;
    int cols_ = 0;
    int bytesPerPixel_ = 0;
    std::int64_t pixelOffset_ = 0;
    std::int64_t stride_ = 0;
    std::vector<unsigned char> row_;
};

class BmpRowWriter {
  public:
    BmpRowWriter() = default;
    ~BmpRowWriter();  // discards the file unless finish() succeeded
    BmpRowWriter(const BmpRowWriter&) = delete;
    BmpRowWriter& operator=(const BmpRowWriter&) = delete;

    // Whether a grey BMP of rows x cols fits the format's 32-bit sizes.
    static bool fits(int rows, int cols);

    // Starts the file for `path`: headers, colour table and the file sized
    // for all rows (their bytes 0 until written).
    bool create(const std::string& path, int rows, int cols, std::string* error);

    // Image rows [r0, r1) (row 0 at the top), cols grey levels each, row
    // after row; each is written as its low-order byte, as writeBmp does.
    bool writeRows(int r0, int r1, const int* grey, std::string* error);

    // The same from result values: each pixel's greyLevel
    // (imageio/result_export.h), 0 where `noData` (null: none) is set;
    // converted a bounded number of rows at a time, whatever r1 - r0.
    bool writeResultRows(int r0, int r1, const double* values, const unsigned char* noData,
                         std::string* error);

    // Every row written: closes the file and renames it into place.
    bool finish(std::string* error);

    // The position lines writeBmp reports while it writes the headers
    // ("Current position is 14." and "... 54."), for a caller that prints
    // what the whole-image writer prints.
    static std::vector<std::string> positionLines();

  private:
    bool fail(const std::string& reason, std::string* error);

    SafeOutputFile output_;
    std::FILE* file_ = nullptr;
    std::string path_;
    int rows_ = 0;
    int cols_ = 0;
    std::int64_t stride_ = 0;
    std::vector<bool> written_;
    int rowsWritten_ = 0;
    std::vector<unsigned char> buffer_;
    std::vector<int> grey_;
};
