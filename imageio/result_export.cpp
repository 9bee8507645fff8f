#include "imageio/result_export.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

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

// A name for the temporary file beside `finalName`. Kept short and
// independent of the base name so that a long base name that still fits the
// file system's name limit does not fail here.
std::string temporaryName(const std::string& finalName, unsigned attempt) {
    const std::size_t slash = finalName.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
    return dir + "despeckle-" + std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(attempt) + ".tmp";
}

}  // namespace

template <>
bool Matrix<double>::toByteImage(Matrix<int>& out, int mode) const {
    out.resize(rows, cols);
    if (size() == 0) return true;
    if (mode == -1) {
        // The caller ensures max > min.
        const double max = maxValue();
        const double min = minValue();
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                out.rowTable[i][j] = stretchedGrey(rowTable[i][j], min, max);
    } else {
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) out.rowTable[i][j] = clampedGrey(rowTable[i][j]);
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
    const std::string finalName = baseName + "_T1.bmp";
    // The image goes to a fresh temporary file first and replaces the result
    // only once it is complete, so a failed write never leaves a partial file
    // nor destroys an earlier result.
    std::string tempName;
    std::FILE* file = nullptr;
    for (unsigned attempt = 0; file == nullptr && attempt < 1000; ++attempt) {
        tempName = temporaryName(finalName, attempt);
        file = std::fopen(tempName.c_str(), "wbx");
        if (file == nullptr && errno != EEXIST) break;
    }
    if (file == nullptr) {
        std::printf("Error: this file can not be open!\n");
        return 1;
    }
    if (!grey.writeBmp(file)) {
        // An image without storage has been reported by the writer itself.
        if (grey.data != nullptr) std::printf("Error: this file can not be written!\n");
        std::remove(tempName.c_str());
        return 1;
    }
    if (std::rename(tempName.c_str(), finalName.c_str()) != 0) {
        std::printf("Error: this file can not be written!\n");
        std::remove(tempName.c_str());
        return 1;
    }
    return 0;
}

int exportResult(const Matrix<double>& result, const std::vector<unsigned char>& noData,
                 const std::string& baseName) {
    // The range of an empty result is undefined; the writer reports the
    // empty image below.
    if (result.size() > 0) printResultRange(result.minValue(), result.maxValue());
    Matrix<int> grey;
    result.toByteImage(grey, 1);
    // Pixels without input data are black.
    maskNoData(grey, noData, 0, grey.rows);
    return writeGreyResult(grey, baseName);
}
