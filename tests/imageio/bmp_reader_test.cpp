/*
 * Builds small BMP files in memory byte by byte and checks what readBmp makes of them: its result,
 * the three channel matrices, the error text, the progress lines and the closing of the stream.
 * Most cases sit in tables, and each row is written to a temporary file, opened and handed over,
 * with standard output captured around the call. A result of 0 goes with three empty channels,
 * while 1 and 3 count the channels filled. Later tests pass a size check and a line sink as
 * callbacks, and the last replaces the file with a stream that fails at a chosen point.
 */
#include "imageio/bmp_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/temp_files.h"

namespace {

using imageio_test::Bytes;
using imageio_test::TempDir;

// BMP fields are little-endian, so the low byte goes first. The bounds-checked at() makes an
// offset outside the buffer throw instead of writing past its end.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v & 0xFF);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

// Writes four bytes, low byte first: the offset 1078 is 0x436 and is stored as 36 04 00 00.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k)
        b.at(at + k) = static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF);
}

// A BMP file around the given stored pixel bytes (bottom row first, pad bytes
// included as the test writes them). bfOffBits points just past the palette.
// Bytes of an info header beyond its first 40 are filled with 0xAB so that a
// reader that looked there instead of at bfOffBits would see them.
Bytes makeBmp(std::int32_t width, std::int32_t height, std::uint16_t bitCount,
              const Bytes& storedPixels, const Bytes& palette = {}, std::uint32_t infoSize = 40) {
    // The zero fill matters for fields not set below. The compression field at offset 30 stays 0,
    // which means uncompressed. An infoSize below 40 would make the later put calls throw, because
    // their offsets would lie past the buffer.
    Bytes b(14 + infoSize, 0);
    // With the default infoSize of 40 the buffer ends at 54 and this loop does nothing. With 124
    // it fills offsets 54 to 137.
    for (std::size_t k = 54; k < b.size(); ++k) b[k] = 0xAB;
    b[0] = 'B';
    b[1] = 'M';
    // Must be computed while b holds just the headers, before the inserts below. An 8-bit file
    // with 256 palette entries gets 14 + 40 + 1024 = 1078, and a 24-bit file without a palette
    // gets 54.
    const auto offset = static_cast<std::uint32_t>(b.size() + palette.size());
    put32(b, 2, static_cast<std::uint32_t>(offset + storedPixels.size()));
    put32(b, 10, offset);
    put32(b, 14, infoSize);
    // The cast keeps the bit pattern of a negative size, so -2 is stored as FE FF FF FF and reads
    // back as -2 in a signed field.
    put32(b, 18, static_cast<std::uint32_t>(width));
    put32(b, 22, static_cast<std::uint32_t>(height));
    put16(b, 26, 1);
    put16(b, 28, bitCount);
    // Holds the size of the pixels as given, pad bytes included. Nothing here checks it against
    // width, height and bit count, so the caller has to supply rows padded to a multiple of four
    // bytes.
    put32(b, 34, static_cast<std::uint32_t>(storedPixels.size()));
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), storedPixels.begin(), storedPixels.end());
    return b;
}

// 256 entries of four bytes, 1024 in all. Entry k has the same value in each colour, so looking a
// pixel up in the palette gives the same number as its index.
Bytes greyPalette() {
    Bytes p;
    for (int k = 0; k < 256; ++k)
        p.insert(p.end(), {std::uint8_t(k), std::uint8_t(k), std::uint8_t(k), 0});
    return p;
}

// Differs from the pixel values used in the tables, so a pad byte taken for a pixel shows up as
// 238 in a failed comparison.
constexpr std::uint8_t kPad = 0xEE;  // pad bytes that must never reach a channel

// The offsets after the signature, the file header and the info header. Seeing all three lines
// means that the headers were read to offset 54, so a rejection that comes with them was decided
// after that point.
const char* const kThreePositions =
    "Current position is: 2\nCurrent position is: 14\nCurrent position is: 54\n";

