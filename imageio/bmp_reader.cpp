#include "imageio/bmp_reader.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "imageio/bmp_format.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

enum class ReadStatus { kOk, kEnded, kFailed };

ReadStatus readExact(std::FILE* file, unsigned char* buffer, std::size_t n) {
    if (std::fread(buffer, 1, n, file) == n) return ReadStatus::kOk;
    return std::ferror(file) ? ReadStatus::kFailed : ReadStatus::kEnded;
}

void reportPosition(std::FILE* file, const ReaderLineSink& lines) {
    if (lines) lines("Current position is: " + std::to_string(std::ftell(file)));
}

// Size of the file in bytes, or -1 when the stream cannot be measured.
std::int64_t streamSize(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    if (size < 0) return -1;
    std::rewind(file);
    return size;
}

std::string fail(const std::string& name, const std::string& reason) {
    return "Error: " + name + " " + reason + "!";
}

void clearChannels(Matrix<double> (&channels)[3]) {
    for (Matrix<double>& c : channels) c.resize(0, 0);
}

}  // namespace

int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error, const ImageSizeCheck& sizeCheck) {
    const ReaderLineSink toStdout = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
    };
    return readBmp(channels, file, displayName, error, sizeCheck, toStdout);
}

int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error, const ImageSizeCheck& sizeCheck, const ReaderLineSink& lines) {
    error->clear();
    if (file == nullptr) {
        *error = fail(displayName, "can not be opened");
        return 0;
    }
    FileHandle handle(file);
    const std::string headersUnreadable =
        fail(displayName, "can not be read (reading its headers failed)");
    const std::string truncated = fail(displayName, "is truncated");

    const std::int64_t fileSize = streamSize(file);
    if (fileSize < 0) {
        *error = fail(displayName, "can not be read (its size can not be determined)");
        return 0;
    }

    // The headers are read in the three steps that the position lines report.
    unsigned char header[bmp::kHeadersSize];
    ReadStatus status = readExact(file, header, 2);
    if (status != ReadStatus::kOk) {
        if (status == ReadStatus::kFailed)
            *error = headersUnreadable;
        else
            *error = fileSize == 0 ? fail(displayName, "is empty") : truncated;
        return 0;
    }
    reportPosition(file, lines);
    if (bmp::get16(header + bmp::kOffType) != bmp::kSignature) {
        if (lines) lines("File Type Error ");
        return 0;
    }
    status = readExact(file, header + 2, bmp::kFileHeaderSize - 2);
    if (status == ReadStatus::kOk) {
        reportPosition(file, lines);
        status = readExact(file, header + bmp::kFileHeaderSize, bmp::kInfoHeaderSize);
    }
    if (status != ReadStatus::kOk) {
        *error = status == ReadStatus::kFailed ? headersUnreadable : truncated;
        return 0;
    }
    reportPosition(file, lines);

    const std::uint32_t pixelOffset = bmp::get32(header + bmp::kOffPixelOffset);
    const std::uint32_t infoSize = bmp::get32(header + bmp::kOffInfoSize);
    const auto width = static_cast<std::int32_t>(bmp::get32(header + bmp::kOffWidth));
    const auto height = static_cast<std::int32_t>(bmp::get32(header + bmp::kOffHeight));
    const std::uint16_t planes = bmp::get16(header + bmp::kOffPlanes);
    const std::uint16_t bitCount = bmp::get16(header + bmp::kOffBitCount);
    const std::uint32_t compression = bmp::get32(header + bmp::kOffCompression);

    // A shorter info header (the old 12-byte form) lays its fields out
    // differently, so the width and height read above would mean nothing.
    if (infoSize < static_cast<std::uint32_t>(bmp::kInfoHeaderSize)) {
        *error = fail(displayName,
                      "has an unsupported info header of " + std::to_string(infoSize) + " bytes");
        return 0;
    }
    // The historical report of a shapeless image: the caller finds channel 0
    // empty and says so.
    if (width <= 0 || height <= 0) return 0;
    if (planes != 1) {
        *error = fail(displayName,
                      "has " + std::to_string(planes) + " colour planes (a BMP has exactly 1)");
        return 0;
    }
    if (compression != 0) {
        *error = fail(displayName, "is compressed (compression type " +
                                       std::to_string(compression) + "), which is not supported");
        return 0;
    }
    if (bitCount != 8 && bitCount != 24) {
        *error = fail(displayName, "has an unsupported bit count " + std::to_string(bitCount) +
                                       " (only 8 and 24 are read)");
        return 0;
    }
    if (static_cast<std::int64_t>(width) * height > INT32_MAX) {
        *error = fail(displayName, "has too many pixels (" + std::to_string(width) + " x " +
                                       std::to_string(height) + ")");
        return 0;
    }
    if (pixelOffset < static_cast<std::uint32_t>(bmp::kHeadersSize)) {
        *error = fail(displayName, "has its pixel data offset " + std::to_string(pixelOffset) +
                                       " inside its headers");
        return 0;
    }
    if (static_cast<std::int64_t>(pixelOffset) >= fileSize) {
        *error =
            fail(displayName, "has its pixel data offset " + std::to_string(pixelOffset) +
                                  " outside the file of " + std::to_string(fileSize) + " bytes");
        return 0;
    }
    const std::int64_t stride = bmp::rowStride(bitCount, width);
    const std::int64_t pixelBytes = stride * height;
    if (pixelBytes > fileSize - pixelOffset) {
        *error =
            fail(displayName, "is truncated: its pixel data needs " + std::to_string(pixelBytes) +
                                  " bytes but only " + std::to_string(fileSize - pixelOffset) +
                                  " follow the offset " + std::to_string(pixelOffset));
        return 0;
    }

    const int bytesPerPixel = bitCount / 8;
    if (sizeCheck && !sizeCheck(height, width, bytesPerPixel, error)) return 0;
    channels[0].resize(height, width);
    if (bytesPerPixel == 3) {
        channels[1].resize(height, width);
        channels[2].resize(height, width);
    }
    if (std::fseek(file, static_cast<long>(pixelOffset), SEEK_SET) != 0) {
        clearChannels(channels);
        *error = fail(displayName, "can not be read (seeking to its pixel data failed)");
        return 0;
    }

    // The first stored row is the bottom row of the image.
    std::vector<unsigned char> row(static_cast<std::size_t>(stride));
    for (int i = height - 1; i >= 0; --i) {
        status = readExact(file, row.data(), row.size());
        if (status != ReadStatus::kOk) {
            // The device failed, or the file shrank after it was measured.
            clearChannels(channels);
            *error =
                status == ReadStatus::kFailed
                    ? fail(displayName, "can not be read (reading its pixel rows failed)")
                    : fail(displayName, "ended inside its pixel rows: it shrank while it was read");
            return 0;
        }
        const unsigned char* p = row.data();
        if (bytesPerPixel == 1) {
            double* grey = channels[0].rowTable[i];
            for (int j = 0; j < width; ++j) grey[j] = p[j];
        } else {
            double* red = channels[0].rowTable[i];
            double* green = channels[1].rowTable[i];
            double* blue = channels[2].rowTable[i];
            for (int j = 0; j < width; ++j, p += 3) {
                blue[j] = p[0];
                green[j] = p[1];
                red[j] = p[2];
            }
        }
    }
    return bytesPerPixel;
}
