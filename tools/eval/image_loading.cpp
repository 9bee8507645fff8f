#include "tools/eval/image_loading.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imageio/bmp_reader.h"
#include "imageio/text_reader.h"
#include "tools/common/quiet_stdout.h"

namespace despeckle_tools {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool loadImage(const std::string& path, Matrix<double>* image, std::string* error) {
    Matrix<double> channels[3];
    if (endsWith(path, ".bin")) {
        bool read = false;
        {
            QuietStdout quiet;
            read = readTextMatrix(path.substr(0, path.size() - 4), channels[0], error);
        }
        if (!read) return false;
    } else {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            *error = "Error: " + path + " can not be opened (" + std::strerror(errno) + ")!";
            return false;
        }
        std::string readerError;
        {
            QuietStdout quiet;
            readBmp(channels, file, path, &readerError);
        }
        if (!readerError.empty()) {
            *error = readerError;
            return false;
        }
    }
    if (channels[0].rows <= 0 || channels[0].cols <= 0) {
        *error = "Error: " + path + " holds no image (not a BMP file, or of no pixels)!";
        return false;
    }
    *image = std::move(channels[0]);
    return true;
}

}  // namespace despeckle_tools
