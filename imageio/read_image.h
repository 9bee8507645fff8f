// readImage: the one way into an input image, whatever its kind.
//
// A request names the input and its kind: a BMP file (readBmp), a text
// matrix (readTextMatrix, on "<path>.bin") or band `band` of a raster GDAL
// reads (readGdalRaster). The result is channel 0 (the grey level, or red for
// a 24-bit BMP; the other colour channels are dropped), and for a raster its
// nodata mask and georeference; or one error line, worded as the driver
// reports it:
//   "Error: <path> is not a regular file!"         (BMP: a directory, FIFO, device)
//   "Error: file can not open! (<path>: <reason>)" (BMP: the open failed)
//   any line of the reader                         (see the reader's header)
//   "Error for matrix!"                            (the reader accepted the file
//                                                   but channel 0 is empty)
// The kind of failure comes with the line, so that a caller that words the
// open failures or the empty image its own way can do so.
//
// `sizeCheck` and `progress` (both optional) are handed to the reader (the
// progress only to the GDAL one). The lines a reader reports on its way (the
// BMP reader's position lines and its "File Type Error ") go to `lines` as
// they happen, in their order, before any error line is returned; a null
// sink discards them. Nothing is printed by readImage itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imageio/gdal_raster.h"
#include "imageio/input_file.h"
#include "matrix/matrix.h"

class Progress;

enum class ImageKind { kBmp, kTextMatrix, kGdalRaster };

struct ImageRequest {
    // BMP and raster: the file; text matrix: the name without its ".bin".
    std::string path;
    ImageKind kind = ImageKind::kBmp;
    int band = 1;  // raster only, 1-based
    // Raster only (GdalReadAccess): whether URLs and GDAL's network file
    // systems may be read, and whether the caller makes its run directory
    // beside the input (then names inside archives and other names that are
    // no file in a directory are refused, asking for an output path).
    bool allowNetwork = false;
    bool runDirectoryBeside = false;
    // Raster only: GdalReadAccess::blockCheck, asked after `sizeCheck`.
    RasterBlockCheck blockCheck = {};
    // Raster only: GdalReadAccess::noData, the nodata value that replaces
    // the band's own.
    std::optional<double> noData = {};
};

struct InputImage {
    Matrix<double> channel;             // channel 0
    std::vector<unsigned char> noData;  // raster: the nodata mask, or empty
    RasterGeoreference geo;             // raster: what places it on the ground
};

enum class ImageReadFailure {
    kNone,
    kNotRegularFile,  // BMP: the path names no regular file
    kCannotOpen,      // BMP: the open failed, `openError` says why
    kRejected,        // the reader refused the file (or the size check refused it)
    kNoImage,         // the reader accepted the file, but channel 0 is empty
};

struct ImageReadResult {
    ImageReadFailure failure = ImageReadFailure::kNone;
    int openError = 0;  // kCannotOpen: the errno of the failed open
    std::string error;  // the one error line; empty on success
    bool ok() const { return failure == ImageReadFailure::kNone; }
};

// Reads the request into `*image`. On failure `*image` holds no pixels.
ImageReadResult readImage(const ImageRequest& request, InputImage* image,
                          const ImageSizeCheck& sizeCheck = {}, Progress* progress = nullptr,
                          const ReaderLineSink& lines = {});
