// The BMP layout shared by the reader and the writer.
//
//   offset  size  field
//        0     2  bfType        "BM"
//        2     4  bfSize        size of the whole file
//       10     4  bfOffBits     offset of the first stored pixel row
//       14     4  biSize        size of the info header (40, or more)
//       18     4  biWidth       columns, signed
//       22     4  biHeight      rows, signed; positive = rows stored bottom-up
//       26     2  biPlanes      1
//       28     2  biBitCount    bits per pixel
//       30     4  biCompression 0 = uncompressed
//       34     4  biSizeImage   stride * rows
//       54        colour table (4 bytes per entry: blue, green, red, 0)
//
// Every stored row takes stride = ((bitCount * width + 31) / 32) * 4 bytes.
// All multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <string>

namespace bmp {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kHeadersSize = kFileHeaderSize + kInfoHeaderSize;  // 54
constexpr int kGreyPaletteSize = 256 * 4;
constexpr int kGreyPixelOffset = kHeadersSize + kGreyPaletteSize;  // 1078
constexpr std::uint16_t kSignature = 0x4D42;                       // "BM" read little-endian

// Field offsets from the start of the file.
constexpr int kOffType = 0;
constexpr int kOffFileSize = 2;
constexpr int kOffPixelOffset = 10;
constexpr int kOffInfoSize = 14;
constexpr int kOffWidth = 18;
constexpr int kOffHeight = 22;
constexpr int kOffPlanes = 26;
constexpr int kOffBitCount = 28;
constexpr int kOffCompression = 30;
constexpr int kOffImageSize = 34;

// Row stride in bytes. Computed in 64 bits so that any 32-bit width is safe.
constexpr std::int64_t rowStride(std::int64_t bitCount, std::int64_t width) {
    return ((bitCount * width + 31) / 32) * 4;
}

inline std::uint16_t get16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(unsigned char* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>((v >> (8 * k)) & 0xFF);
}

// What the checked headers say about the pixel data.
struct Layout {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bitCount = 0;
    std::uint32_t pixelOffset = 0;
    std::int64_t stride = 0;  // bytes per stored row
};

// The checks of the 54 bytes of headers against a file of `fileSize` bytes,
// in the order both readers report them: "" with `*layout` filled, or the
// reason (the text between "Error: <name> " and "!"). A width or height
// that is not positive gives "" with `*shapeless` set, for each reader to
// word in its own way (the whole-image reader keeps its historical report).
inline std::string checkHeaders(const unsigned char* header, std::int64_t fileSize, Layout* layout,
                                bool* shapeless) {
    *shapeless = false;
    const std::uint32_t pixelOffset = get32(header + kOffPixelOffset);
    const std::uint32_t infoSize = get32(header + kOffInfoSize);
    const auto width = static_cast<std::int32_t>(get32(header + kOffWidth));
    const auto height = static_cast<std::int32_t>(get32(header + kOffHeight));
    const std::uint16_t planes = get16(header + kOffPlanes);
    const std::uint16_t bitCount = get16(header + kOffBitCount);
    const std::uint32_t compression = get32(header + kOffCompression);
    // A shorter info header (the old 12-byte form) lays its fields out
    // differently, so the width and height read above would mean nothing.
    if (infoSize < static_cast<std::uint32_t>(kInfoHeaderSize))
        return "has an unsupported info header of " + std::to_string(infoSize) + " bytes";
    layout->width = width;
    layout->height = height;
    if (width <= 0 || height <= 0) {
        *shapeless = true;
        return "";
    }
    if (planes != 1)
        return "has " + std::to_string(planes) + " colour planes (a BMP has exactly 1)";
    if (compression != 0)
        return "is compressed (compression type " + std::to_string(compression) +
               "), which is not supported";
    if (bitCount != 8 && bitCount != 24)
        return "has an unsupported bit count " + std::to_string(bitCount) +
               " (only 8 and 24 are read)";
    if (static_cast<std::int64_t>(width) * height > INT32_MAX)
        return "has too many pixels (" + std::to_string(width) + " x " + std::to_string(height) +
               ")";
    if (pixelOffset < static_cast<std::uint32_t>(kHeadersSize))
        return "has its pixel data offset " + std::to_string(pixelOffset) + " inside its headers";
    if (static_cast<std::int64_t>(pixelOffset) >= fileSize)
        return "has its pixel data offset " + std::to_string(pixelOffset) +
               " outside the file of " + std::to_string(fileSize) + " bytes";
    const std::int64_t stride = rowStride(bitCount, width);
    const std::int64_t pixelBytes = stride * height;
    if (pixelBytes > fileSize - pixelOffset)
        return "is truncated: its pixel data needs " + std::to_string(pixelBytes) +
               " bytes but only " + std::to_string(fileSize - pixelOffset) + " follow the offset " +
               std::to_string(pixelOffset);
    layout->bitCount = bitCount;
    layout->pixelOffset = pixelOffset;
    layout->stride = stride;
    return "";
}

}  // namespace bmp