// The defaults describe a read that did not happen: -1 is a result that no test expects, so an
// outcome returned early fails the caller's checks too.
struct ReadOutcome {
    int result = -1;
    std::string error;
    std::string out;
    bool streamClosed = false;
};

// Writes `bytes` to a file, hands the open stream to readBmp as "scene.bmp" and
// records the result, the error line, the standard output and whether the
// stream was closed.
ReadOutcome readBytes(const Bytes& bytes, Matrix<double> (&channels)[3]) {
    // Declared first and therefore destroyed last, which keeps the directory in place for the
    // whole read.
    TempDir dir;
    const std::string path = dir.file("in.bmp");
    imageio_test::writeFile(path, bytes);
    ReadOutcome o;
    // Counted before fopen, so that equality afterwards means the descriptor opened below is gone
    // again.
    const int descriptorsBefore = imageio_test::openDescriptorCount();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return o;
    }
    // Starts after the file is open and must be paired with GetCapturedStdout, since GoogleTest
    // allows one capture of standard output at a time.
    testing::internal::CaptureStdout();
    o.result = readBmp(channels, f, "scene.bmp", &o.error);
    o.out = testing::internal::GetCapturedStdout();
    // Counted after the capture has ended, because the capture holds descriptors of its own while
    // it runs. The stream is not closed here: readBmp takes it over and has to close it on success
    // and on failure.
    o.streamClosed = imageio_test::openDescriptorCount() == descriptorsBefore;
    return o;
}

// Compares exactly, which is sound because the expected values are small whole numbers that a
// double holds without rounding. The list of rows must not be empty, since rows[0] supplies the
// expected width.
void expectChannel(const Matrix<double>& m, const std::vector<std::vector<double>>& rows) {
    // A wrong shape leaves this helper at once, so the loops below do not index outside the
    // expected rows. The calling test still goes on.
    ASSERT_EQ(m.rows, static_cast<int>(rows.size()));
    ASSERT_EQ(m.cols, static_cast<int>(rows[0].size()));
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            EXPECT_EQ(m.elementAt(i, j), rows[i][j]) << "at (" << i << ", " << j << ")";
}

// Checks the null data pointer as well as the sizes, so a channel that was allocated and then
// merely given a size of zero would fail.
void expectEmpty(const Matrix<double> (&channels)[3]) {
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_EQ(channels[c].rows, 0);
        EXPECT_EQ(channels[c].cols, 0);
        EXPECT_EQ(channels[c].data, nullptr);
    }
}

using Rows = std::vector<std::vector<double>>;

// Rows are written top row first, as the matrix holds them, while the file bytes are bottom row
// first.
struct LayoutCase {
    const char* name;
    Bytes file;
    int expectedResult;
    Rows red;    // channel 0: grey level or red
    Rows green;  // channel 1, empty for 8-bit files
    Rows blue;   // channel 2, empty for 8-bit files
};

