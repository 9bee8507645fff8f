/*
 * Streams an 8-bit grey BMP to an output file: the header is assembled in memory and written in
 * one call, then each row goes out followed by its padding. The caller checks the size first,
 * writes the header next and then the rows, since nothing here seeks or tracks which row is due.
 */
#include "tools/scene/bmp_rows.h"

#include <cstdint>
#include <vector>

namespace despeckle_tools {

namespace {

constexpr std::int64_t kPixelOffset = 14 + 40 + 256 * 4;

// Widening before the addition keeps cols + 3 from overflowing an int. For cols = 5 this is 8 / 4
// * 4 = 8, and for cols = 8 it is 11 / 4 * 4 = 8.
std::int64_t strideOf(int cols) { return (static_cast<std::int64_t>(cols) + 3) / 4 * 4; }

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

}  // namespace

bool bmpSizeFits(int rows, int cols) {
    if (rows <= 0 || cols <= 0) return false;
    return strideOf(cols) * rows + kPixelOffset <= INT32_MAX;
}

void writeBmpHeader(OutputFile& out, int rows, int cols) {
    const auto imageBytes = static_cast<std::uint32_t>(strideOf(cols) * rows);
    std::vector<std::uint8_t> h;
    h.reserve(kPixelOffset);
    h.push_back('B');
    h.push_back('M');
    put32(h, imageBytes + kPixelOffset);
    put16(h, 0);
    put16(h, 0);
    put32(h, kPixelOffset);
    put32(h, 40);
    put32(h, static_cast<std::uint32_t>(cols));
    put32(h, static_cast<std::uint32_t>(rows));
    put16(h, 1);
    put16(h, 8);
    put32(h, 0);
    put32(h, imageBytes);
    for (int i = 0; i < 4; ++i) put32(h, 0);
    for (int k = 0; k < 256; ++k) {
        const auto g = static_cast<std::uint8_t>(k);
        h.insert(h.end(), {g, g, g, 0});
    }
    out.write(h.data(), h.size());
}

void writeBmpRow(OutputFile& out, const std::uint8_t* row, int cols) {
    static constexpr std::uint8_t kPad[3] = {0, 0, 0};
    out.write(row, static_cast<std::size_t>(cols));
    // cols = 5 writes 3 pad bytes, while cols = 8 makes a write of length 0.
    out.write(kPad, static_cast<std::size_t>(strideOf(cols) - cols));
}

}  // namespace despeckle_tools
