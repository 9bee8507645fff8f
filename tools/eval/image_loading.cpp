#include "tools/eval/image_loading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imageio/bmp_reader.h"
#include "imageio/text_reader.h"

namespace {

// Sends standard output to /dev/null for its lifetime.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int sink = ::open("/dev/null", O_WRONLY);
        if (saved >= 0 && sink >= 0) dup2(sink, STDOUT_FILENO);
        if (sink >= 0) close(sink);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved = -1;
};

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
