/*
 * Runs writeBmp on small integer matrices and checks the file it leaves byte by byte, along with
 * its return value, its printed text and whether it closed the stream it was handed. One helper
 * makes such a run in a temporary directory and gathers these observations in a struct, which the
 * layout and empty-matrix tests then compare. The other two tests call writeBmp directly, once on
 * a device that refuses writes and once to pass the file on to readBmp. Standard output is
 * captured around the calls because writeBmp prints there.
 */
#include "imageio/bmp_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/bmp_reader.h"
#include "imageio/temp_files.h"

namespace {

using imageio_test::Bytes;
using imageio_test::le16;
using imageio_test::le32;
using imageio_test::TempDir;

// Fills the storage with one running index, so element (i, j) is rowMajor[i * cols + j]. The
// vector must hold at least rows * cols values.
Matrix<int> makeImage(int rows, int cols, const std::vector<int>& rowMajor) {
    Matrix<int> m;
    m.resize(rows, cols);
    for (int k = 0; k < rows * cols; ++k) m.data[k] = rowMajor[k];
    return m;
}

// The defaults describe a failed run, so a test that gets them back after an early return can not
// pass by accident where it expects success.
struct WriteOutcome {
    bool result = false;
    Bytes file;
    std::string out;
    bool streamClosed = false;
};

WriteOutcome writeToFile(Matrix<int>& image) {
    TempDir dir;
    const std::string path = dir.file("out.bmp");
    WriteOutcome o;
    // Counted before fopen: if writeBmp closes the stream, the count afterwards is the same again,
    // and a stream left open makes it one higher.
    const int descriptorsBefore = imageio_test::openDescriptorCount();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot create " << path;
        return o;
    }
    testing::internal::CaptureStdout();
    o.result = writeBmp(image, f);
    o.out = testing::internal::GetCapturedStdout();
    o.streamClosed = imageio_test::openDescriptorCount() == descriptorsBefore;
    // Read while `dir` is still in scope; the outcome carries the bytes, not the path.
    o.file = imageio_test::readFile(path);
    return o;
}

