// What the fuzz targets do with one input, shared by the libFuzzer entry
// points (tests/fuzz/*_fuzzer.cpp) and the unit test that replays the seed
// corpus through the same code.
//
// Each function feeds the bytes to one reader of user input and then checks
// the reader's promises about its outcome. It returns an empty string when they
// hold and otherwise a description of the broken promise; memory errors and
// undefined behaviour are caught by the sanitizers the fuzz build links.
//
//   checkBmpInput:         readBmp on the bytes as a file named "fuzz.bmp"
//   checkTextMatrixInput:  readTextMatrix on the bytes as "<dir>/fuzz.bin"
//   checkGdalRasterInput:  readGdalRaster on the bytes as a file (bands 1, 2)
//   checkCommandLineInput: parseCommandLine on the bytes split at each NUL
//   checkStagesInput:      the three stages and the grey-level conversion on a
//                          small image of arbitrary values (a text matrix holds
//                          any finite one, a GDAL raster NaNs and infinities
//                          too) with parameters the command line accepts, on
//                          the reference stages and the parallel engine, which
//                          must agree bit for bit, with and without the
//                          scatterer class and the aggregation
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "base/console_line.h"
#include "despeckle/despeckle.h"
#include "imageio/bmp_reader.h"
#include "imageio/bmp_writer.h"
#include "imageio/gdal_raster.h"
#include "imageio/result_export.h"
#include "imageio/text_reader.h"
#include "matrix/matrix.h"

namespace fuzz_harness {

inline bool isOneLine(const std::string& line) {
    return !line.empty() && line.find('\n') == std::string::npos;
}

inline bool isEmpty(const Matrix<double>& m) {
    return m.rows == 0 && m.cols == 0 && m.data == nullptr;
}

inline bool isFilled(const Matrix<double>& m) {
    return m.rows > 0 && m.cols > 0 && m.data != nullptr && m.rowTable != nullptr;
}

// Channel 0 of an accepted file, written by the system's writer and read
// back, must come back unchanged.
inline std::string checkWriterRoundTrip(const Matrix<double>& channel) {
    Matrix<int> grey(channel.rows, channel.cols);
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(channel.rows) * channel.cols; ++k)
        grey.data[k] = static_cast<int>(channel.data[k]);
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (out == nullptr) return "";
    const bool written = writeBmp(grey, out);  // closes the stream
    const std::vector<std::uint8_t> bytes(buffer, buffer + length);
    std::free(buffer);
    if (!written) return "the writer failed on an image the reader accepted";
    std::vector<std::uint8_t> copy(bytes);
    std::FILE* in = fmemopen(copy.data(), copy.size(), "rb");
    if (in == nullptr) return "";
    Matrix<double> back[3];
    std::string error;
    if (readBmp(back, in, "written.bmp", &error) != 1) return "written file rejected: " + error;
    if (back[0].rows != channel.rows || back[0].cols != channel.cols)
        return "written file has another shape";
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(channel.rows) * channel.cols; ++k)
        if (back[0].data[k] != channel.data[k]) return "written file has other pixels";
    return "";
}

inline std::string checkBmpInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen in binary mode measures the stream by `size`, NUL bytes
    // included, and seeks and tells like a file.
    std::vector<std::uint8_t> copy(data, data + size);
    std::FILE* file = fmemopen(copy.empty() ? nullptr : copy.data(), size, "rb");
    if (file == nullptr) return "";  // size 0 on an old C library; nothing to read
    Matrix<double> channels[3];
    std::string error;
    const int result = readBmp(channels, file, "fuzz.bmp", &error);
    if (result == 0) {
        for (const Matrix<double>& c : channels)
            if (!isEmpty(c)) return "a rejected file left a channel filled";
        if (!error.empty() && (!isOneLine(error) || error.rfind("Error: fuzz.bmp ", 0) != 0))
            return "error is not one line naming the file: " + error;
        return "";
    }
    if (result != 1 && result != 3) return "result " + std::to_string(result);
    if (!error.empty()) return "an accepted file set an error: " + error;
    if (!isFilled(channels[0])) return "an accepted file left channel 0 empty";
    for (int c = 1; c < 3; ++c) {
        const bool filled = result == 3;
        if (filled ? !isFilled(channels[c]) : !isEmpty(channels[c]))
            return "channel " + std::to_string(c) + " does not match the pixel size";
        if (filled &&
            (channels[c].rows != channels[0].rows || channels[c].cols != channels[0].cols))
            return "channel shapes differ";
    }
    for (int c = 0; c < result; ++c) {
        const Matrix<double>& m = channels[c];
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(m.rows) * m.cols; ++k) {
            const double v = m.data[k];
            if (!(v >= 0.0 && v <= 255.0 && v == std::floor(v)))
                return "a pixel is not a byte value";
        }
    }
    return checkWriterRoundTrip(channels[0]);
}