// Covers row order, padding and byte order together. For width 3 at 8 bits the stored bytes 7 8 9
// pad 1 2 3 pad must become the rows 1 2 3 and 7 8 9: the last stored row is matrix row 0.
TEST(ReadBmp, MapsStoredRowsAndPixelBytesOntoChannels) {
    // Entry k is blue 255 - k, green k / 2, red 17. Index 100 would give 155, 50 and 17 through
    // the palette, so an expected value of 100 shows that the index itself is used.
    Bytes colourful;  // a palette that is nothing like grey
    for (int k = 0; k < 256; ++k)
        colourful.insert(colourful.end(), {std::uint8_t(255 - k), std::uint8_t(k / 2), 17, 0});
    // Rows are padded to a multiple of four bytes. At 24 bits, width 1 takes 3 + 1 bytes, width 2
    // takes 6 + 2 and width 4 takes 12 + 0. Pixels are stored blue, green, red, so 11 21 31 ends
    // up as 31 in channel 0, 21 in channel 1 and 11 in channel 2.
    const LayoutCase cases[] = {
        {"8-bit, width 3: one pad byte per row",
         makeBmp(3, 2, 8, {7, 8, 9, kPad, 1, 2, 3, kPad}, greyPalette()),
         1,
         {{1, 2, 3}, {7, 8, 9}},
         {},
         {}},
        {"8-bit, width 4: no pad",
         makeBmp(4, 2, 8, {5, 6, 7, 8, 1, 2, 3, 4}, greyPalette()),
         1,
         {{1, 2, 3, 4}, {5, 6, 7, 8}},
         {},
         {}},
        {"8-bit, three rows, palette index 255",
         makeBmp(1, 3, 8, {0, kPad, kPad, kPad, 128, kPad, kPad, kPad, 255, kPad, kPad, kPad},
                 greyPalette()),
         1,
         {{255}, {128}, {0}},
         {},
         {}},
        {"8-bit, non-grey palette: the indices are the intensities",
         makeBmp(4, 1, 8, {0, 100, 200, 255}, colourful),
         1,
         {{0, 100, 200, 255}},
         {},
         {}},
        {"8-bit, info header of 124 bytes: pixels found through bfOffBits",
         makeBmp(4, 2, 8, {5, 6, 7, 8, 1, 2, 3, 4}, greyPalette(), 124),
         1,
         {{1, 2, 3, 4}, {5, 6, 7, 8}},
         {},
         {}},
        {"24-bit, width 1: blue, green, red and one pad byte",
         makeBmp(1, 2, 24, {10, 20, 30, kPad, 11, 21, 31, kPad}),
         3,
         {{31}, {30}},
         {{21}, {20}},
         {{11}, {10}}},
        {"24-bit, width 4: stride 12, no pad",
         makeBmp(4, 2, 24, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}),
         3,
         {{15, 18, 21, 24}, {3, 6, 9, 12}},
         {{14, 17, 20, 23}, {2, 5, 8, 11}},
         {{13, 16, 19, 22}, {1, 4, 7, 10}}},
        {"24-bit, width 2: stride 8, two pad bytes",
         makeBmp(2, 1, 24, {10, 20, 30, 10, 20, 30, kPad, kPad}),
         3,
         {{30, 30}},
         {{20, 20}},
         {{10, 10}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh matrices for each case, so that a channel left unset cannot pass with values from
        // the case before.
        Matrix<double> channels[3];
        const ReadOutcome o = readBytes(c.file, channels);
        EXPECT_EQ(o.result, c.expectedResult);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.out, kThreePositions);
        EXPECT_TRUE(o.streamClosed);
        expectChannel(channels[0], c.red);
        // An empty green table marks an 8-bit case: channels 1 and 2 must then stay unallocated.
        // expectChannel could not check this, as it reads rows[0].
        if (c.green.empty()) {
            EXPECT_EQ(channels[1].data, nullptr);
            EXPECT_EQ(channels[2].data, nullptr);
        } else {
            expectChannel(channels[1], c.green);
            expectChannel(channels[2], c.blue);
        }
    }
}

// A wrong signature is reported through the printed line alone: the error text stays empty, unlike
// in the malformed files further down.
TEST(ReadBmp, WrongSignaturePrintsTwoLinesAndReadsNothing) {
    Bytes pk = makeBmp(4, 1, 8, {1, 2, 3, 4}, greyPalette());
    pk[0] = 'P';
    pk[1] = 'K';
    // The two-byte file shows that the signature is judged before more of the header is asked for,
    // since otherwise it would count as truncated. The third entry shows that the comparison is
    // case-sensitive.
    const Bytes cases[] = {pk, {'M', 'B'}, {'B', 'm', 0, 0}};
    for (const Bytes& file : cases) {
        // Takes the first two bytes as the label, so each file in this table needs at least two.
        SCOPED_TRACE(std::string(file.begin(), file.begin() + 2));
        Matrix<double> channels[3];
        const ReadOutcome o = readBytes(file, channels);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.out, "Current position is: 2\nFile Type Error \n");
        EXPECT_TRUE(o.streamClosed);
        expectEmpty(channels);
    }
}

