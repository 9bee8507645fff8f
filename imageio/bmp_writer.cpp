#include "imageio/bmp_writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imageio/bmp_format.h"

namespace {

bool writeAll(std::FILE* file, const unsigned char* bytes, std::size_t n) {
    return std::fwrite(bytes, 1, n, file) == n;
}

void printPosition(std::FILE* file, const ReaderLineSink& lines) {
    if (lines)
        lines("Current position is " + std::to_string(static_cast<int>(std::ftell(file))) + ".");
}

}  // namespace

bool writeBmp(const Matrix<int>& image, std::FILE* file) {
    return writeBmp(image, file,
                    [](const std::string& line) { std::printf("%s\n", line.c_str()); });
}

bool writeBmp(const Matrix<int>& image, std::FILE* file, const ReaderLineSink& lines) {
    if (image.data == nullptr) {
        if (lines) lines("Error: this Image is wrong!");
        if (file != nullptr) std::fclose(file);
        return false;
    }
    if (file == nullptr) return false;
    // rows * cols < 2^31 and the stride adds at most 3 bytes per row, so the
    // sizes below fit the 32-bit header fields.
    const int rows = image.rows;
    const int cols = image.cols;
    const std::int64_t stride = bmp::rowStride(8, cols);
    const auto imageBytes = static_cast<std::uint32_t>(stride * rows);

    unsigned char header[bmp::kHeadersSize] = {};
    bmp::put16(header + bmp::kOffType, bmp::kSignature);
    bmp::put32(header + bmp::kOffFileSize, imageBytes + bmp::kGreyPixelOffset);
    bmp::put32(header + bmp::kOffPixelOffset, bmp::kGreyPixelOffset);
    bmp::put32(header + bmp::kOffInfoSize, bmp::kInfoHeaderSize);
    bmp::put32(header + bmp::kOffWidth, static_cast<std::uint32_t>(cols));
    bmp::put32(header + bmp::kOffHeight, static_cast<std::uint32_t>(rows));
    bmp::put16(header + bmp::kOffPlanes, 1);
    bmp::put16(header + bmp::kOffBitCount, 8);
    bmp::put32(header + bmp::kOffImageSize, imageBytes);
    // Compression, resolution and colour counts stay 0.

    unsigned char palette[bmp::kGreyPaletteSize];
    for (int k = 0; k < 256; ++k) {
        const auto level = static_cast<unsigned char>(k);
        palette[4 * k] = palette[4 * k + 1] = palette[4 * k + 2] = level;
        palette[4 * k + 3] = 0;
    }

    bool ok = writeAll(file, header, bmp::kFileHeaderSize);
    if (ok) {
        printPosition(file, lines);
        ok = writeAll(file, header + bmp::kFileHeaderSize, bmp::kInfoHeaderSize);
    }
    if (ok) {
        printPosition(file, lines);
        ok = writeAll(file, palette, sizeof palette);
    }
    // Rows go bottom-up; the pad bytes at the end of the row buffer stay 0.
    std::vector<unsigned char> row(static_cast<std::size_t>(stride), 0);
    for (int i = rows - 1; ok && i >= 0; --i) {
        const int* values = image.rowTable[i];
        for (int j = 0; j < cols; ++j) row[j] = static_cast<unsigned char>(values[j] & 0xFF);
        ok = writeAll(file, row.data(), row.size());
    }
    // The close flushes the buffered tail, so its failure is a write failure too.
    const bool closed = std::fclose(file) == 0;
    return ok && closed;
}