TEST(WriteBmp, WritesTheGreyLayoutByteForByte) {
    // Pixels start at 14 + 40 + 256 * 4 = 1078, and rows are padded to a multiple of 4 bytes. For
    // 3 x 5 the stride is 8, so the file has 1078 + 3 * 8 = 1102 bytes.
    const struct {
        const char* name;
        int rows, cols;
        std::vector<int> values;  // row-major
        std::uint32_t fileSize;
        Bytes pixels;  // expected bytes from offset 1078, bottom row first
    } cases[] = {
        {"1 x 1", 1, 1, {200}, 1082, {200, 0, 0, 0}},
        {"2 x 4: no pad, row 1 first",
         2,
         4,
         {1, 2, 3, 4, 5, 6, 7, 8},
         1086,
         {5, 6, 7, 8, 1, 2, 3, 4}},
        {"3 x 5: stride 8",
         3,
         5,
         {10, 11, 12, 13, 14, 20, 21, 22, 23, 24, 30, 31, 32, 33, 34},
         1102,
         {30, 31, 32, 33, 34, 0, 0, 0, 20, 21, 22, 23, 24, 0, 0, 0, 10, 11, 12, 13, 14, 0, 0, 0}},
        {"low-order bytes: 256 as 0, -1 as 255", 1, 2, {256, -1}, 1082, {0, 255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<int> image = makeImage(c.rows, c.cols, c.values);
        const WriteOutcome o = writeToFile(image);
        EXPECT_TRUE(o.result);
        EXPECT_TRUE(o.streamClosed);
        // The two positions are the ends of the 14-byte file header and of the 40-byte info header
        // after it.
        EXPECT_EQ(o.out, "Current position is 14.\nCurrent position is 54.\n");
        const Bytes& b = o.file;
        // Fatal on a mismatch, because the checks below index into the bytes at fixed offsets.
        ASSERT_EQ(b.size(), c.fileSize);
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
        EXPECT_EQ(le32(b, 2), c.fileSize);  // bfSize
        EXPECT_EQ(le32(b, 6), 0u);          // both reserved fields
        EXPECT_EQ(le32(b, 10), 1078u);      // bfOffBits
        EXPECT_EQ(le32(b, 14), 40u);        // biSize
        EXPECT_EQ(le32(b, 18), static_cast<std::uint32_t>(c.cols));
        EXPECT_EQ(le32(b, 22), static_cast<std::uint32_t>(c.rows));
        EXPECT_EQ(le16(b, 26), 1u);               // biPlanes
        EXPECT_EQ(le16(b, 28), 8u);               // biBitCount
        EXPECT_EQ(le32(b, 30), 0u);               // biCompression
        EXPECT_EQ(le32(b, 34), c.pixels.size());  // biSizeImage
        for (std::size_t at = 38; at < 54; at += 4) EXPECT_EQ(le32(b, at), 0u) << "offset " << at;
        for (int k = 0; k < 256; ++k) {
            // Entry k takes 4 bytes: entry 0 starts at 54 and entry 255 at 1074, ending at 1078
            // where the pixels begin.
            const std::size_t at = 54 + 4 * static_cast<std::size_t>(k);
            ASSERT_EQ(Bytes(b.begin() + at, b.begin() + at + 4),
                      (Bytes{std::uint8_t(k), std::uint8_t(k), std::uint8_t(k), 0}))
                << "palette entry " << k;
        }
        EXPECT_EQ(Bytes(b.begin() + 1078, b.end()), c.pixels);
    }
}

// The stream is closed on this refusal too, and the file that fopen created stays at zero bytes:
// the matrix is checked before any header is written.
TEST(WriteBmp, MatrixWithoutStorageWritesNothing) {
    Matrix<int> empty;
    const WriteOutcome o = writeToFile(empty);
    EXPECT_FALSE(o.result);
    EXPECT_TRUE(o.streamClosed);
    EXPECT_EQ(o.out, "Error: this Image is wrong!\n");
    EXPECT_TRUE(o.file.empty());
}

TEST(WriteBmp, FailedWriteIsReported) {
    // Every write to /dev/full fails with "no space left"; the buffered bytes
    // fail at the latest when the stream is closed.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
    Matrix<int> image = makeImage(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    std::FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStdout();
    const bool result = writeBmp(image, f);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result);
}

TEST(WriteBmp, ReadsBackThroughTheReader) {
    // The widths cover every pad length: 4 needs none, 7 one byte, 6 two and 5 three.
    const struct {
        int rows, cols;
    } shapes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 4}, {3, 5}, {5, 3}, {4, 6}, {17, 13}, {1, 300}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols));
        std::vector<int> values(static_cast<std::size_t>(s.rows) * s.cols);
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = static_cast<int>((k * 37 + 11) % 256);
        // Puts both ends of the byte range into each image; in the 1 x 1 shape the second
        // assignment wins and the pixel is 255.
        values.front() = 0;
        values.back() = 255;
        Matrix<int> image = makeImage(s.rows, s.cols, values);

        TempDir dir;
        const std::string path = dir.file("round.bmp");
        testing::internal::CaptureStdout();
        // The file can be reopened at once because writeBmp has closed, and so flushed, its
        // stream.
        ASSERT_TRUE(writeBmp(image, std::fopen(path.c_str(), "wb")));
        Matrix<double> channels[3];
        std::string error;
        const int result = readBmp(channels, std::fopen(path.c_str(), "rb"), "round.bmp", &error);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, 1);
        EXPECT_EQ(error, "");
        ASSERT_EQ(channels[0].rows, s.rows);
        ASSERT_EQ(channels[0].cols, s.cols);
        for (int i = 0; i < s.rows; ++i)
            for (int j = 0; j < s.cols; ++j)
                ASSERT_EQ(channels[0].elementAt(i, j), image.elementAt(i, j))
                    << "at (" << i << ", " << j << ")";
    }
}

}  // namespace