// Sizes of zero or less count as an empty image and not as an error: the result is 0 and the error
// text is empty. That includes a negative height, which in the BMP format marks rows stored from
// the top down.
TEST(ReadBmp, NonPositiveSizeGivesEmptyChannelsWithoutMessage) {
    const struct { std::int32_t width, height; } cases[] = {{4, -2}, {4, 0}, {0, 2}, {-4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Matrix<double> channels[3];
        const ReadOutcome o = readBytes(
            makeBmp(c.width, c.height, 8, {1, 2, 3, 4, 5, 6, 7, 8}, greyPalette()), channels);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, "");
        // All three lines are expected because width and height lie in the info header, which has
        // to be read before the size can be judged.
        EXPECT_EQ(o.out, kThreePositions);
        EXPECT_TRUE(o.streamClosed);
        expectEmpty(channels);
    }
}

TEST(ReadBmp, RejectsMalformedFilesWithOneReasonEach) {
    // A valid 3 x 2 8-bit file of 1086 bytes, pixels at 1078; each case breaks one thing.
    const Bytes valid = makeBmp(3, 2, 8, {7, 8, 9, kPad, 1, 2, 3, kPad}, greyPalette());
    // Each helper patches a copy, so valid stays intact for the other rows of the table.
    auto with32 = [&](std::size_t at, std::uint32_t v) {
        Bytes b = valid;
        put32(b, at, v);
        return b;
    };
    auto with16 = [&](std::size_t at, std::uint16_t v) {
        Bytes b = valid;
        put16(b, at, v);
        return b;
    };
    // Cuts the file after n bytes, which must not exceed the size of valid.
    auto prefix = [&](std::size_t n) { return Bytes(valid.begin(), valid.begin() + n); };
    // Changes the header fields alone. The file keeps its 8 pixel bytes and its offset 1078, which
    // is why the messages for large images still name those numbers.
    auto withSize = [&](std::int32_t w, std::int32_t h, std::uint16_t bits) {
        Bytes b = valid;
        put32(b, 18, static_cast<std::uint32_t>(w));
        put32(b, 22, static_cast<std::uint32_t>(h));
        put16(b, 28, bits);
        return b;
    };
    // The expected output shows how far the reader got, and the error shows which check came
    // first. At 32 bits a 3 x 2 image would also need 24 bytes where 8 exist, yet the bit count is
    // reported, so that check precedes the one on data size. Likewise 70000 x 70000 is 4900000000
    // pixels and is refused by count, whereas 1000000000 x 2 passes the count and fails on 2 x
    // 3000000000 bytes, a total that 32 bits cannot hold.
    const struct {
        const char* name;
        Bytes file;
        const char* out;
        const char* error;
    } cases[] = {
        {"empty file", {}, "", "Error: scene.bmp is empty!"},
        {"one byte", prefix(1), "", "Error: scene.bmp is truncated!"},
        {"ends inside the file header", prefix(10), "Current position is: 2\n",
         "Error: scene.bmp is truncated!"},
        {"ends inside the info header", prefix(30),
         "Current position is: 2\nCurrent position is: 14\n", "Error: scene.bmp is truncated!"},
        {"ends inside the palette", prefix(600), kThreePositions,
         "Error: scene.bmp has its pixel data offset 1078 outside the file of 600 bytes!"},
        {"pixel data one byte short", prefix(valid.size() - 1), kThreePositions,
         "Error: scene.bmp is truncated: its pixel data needs 8 bytes but only 7 follow the "
         "offset 1078!"},
        {"bfOffBits beyond the end", with32(10, 5000), kThreePositions,
         "Error: scene.bmp has its pixel data offset 5000 outside the file of 1086 bytes!"},
        {"bfOffBits at the end", with32(10, 1086), kThreePositions,
         "Error: scene.bmp has its pixel data offset 1086 outside the file of 1086 bytes!"},
        {"bfOffBits of 2^32 - 1", with32(10, 0xFFFFFFFFu), kThreePositions,
         "Error: scene.bmp has its pixel data offset 4294967295 outside the file of 1086 "
         "bytes!"},
        {"bfOffBits inside the headers", with32(10, 20), kThreePositions,
         "Error: scene.bmp has its pixel data offset 20 inside its headers!"},
        {"pixel data past the end from a late bfOffBits", with32(10, 1080), kThreePositions,
         "Error: scene.bmp is truncated: its pixel data needs 8 bytes but only 6 follow the "
         "offset 1080!"},
        {"width x height overflows", withSize(70000, 70000, 8), kThreePositions,
         "Error: scene.bmp has too many pixels (70000 x 70000)!"},
        {"largest width and height", withSize(INT32_MAX, INT32_MAX, 24), kThreePositions,
         "Error: scene.bmp has too many pixels (2147483647 x 2147483647)!"},
        {"more pixels than the file holds", withSize(10000, 10000, 8), kThreePositions,
         "Error: scene.bmp is truncated: its pixel data needs 100000000 bytes but only 8 "
         "follow the offset 1078!"},
        {"24-bit row stride beyond 32 bits", withSize(1000000000, 2, 24), kThreePositions,
         "Error: scene.bmp is truncated: its pixel data needs 6000000000 bytes but only 8 "
         "follow the offset 1078!"},
        {"run-length compression", with32(30, 1), kThreePositions,
         "Error: scene.bmp is compressed (compression type 1), which is not supported!"},
        {"bit fields", with32(30, 3), kThreePositions,
         "Error: scene.bmp is compressed (compression type 3), which is not supported!"},
        {"1 bit per pixel", with16(28, 1), kThreePositions,
         "Error: scene.bmp has an unsupported bit count 1 (only 8 and 24 are read)!"},
        {"4 bits per pixel", with16(28, 4), kThreePositions,
         "Error: scene.bmp has an unsupported bit count 4 (only 8 and 24 are read)!"},
        {"16 bits per pixel", with16(28, 16), kThreePositions,
         "Error: scene.bmp has an unsupported bit count 16 (only 8 and 24 are read)!"},
        {"32 bits per pixel", with16(28, 32), kThreePositions,
         "Error: scene.bmp has an unsupported bit count 32 (only 8 and 24 are read)!"},
        {"bit count 0", with16(28, 0), kThreePositions,
         "Error: scene.bmp has an unsupported bit count 0 (only 8 and 24 are read)!"},
        {"12-byte info header", with32(14, 12), kThreePositions,
         "Error: scene.bmp has an unsupported info header of 12 bytes!"},
        {"no colour plane", with16(26, 0), kThreePositions,
         "Error: scene.bmp has 0 colour planes (a BMP has exactly 1)!"},
        {"two colour planes", with16(26, 2), kThreePositions,
         "Error: scene.bmp has 2 colour planes (a BMP has exactly 1)!"},
        {"planes of 2^16 - 1", with16(26, 0xFFFF), kThreePositions,
         "Error: scene.bmp has 65535 colour planes (a BMP has exactly 1)!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<double> channels[3];
        const ReadOutcome o = readBytes(c.file, channels);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.out, c.out);
        // The stream must be closed on each of these rejections too, as the caller does not close
        // it.
        EXPECT_TRUE(o.streamClosed);
        expectEmpty(channels);
    }
}

}  // namespace

