/*
 * Maps a file name to a read request, runs the system's image reader on it and turns the outcome
 * into either a moved-out matrix or one error line. The ending of the name alone picks the reader.
 * On failure `*image` is left as it was, and on success `*error` is.
 */
#include "tools/eval/image_loading.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "imageio/read_image.h"

namespace despeckle_tools {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test must come first: for a name shorter than the suffix the subtraction would wrap
    // around.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool loadImage(const std::string& path, Matrix<double>* image, std::string* error) {
    ImageRequest request;
    if (endsWith(path, ".bin")) {
        request.kind = ImageKind::kTextMatrix;
        // The text matrix request takes the name without its ending: "scene.bin" is passed on as
        // "scene".
        request.path = path.substr(0, path.size() - 4);
    } else if (endsWith(path, ".tif") || endsWith(path, ".tiff")) {
        request.kind = ImageKind::kGdalRaster;
        request.path = path;
    } else {
        request.kind = ImageKind::kBmp;
        request.path = path;
    }
    InputImage input;
    // No line sink: the readers' lines are not part of the report.
    const ImageReadResult result = readImage(request, &input);
    switch (result.failure) {
        case ImageReadFailure::kNone:
            *image = std::move(input.channel);
            return true;
        case ImageReadFailure::kNotRegularFile:
            *error = "Error: " + path + " can not be opened (not a regular file)!";
            return false;
        case ImageReadFailure::kCannotOpen:
            *error =
                "Error: " + path + " can not be opened (" + std::strerror(result.openError) + ")!";
            return false;
        case ImageReadFailure::kNoImage:
            *error = "Error: " + path + " holds no image (not a BMP file, or of no pixels)!";
            return false;
        // The reader has worded this failure itself, so its line is passed on below.
        case ImageReadFailure::kRejected:
            break;
    }
    *error = result.error;
    return false;
}

}  // namespace despeckle_tools
