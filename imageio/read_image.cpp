/*
 * Loads a whole image by handing the request to the reader for its kind and turning that reader's
 * way of failing into one result type. The output is cleared first, filled by the reader, checked
 * for emptiness and cleared again on any failure. A caller therefore needs to look only at the
 * result to know whether the image holds pixels.
 */
#include "imageio/read_image.h"

#include <cstring>
#include <utility>

#include "imageio/bmp_reader.h"
#include "imageio/text_reader.h"

namespace {

ImageReadResult failed(ImageReadFailure failure, std::string line, int openError = 0) {
    ImageReadResult result;
    result.failure = failure;
    result.openError = openError;
    result.error = std::move(line);
    return result;
}

// Channel 0 of a BMP; the colour channels of a 24-bit file are released.
ImageReadResult readBmpChannel(const std::string& path, Matrix<double>& channel,
                               const ImageSizeCheck& sizeCheck, const ReaderLineSink& lines) {
    const InputFile input = openInputFile(path);
    if (input.notRegular) {
        return failed(ImageReadFailure::kNotRegularFile,
                      "Error: " + path + " is not a regular file!");
    }
    if (input.file == nullptr) {
        return failed(
            ImageReadFailure::kCannotOpen,
            "Error: file can not open! (" + path + ": " + std::strerror(input.error) + ")",
            input.error);
    }
    Matrix<double> channels[3];
    std::string error;
    // readBmp closes the file.
    readBmp(channels, input.file, path, &error, sizeCheck, lines);
    // The error text is the only sign of failure used here, so it must start empty and stay empty
    // on success.
    if (!error.empty()) return failed(ImageReadFailure::kRejected, error);
    channel = std::move(channels[0]);
    // A default result has failure kNone, which ok() reads as success.
    return {};
}

}  // namespace

ImageReadResult readImage(const ImageRequest& request, InputImage* image,
                          const ImageSizeCheck& sizeCheck, Progress* progress,
                          const ReaderLineSink& lines) {
    *image = InputImage();
    // Starts out as success; the text and raster cases below replace it only when their reader
    // returns false.
    ImageReadResult result;
    std::string error;
    switch (request.kind) {
        case ImageKind::kBmp:
            result = readBmpChannel(request.path, image->channel, sizeCheck, lines);
            break;
        case ImageKind::kTextMatrix:
            if (!readTextMatrix(request.path, image->channel, &error, sizeCheck))
                result = failed(ImageReadFailure::kRejected, error);
            break;
        case ImageKind::kGdalRaster:
            // The access fields are filled by position: swapping the two neighbouring flags would
            // still compile but exchange their meaning.
            if (!readGdalRaster(request.path, request.band, image->channel, &image->noData,
                                &image->geo, progress, &error, sizeCheck,
                                GdalReadAccess{request.allowNetwork, request.runDirectoryBeside,
                                               request.blockCheck, request.noData}))
                result = failed(ImageReadFailure::kRejected, error);
            break;
    }
    // Tested only after success, so that a reader's own error line is not replaced by this general
    // one.
    if (result.ok() && (image->channel.rows <= 0 || image->channel.cols <= 0))
        result = failed(ImageReadFailure::kNoImage, "Error for matrix!");
    // A reader may have stored part of its output before it failed; dropping it keeps the promise
    // of no pixels.
    if (!result.ok()) *image = InputImage();
    return result;
}