// The text and GDAL readers open their files themselves, so the bytes go
// through real files in a private directory made once per process: in memory
// (/dev/shm) where there is one, which makes the fuzzers several times faster.
// The directory goes when the process exits.
inline std::string& scratchDirectory() {
    static std::string dir;
    return dir;
}

// "<scratch directory>/<name>".
inline std::string scratchPath(const std::string& name) {
    static const bool made = [] {
        for (const std::filesystem::path& parent :
             {std::filesystem::path("/dev/shm"), std::filesystem::temp_directory_path()}) {
            std::string pattern = (parent / "despeckle-fuzz-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) continue;
            scratchDirectory() = pattern;
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(scratchDirectory(), ignored);
            });
            return true;
        }
        std::abort();
    }();
    (void)made;
    return scratchDirectory() + "/" + name;
}

// Writes the bytes to `path`; false when that fails.
inline bool writeScratchFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written;
}

inline std::string checkTextMatrixInput(const std::uint8_t* data, std::size_t size) {
    const std::string base = scratchPath("fuzz");
    const std::string name = base + ".bin";
    if (!writeScratchFile(name, data, size)) return "cannot write " + name;

    Matrix<double> channel;
    std::string error;
    const bool ok = readTextMatrix(base, channel, &error);
    if (!ok) {
        if (!isEmpty(channel)) return "a rejected file left the channel filled";
        if (!isOneLine(error) || error.rfind("Error: " + name + " ", 0) != 0)
            return "error is not one line naming the file: " + error;
        return "";
    }
    if (!error.empty()) return "an accepted file set an error: " + error;
    if (isEmpty(channel)) return "";  // unusable counts: the caller reports it
    if (!isFilled(channel)) return "channel half filled";
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(channel.rows) * channel.cols; ++k) {
        const double v = channel.data[k];
        if (!std::isfinite(v) || static_cast<double>(static_cast<float>(v)) != v)
            return "a value is not a finite single-precision number";
    }
    return "";
}

// GDAL opens the bytes as whatever raster format they look like. The size
// and block checks stand in for the tool's, which refuse what the machine
// cannot hold; here anything above a million pixels, or a block that takes
// more than 64 MiB to decode, is refused so that a few bytes of raster
// description cannot make the fuzzer allocate gigabytes.
inline std::string checkGdalRasterInput(const std::uint8_t* data, std::size_t size) {
    if (!gdalSupported()) return "";
    const std::string path = scratchPath("raster");
    if (!writeScratchFile(path, data, size)) return "cannot write " + path;
    for (const int band : {1, 2}) {
        Matrix<double> channel;
        std::vector<unsigned char> noData;
        RasterGeoreference geo;
        std::string error;
        GdalReadAccess access;
        access.blockCheck = [](int, int, double blockBytes, std::string* refusal) {
            if (blockBytes <= 64.0 * (1 << 20)) return true;
            *refusal = "Error: too large for the fuzzer!";
            return false;
        };
        const bool ok = readGdalRaster(
            path, band, channel, &noData, &geo, nullptr, &error,
            [](int rows, int cols, int, std::string* refusal) {
                if (static_cast<std::int64_t>(rows) * cols <= 1 << 20) return true;
                *refusal = "Error: too large for the fuzzer!";
                return false;
            },
            access);
        if (!ok) {
            if (!isEmpty(channel) || !noData.empty()) return "a rejected raster left data";
            if (error == "Error: too large for the fuzzer!") return "";
            // GDAL's reasons may hold anything; the driver prints them on one line.
            if (!isOneLine(consoleLine(error)) || error.rfind("Error: " + path + " ", 0) != 0)
                return "error is not one line naming the file: " + error;
            return "";
        }
        if (!error.empty()) return "an accepted raster set an error: " + error;
        if (!isFilled(channel)) return "an accepted raster left the channel empty";
        const std::size_t pixels = static_cast<std::size_t>(channel.rows) * channel.cols;
        if (!noData.empty() && noData.size() != pixels) return "nodata mask of another size";
        for (std::size_t k = 0; k < noData.size(); ++k)
            if (noData[k] != 0 && channel.data[k] != 0.0) return "a nodata pixel is not 0";
    }
    return "";
}

// What the stages rely on once the command line has been accepted.
inline std::string checkRunParameters(const RunParameters& p) {
    for (const float v : {p.enl, p.threshold, p.h, p.kernelRadius})
        if (!std::isfinite(v)) return "a number is not finite";
    if (!(std::fabs(p.enl) < 1073741824.0f)) return "ENL out of range";
    const float hSquared = p.h * p.h;
    if (hSquared == 0.0f || !std::isfinite(hSquared)) return "h*h is 0 or infinite";
    const int half = p.directionalHalf();
    if (half < 1 || half > kMaxHalf) return "KerR half size out of range";
    for (const int side : {p.windowSize, p.patchSize})
        if (side < 1 || side > kMaxSide || side % 2 == 0) return "a side is out of range";
    if (p.largestMargin() > kMaxHalf) return "margin out of range";
    return "";
}