namespace {

// The caller's size check sees the shape and the channel count before any
// channel exists; when it refuses, its line is the error and nothing is read.
TEST(ReadBmp, SizeCheckComesBeforeAnyChannelIsSized) {
    // The expected shape is given as rows, then columns, so the 3 x 2 image appears as 2, 3. The
    // third number is 1 for 8-bit and 3 for 24-bit files.
    const struct {
        const char* name;
        Bytes file;
        bool accept;
        int rows, cols, channels;
    } cases[] = {
        {"8-bit accepted", makeBmp(3, 2, 8, {7, 8, 9, kPad, 1, 2, 3, kPad}, greyPalette()), true, 2,
         3, 1},
        {"8-bit refused", makeBmp(3, 2, 8, {7, 8, 9, kPad, 1, 2, 3, kPad}, greyPalette()), false, 2,
         3, 1},
        {"24-bit refused", makeBmp(1, 2, 24, {10, 20, 30, kPad, 11, 21, 31, kPad}), false, 2, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("in.bmp");
        imageio_test::writeFile(path, c.file);
        int calls = 0;
        // Stands in for a caller with a size limit. A refusal has to write its own error text,
        // which readBmp is expected to pass on unchanged.
        const ImageSizeCheck check = [&](int rows, int cols, int channels, std::string* error) {
            ++calls;
            EXPECT_EQ(rows, c.rows);
            EXPECT_EQ(cols, c.cols);
            EXPECT_EQ(channels, c.channels);
            if (!c.accept) *error = "Error: scene.bmp is refused!";
            return c.accept;
        };
        Matrix<double> channels[3];
        std::string error;
        testing::internal::CaptureStdout();
        const int result =
            readBmp(channels, std::fopen(path.c_str(), "rb"), "scene.bmp", &error, check);
        testing::internal::GetCapturedStdout();
        // Counted outside the callback: the expectations inside it would pass unnoticed if it were
        // not called at all.
        EXPECT_EQ(calls, 1);
        if (c.accept) {
            EXPECT_EQ(result, c.channels);
            EXPECT_EQ(error, "");
            EXPECT_EQ(channels[0].rows, c.rows);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(error, "Error: scene.bmp is refused!");
            expectEmpty(channels);
        }
    }
}

// Files rejected by the reader's own checks never reach the size check, so it
// only ever sees shapes that the file can hold.
TEST(ReadBmp, SizeCheckSeesOnlyFilesThatPassedTheReadersChecks) {
    Bytes truncated = makeBmp(3, 2, 8, {7, 8, 9, kPad, 1, 2, 3, kPad}, greyPalette());
    // Leaves 7 of the 8 pixel bytes, so the header still promises more than the file holds.
    truncated.pop_back();
    // The second file has a height of -2, which ends with empty channels and no error. The size
    // check must be skipped there as well as after a real rejection.
    for (const Bytes& file : {truncated, makeBmp(4, -2, 8, Bytes(8), greyPalette())}) {
        TempDir dir;
        imageio_test::writeFile(dir.file("in.bmp"), file);
        bool called = false;
        Matrix<double> channels[3];
        std::string error;
        testing::internal::CaptureStdout();
        readBmp(channels, std::fopen(dir.file("in.bmp").c_str(), "rb"), "scene.bmp", &error,
                [&](int, int, int, std::string*) { return called = true; });
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(called);
        expectEmpty(channels);
    }
}

}  // namespace

namespace {

// The reader's lines go to the sink as they are reported, and nothing goes to
// standard output then; the overload without a sink prints the same lines.
TEST(ReadBmp, ReportsItsLinesThroughTheSink) {
    // The lines arrive at the sink without a line break. The expected standard output is therefore
    // built from the same list by adding one to each line.
    const Bytes valid = makeBmp(3, 2, 8, {7, 8, 9, kPad, 1, 2, 3, kPad}, greyPalette());
    Bytes wrongSignature = valid;
    wrongSignature[0] = 'P';
    Bytes truncated(valid.begin(), valid.begin() + 30);
    const std::vector<std::string> positions = {"Current position is: 2", "Current position is: 14",
                                                "Current position is: 54"};
    const struct {
        const char* name;
        Bytes file;
        std::vector<std::string> lines;
        const char* error;
    } cases[] = {
        {"valid", valid, positions, ""},
        {"wrong signature", wrongSignature, {"Current position is: 2", "File Type Error "}, ""},
        {"ends inside the info header",
         truncated,
         {"Current position is: 2", "Current position is: 14"},
         "Error: scene.bmp is truncated!"},
        {"empty", {}, {}, "Error: scene.bmp is empty!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("in.bmp");
        imageio_test::writeFile(path, c.file);
        std::string printed;
        for (const std::string& line : c.lines) printed += line + "\n";

        std::vector<std::string> received;
        // The sink sees each line before the reader goes on: an error set
        // later is not yet there.
        std::vector<bool> errorSetWhenReceived;
        // Starts with old text to show that the reader clears the error before it reports its
        // first line, and that a successful read leaves it empty.
        std::string error = "stale";
        Matrix<double> channels[3];
        testing::internal::CaptureStdout();
        readBmp(channels, std::fopen(path.c_str(), "rb"), "scene.bmp", &error, {},
                [&](const std::string& line) {
                    received.push_back(line);
                    errorSetWhenReceived.push_back(!error.empty());
                });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(received, c.lines);
        // One false for each expected line: the error text was still empty whenever the sink was
        // called.
        EXPECT_EQ(errorSetWhenReceived, std::vector<bool>(c.lines.size(), false));
        EXPECT_EQ(error, c.error);

        Matrix<double> discarded[3];
        testing::internal::CaptureStdout();
        readBmp(discarded, std::fopen(path.c_str(), "rb"), "scene.bmp", &error, {},
                ReaderLineSink());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(error, c.error);

        Matrix<double> printedChannels[3];
        testing::internal::CaptureStdout();
        readBmp(printedChannels, std::fopen(path.c_str(), "rb"), "scene.bmp", &error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
        EXPECT_EQ(error, c.error);
    }
}

// A stream over the bytes of a file that fails the way a device or a file
// changed by another process does: at a read position, at an end that comes
// before the size it reported, or on a seek.
struct FaultyStream {
    Bytes bytes;
    long failReadFrom = -1;  // a read that reaches this offset fails
    long endAt = -1;         // reads end here, though seeks report the full size
    bool failMeasure = false;
    bool failPixelSeek = false;  // a seek to any offset but 0 and the current one fails
    long pos = 0;

    static ssize_t read(void* cookie, char* buffer, std::size_t n) {
        auto* s = static_cast<FaultyStream*>(cookie);
        const long end = s->endAt >= 0 ? s->endAt : static_cast<long>(s->bytes.size());
        // The whole request fails if it would cover the byte at failReadFrom; nothing is delivered
        // up to that point. With 1083, the four bytes from 1078 end at 1082 and succeed, and the
        // next four fail.
        if (s->failReadFrom >= 0 && s->pos + static_cast<long>(n) > s->failReadFrom) {
            errno = EIO;
            return -1;
        }
        // Held at zero or above because a seek may have moved past endAt. With endAt 54 and a
        // position of 1078 the difference is -1024, and the read must report the end of the file
        // instead of a negative count.
        const long count = std::max(0L, std::min(static_cast<long>(n), end - s->pos));
        std::memcpy(buffer, s->bytes.data() + s->pos, static_cast<std::size_t>(count));
        s->pos += count;
        return count;
    }
    static int seek(void* cookie, off64_t* offset, int whence) {
        auto* s = static_cast<FaultyStream*>(cookie);
        long target = static_cast<long>(*offset);
        if (whence == SEEK_CUR) target += s->pos;
        if (whence == SEEK_END) {
            // Fails the seek to the end, which is how the size of a stream is found.
            if (s->failMeasure) return -1;
            target += static_cast<long>(s->bytes.size());
        }
        // Offset 0 stays allowed so that the reader can return to the start after measuring, and
        // the current offset so that a seek without movement passes. Moving from 54 to 1078 is
        // what fails.
        if (whence == SEEK_SET && s->failPixelSeek && target != 0 && target != s->pos) return -1;
        // The new position also goes back through offset, as fopencookie requires of a seek
        // function.
        s->pos = target;
        *offset = target;
        return 0;
    }
    // Has nothing to release, as the FaultyStream belongs to the test.
    static int close(void*) { return 0; }

    // Unbuffered, so that each read of the reader reaches read() as it is.
    std::FILE* open() {
        // The stream keeps a pointer to this object, so the object must stay where it is and
        // outlive the FILE. The write function is null because the stream is only read.
        std::FILE* f = fopencookie(
            this, "rb", {&FaultyStream::read, nullptr, &FaultyStream::seek, &FaultyStream::close});
        if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};

TEST(ReadBmp, FailedReadsAndSeeksHaveTheirOwnLines) {
    // 3 x 2, 8 bits: headers 0..54, palette to 1078, two rows of 4 bytes.
    const Bytes valid = makeBmp(3, 2, 8, {7, 8, 9, kPad, 1, 2, 3, kPad}, greyPalette());
    // The offsets are chosen to hit one stage each. A failure at 20 lets the 14-byte file header
    // through and stops the info header, which covers 14 to 54. An end at 1082 delivers the first
    // stored row and nothing of the second.
    const struct {
        const char* name;
        long failReadFrom, endAt;
        bool failMeasure, failPixelSeek;
        const char* out;
        const char* error;
    } cases[] = {
        {"size unknown", -1, -1, true, false, "",
         "Error: scene.bmp can not be read (its size can not be determined)!"},
        {"signature read fails", 1, -1, false, false, "",
         "Error: scene.bmp can not be read (reading its headers failed)!"},
        {"info header read fails", 20, -1, false, false,
         "Current position is: 2\nCurrent position is: 14\n",
         "Error: scene.bmp can not be read (reading its headers failed)!"},
        {"seek to the pixels fails", -1, -1, false, true, kThreePositions,
         "Error: scene.bmp can not be read (seeking to its pixel data failed)!"},
        {"first pixel row fails", 1079, -1, false, false, kThreePositions,
         "Error: scene.bmp can not be read (reading its pixel rows failed)!"},
        {"last pixel row fails", 1083, -1, false, false, kThreePositions,
         "Error: scene.bmp can not be read (reading its pixel rows failed)!"},
        {"file shrank inside the pixel rows", -1, 1082, false, false, kThreePositions,
         "Error: scene.bmp ended inside its pixel rows: it shrank while it was read!"},
        {"file shrank to its headers", -1, 54, false, false, kThreePositions,
         "Error: scene.bmp ended inside its pixel rows: it shrank while it was read!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for each case, since the position moves as it is read.
        FaultyStream stream{valid, c.failReadFrom, c.endAt, c.failMeasure, c.failPixelSeek};
        std::FILE* f = stream.open();
        ASSERT_NE(f, nullptr);
        Matrix<double> channels[3];
        std::string error;
        std::string out;
        const int result = readBmp(channels, f, "scene.bmp", &error, {},
                                   [&](const std::string& line) { out += line + "\n"; });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out, c.out);
        // Holds even where the first row had been read before the second failed: a partly filled
        // image must not be left in the channels.
        expectEmpty(channels);
    }
    // The same stream without a fault reads the image: the faults above are
    // what the reader reports, not the stream itself.
    FaultyStream sound{valid};
    Matrix<double> channels[3];
    std::string error;
    // Both callbacks are empty here, so no size check runs and the progress lines are dropped.
    EXPECT_EQ(readBmp(channels, sound.open(), "scene.bmp", &error, {}, {}), 1);
    EXPECT_EQ(error, "");
    expectChannel(channels[0], {{1, 2, 3}, {7, 8, 9}});
}

}  // namespace
