#include "imageio/result_export.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/safe_output_file.h"
#include "imageio/bmp_writer.h"

namespace {

// floor(v + 0.5) as a grey level. In-range values are what the mappings
// produce; NaN (from a NaN pixel, or a stretch with max == min) and
// out-of-range values, whose conversion to int would be undefined, are pinned
// to 0 and 255.
int roundToGrey(double v) {
    const double g = std::floor(v + 0.5);
    if (!(g >= 0.0)) return 0;
    if (g > 255.0) return 255;
    return static_cast<int>(g);
}

int clampedGrey(double x) {
    const float f = static_cast<float>(x);
    if (f < 0) return 0;
    if (f > 255) return 255;
    return roundToGrey(static_cast<double>(f));
}

int stretchedGrey(double x, double min, double max) {
    const double narrowed = static_cast<double>(static_cast<float>(x));
    const float s = static_cast<float>((narrowed - min) * 255.0 / (max - min));
    return roundToGrey(static_cast<double>(s));
}

}  // namespace

bool toByteImage(const Matrix<double>& in, Matrix<int>& out, int mode) {
    out.resize(in.rows, in.cols);
    if (in.size() == 0) return true;
    if (mode == -1) {
        // The caller ensures max > min.
        const double max = in.maxValue();
        const double min = in.minValue();
        for (int i = 0; i < in.rows; ++i)
            for (int j = 0; j < in.cols; ++j)
                out.rowTable[i][j] = stretchedGrey(in.rowTable[i][j], min, max);
    } else {
        for (int i = 0; i < in.rows; ++i)
            for (int j = 0; j < in.cols; ++j) out.rowTable[i][j] = clampedGrey(in.rowTable[i][j]);
    }
    return true;
}

int greyLevel(double x) { return clampedGrey(x); }

void printResultRange(double min, double max) {
    std::printf("The min and max are %f,%f.\n", min, max);
}

void maskNoData(Matrix<int>& grey, const std::vector<unsigned char>& noData, int r0, int r1) {
    if (noData.size() != static_cast<std::size_t>(grey.size())) return;
    const std::size_t end = static_cast<std::size_t>(r1) * grey.cols;
    for (std::size_t k = static_cast<std::size_t>(r0) * grey.cols; k < end; ++k)
        if (noData[k] != 0) grey.data[k] = 0;
}

int writeGreyResult(Matrix<int>& grey, const std::string& baseName) {
    const ReaderLineSink print = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    return writeGreyResult(grey, baseName, print, print);
}

int writeGreyResult(Matrix<int>& grey, const std::string& baseName, const ReaderLineSink& lines,
                    const ReaderLineSink& errors) {
    const std::string finalName = baseName + "_T1.bmp";
    // The historical lines, with the file and the reason after them.
    auto report = [&](const char* line, int reason) {
        if (errors)
            errors(std::string(line) + " (" + finalName + ": " + std::strerror(reason) + ")");
    };
    // The image goes to a fresh temporary file first and replaces the result
    // only once it is complete, so a failed write never leaves a partial file
    // nor destroys an earlier result.
    SafeOutputFile output;
    std::FILE* file = nullptr;
    if (output.create(finalName, ".tmp")) file = output.takeStream();
    if (file == nullptr) {
        report("Error: this file can not be open!", output.errorNumber());
        return 1;
    }
    errno = 0;
    if (!writeBmp(grey, file, grey.data != nullptr ? lines : errors)) {
        // An image without storage has been reported by the writer itself.
        if (grey.data != nullptr)
            report("Error: this file can not be written!", errno != 0 ? errno : EIO);
        return 1;
    }
    if (!output.commit()) {
        report("Error: this file can not be written!", output.errorNumber());
        return 1;
    }
    return 0;
}

bool writeGreyBmpAt(const Matrix<int>& grey, const std::string& path, const ReaderLineSink& lines,
                    std::string* error) {
    SafeOutputFile output;
    std::FILE* file = nullptr;
    if (output.create(path, ".tmp")) file = output.takeStream();
    if (file == nullptr) {
        *error =
            "Error: " + path + " can not be created (" + std::strerror(output.errorNumber()) + ")!";
        return false;
    }
    errno = 0;
    if (!writeBmp(grey, file, lines)) {
        const int reason = errno != 0 ? errno : EIO;
        *error = "Error: " + path + " can not be written (" + std::strerror(reason) + ")!";
        return false;
    }
    if (!output.commit()) {
        *error = "Error: " + path + " can not be written (" + output.commitFailure() + ")!";
        return false;
    }
    return true;
}

int exportResult(const Matrix<double>& result, const std::vector<unsigned char>& noData,
                 const std::string& baseName) {
    // The range of an empty result is undefined; the writer reports the
    // empty image below.
    if (result.size() > 0) printResultRange(result.minValue(), result.maxValue());
    Matrix<int> grey;
    toByteImage(result, grey, 1);
    // Pixels without input data are black.
    maskNoData(grey, noData, 0, grey.rows);
    return writeGreyResult(grey, baseName);
}