inline std::string checkCommandLineInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (size == 0) args.clear();
    const CommandLine line = parseCommandLine(args);
    switch (line.action) {
        case CommandLine::Action::kFail:
            // Messages echo the arguments; the driver prints them through
            // consoleLine, which keeps them on one line.
            if (!isOneLine(consoleLine(line.error)) ||
                (line.error.rfind("Error: ", 0) != 0 && line.error != kUsageLine))
                return "error is not one line: " + line.error;
            return "";
        case CommandLine::Action::kShowHelp:
        case CommandLine::Action::kShowVersion:
            return "";
        case CommandLine::Action::kRun: {
            const std::string broken = checkRunParameters(line.parameters);
            if (!broken.empty()) return broken;
            // The size check must hold for any image size, the largest included.
            for (const int n : {1, 2, 46339, INT32_MAX}) {
                (void)line.parameters.paddedImageFits(n, n);
                (void)line.parameters.paddedImageFits(1, n);
            }
            return "";
        }
    }
    return "unknown action";
}

// Bytes 0 to 7 choose the shape and the parameters, the rest are the pixel
// values as raw single-precision numbers (missing ones are 1). The sizes stay
// small so that one input takes well under a millisecond.
inline std::string checkStagesInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return "";
    const int rows = 1 + data[0] % 6;
    const int cols = 1 + data[1] % 6;
    // The parameters as the user would write them, through the command line's
    // own checks, so that only accepted combinations reach the stages.
    const std::vector<std::string> args = {
        "fuzz",
        std::to_string(static_cast<std::int8_t>(data[2]) / 8.0),   // ENL
        std::to_string(static_cast<std::int8_t>(data[3]) / 64.0),  // T
        std::to_string(static_cast<std::int8_t>(data[4]) / 16.0),  // h
        std::to_string((1 + data[5] % 12) / 12.0),                 // KerR: half 1 to 6
        std::to_string(1 + 2 * (data[6] % 5)),                     // Windowsize 1 to 9
        std::to_string(1 + 2 * (data[7] % 4)),                     // Patchsize 1 to 7
        "0"};
    const CommandLine line = parseCommandLine(args);
    if (line.action != CommandLine::Action::kRun) return "";
    const RunParameters& p = line.parameters;

    Matrix<double> image(rows, cols);
    // Any value GDAL input can bring: infinities and NaNs too.
    for (int k = 0; k < rows * cols; ++k) {
        float value = 1.0f;
        const std::size_t at = 8 + 4 * static_cast<std::size_t>(k);
        if (at + 4 <= size) std::memcpy(&value, data + at, 4);
        image.data[k] = static_cast<double>(value);
    }
    // The tool's default path, the parallel engine (on one thread, which keeps
    // the fuzzer fast; bands of one row), must give the reference stages'
    // result bit for bit.
    FilterParameters parameters = p.filterParameters();
    // The strong-scatterer class and the aggregation, as the named form
    // takes them, by the high bits of the KerR and window bytes.
    if ((data[5] & 0x80) != 0) {
        parameters.scattererLooks = static_cast<float>(1 + (data[5] >> 4) % 8);
        parameters.scattererFalseAlarm = (data[6] & 0x80) != 0 ? 1e-2f : 1e-8f;
    }
    if ((data[7] & 0x80) != 0) parameters.aggregate = 1;
    despeckle::RunOptions banded;
    banded.threads = 1;
    banded.bandRows = 1;
    despeckle::RunOptions whole;
    whole.mode = despeckle::Mode::kReference;
    Matrix<double> parallel;
    Matrix<double> reference;
    try {
        parallel =
            despeckle::filter(despeckle::ImageView::of(image.data, rows, cols), parameters, banded);
        reference = despeckle::filter(std::move(image), parameters, whole);
    } catch (const despeckle::Error& e) {
        return std::string("the library refused a command line's parameters: ") + e.what();
    }
    if (reference.rows != rows || reference.cols != cols) return "result has another shape";
    if (parallel.rows != rows || parallel.cols != cols)
        return "the parallel result has another shape";
    // NaNs count as equal whatever their sign: which operand's NaN a product
    // of two carries depends on the compiler's order of the operands.
    for (int k = 0; k < rows * cols; ++k) {
        const double a = reference.data[k];
        const double b = parallel.data[k];
        if (std::memcmp(&a, &b, sizeof a) != 0 && !(std::isnan(a) && std::isnan(b)))
            return "the parallel engine's result differs from the reference stages'";
    }
    Matrix<int> grey;
    toByteImage(reference, grey, 1);
    for (int k = 0; k < rows * cols; ++k)
        if (grey.data[k] < 0 || grey.data[k] > 255) return "a grey level is out of 0..255";
    return "";
}

}  // namespace fuzz_harness
