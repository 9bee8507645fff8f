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

}  // namespace bmp
