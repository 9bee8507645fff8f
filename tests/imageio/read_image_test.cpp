// readImage: every kind of input through the one entry point, the wording
// and kind of each failure, and where the readers' lines go.
#include "imageio/read_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageio/temp_files.h"

namespace {

using imageio_test::Bytes;
using imageio_test::TempDir;

// An 8- or 24-bit BMP of width x height whose stored bytes are `stored`
// (bottom row first, rows padded by the caller).
Bytes makeBmp(std::int32_t width, std::int32_t height, std::uint16_t bitCount,
              const Bytes& stored) {
    // An 8-bit image carries 256 palette entries of 4 bytes between the 54 header bytes and the
    // pixels, so its pixels start at 1078. A 24-bit image has no palette and they start at 54.
    const std::uint32_t palette = bitCount == 8 ? 1024 : 0;
    const std::uint32_t offset = 54 + palette;
    Bytes b(offset, 0);
    // Writes the low n bytes of v, least significant first, as BMP fields are little-endian: 1078
    // at position 10 becomes 36 04 00 00 in hex. The buffer does not grow here, so at + n must
    // stay within the offset bytes allocated above.
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int k = 0; k < n; ++k) b[at + k] = static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF);
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, offset + static_cast<std::uint32_t>(stored.size()), 4);
    put(10, offset, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(width), 4);
    put(22, static_cast<std::uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, bitCount, 2);
    put(34, static_cast<std::uint32_t>(stored.size()), 4);
    // Makes palette entry k the grey k, with blue, green and red all equal to k and the fourth
    // byte 0, so that a stored index stands for the same grey level.
    for (std::uint32_t k = 0; k < palette / 4; ++k) put(54 + 4 * k, k * 0x010101u, 4);
    b.insert(b.end(), stored.begin(), stored.end());
    return b;
}

// The lines expected once a BMP's signature, 14-byte file header and 40-byte info header have been
// passed: 2, 14 and 54 are the offsets reached. A bad signature ends the sequence after the first.
const std::vector<std::string> kPositions = {"Current position is: 2", "Current position is: 14",
                                             "Current position is: 54"};

// openError stands last with a default of 0, so a case names it only when it expects an errno
// value.
struct Case {
    const char* name;
    // Prepares the input in `dir` and returns the request.
    std::function<ImageRequest(const TempDir& dir)> prepare;
    ImageReadFailure failure;
    std::string error;  // "<dir>" stands for the scratch directory
    std::vector<std::string> lines;
    std::vector<std::vector<double>> channel;  // rows of channel 0 on success
    int openError = 0;
};

ImageRequest bmpFile(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    imageio_test::writeFile(dir.file(name), bytes);
    return {dir.file(name), ImageKind::kBmp, 1};
}

// The file gets the suffix .bin but the request names it without, since readImage is expected to
// add the suffix itself for a text matrix.
ImageRequest textFile(const TempDir& dir, const std::string& name, const std::string& text) {
    imageio_test::writeFile(dir.file(name + ".bin"), text);
    return {dir.file(name), ImageKind::kTextMatrix, 1};
}

// Each pass searches again from the start, so dir must not contain the marker itself or the loop
// would not end.
std::string replaceDir(std::string text, const std::string& dir) {
    const std::string marker = "<dir>";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), dir);
    return text;
}

TEST(ReadImage, ReadsEachKindAndWordsEachFailure) {
    Bytes wrongSignature = makeBmp(2, 1, 8, {5, 6, 0, 0});
    wrongSignature[0] = 'P';
    Bytes truncated = makeBmp(2, 2, 8, {5, 6, 0, 0, 7, 8, 0, 0});
    // The header still promises 8 pixel bytes while 6 remain, which are the two numbers in the
    // expected error.
    truncated.resize(truncated.size() - 2);
    const Case cases[] = {
        {"8-bit BMP",
         [](const TempDir& d) {
             return bmpFile(d, "grey.bmp", makeBmp(2, 2, 8, {5, 6, 0, 0, 7, 8, 0, 0}));
         },
         ImageReadFailure::kNone,
         "",
         kPositions,
         {{7, 8}, {5, 6}}},
        {"24-bit BMP: red only",
         [](const TempDir& d) {
             // Stored pixels run blue, green, red, so 30 is the red value; the last byte pads the
             // row to 4.
             return bmpFile(d, "rgb.bmp", makeBmp(1, 1, 24, {10, 20, 30, 0}));
         },
         ImageReadFailure::kNone,
         "",
         kPositions,
         {{30}}},
        {"text matrix",
         [](const TempDir& d) { return textFile(d, "m", "2 3\n1 2 3\n4 5 6.5\n"); },
         ImageReadFailure::kNone,
         "",
         {},
         {{1, 2, 3}, {4, 5, 6.5}}},
        {"BMP missing",
         [](const TempDir& d) {
             return ImageRequest{d.file("none.bmp"), ImageKind::kBmp, 1};
         },
         ImageReadFailure::kCannotOpen,
         "Error: file can not open! (<dir>/none.bmp: No such file or directory)",
         {},
         {},
         ENOENT},
        {"BMP is a directory",
         [](const TempDir& d) {
             // The second prepare of the same case finds the directory there and mkdir fails; its
             // result is ignored because the directory only has to exist.
             mkdir(d.file("sub.bmp").c_str(), 0700);
             return ImageRequest{d.file("sub.bmp"), ImageKind::kBmp, 1};
         },
         ImageReadFailure::kNotRegularFile,
         "Error: <dir>/sub.bmp is not a regular file!",
         {},
         {}},
        {"BMP is a FIFO",
         [](const TempDir& d) {
             // Opening a FIFO for reading normally blocks until a writer appears, and none does
             // here, so a reader that opened it the plain way would hang this test. As with the
             // directory above, the second mkfifo fails harmlessly.
             mkfifo(d.file("pipe.bmp").c_str(), 0600);
             return ImageRequest{d.file("pipe.bmp"), ImageKind::kBmp, 1};
         },
         ImageReadFailure::kNotRegularFile,
         "Error: <dir>/pipe.bmp is not a regular file!",
         {},
         {}},
        {"BMP with a wrong signature",
         [&](const TempDir& d) { return bmpFile(d, "pk.bmp", wrongSignature); },
         ImageReadFailure::kNoImage,
         "Error for matrix!",
         {"Current position is: 2", "File Type Error "},
         {}},
        {"BMP of width 0",
         [](const TempDir& d) {
             return bmpFile(d, "w0.bmp", makeBmp(0, 2, 8, {0, 0, 0, 0}));
         },
         ImageReadFailure::kNoImage,
         "Error for matrix!",
         kPositions,
         {}},
        {"BMP rejected by its reader",
         [&](const TempDir& d) { return bmpFile(d, "short.bmp", truncated); },
         ImageReadFailure::kRejected,
         "Error: <dir>/short.bmp is truncated: its pixel data needs 8 bytes but only 6 follow "
         "the offset 1078!",
         kPositions,
         {}},
        {"text matrix missing",
         [](const TempDir& d) {
             // Unlike a missing BMP, a missing text matrix is expected as kRejected, with
             // openError left at 0.
             return ImageRequest{d.file("none"), ImageKind::kTextMatrix, 1};
         },
         ImageReadFailure::kRejected,
         "Error! <dir>/none can not be opened!",
         {},
         {}},
        {"text matrix of 0 rows",
         [](const TempDir& d) { return textFile(d, "empty", "0 3\n"); },
         ImageReadFailure::kNoImage,
         "Error for matrix!",
         {},
         {}},
        {"text matrix rejected by its reader",
         [](const TempDir& d) { return textFile(d, "bad", "1 2\n1 x\n"); },
         ImageReadFailure::kRejected,
         "Error: <dir>/bad.bin holds no number at value 2 of 2!",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ImageRequest request = c.prepare(dir);
        InputImage image;
        image.noData = {1, 0, 1};  // an earlier result must not survive
        std::vector<std::string> lines;
        testing::internal::CaptureStdout();
        const ImageReadResult result = readImage(request, &image, {}, nullptr,
                                                 [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.ok(), c.failure == ImageReadFailure::kNone);
        EXPECT_EQ(result.error, replaceDir(c.error, dir.path()));
        EXPECT_EQ(result.openError, c.openError);
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(image.noData.empty());
        EXPECT_FALSE(image.geo.geoTransform.has_value());
        // The shape is asserted before the loops because they index c.channel by it. On failure
        // the expected matrix has no rows, so the loop body does not run. A failed ASSERT leaves
        // the whole test, and later cases are then skipped.
        ASSERT_EQ(image.channel.rows, static_cast<int>(c.channel.size()));
        for (int i = 0; i < image.channel.rows; ++i) {
            ASSERT_EQ(image.channel.cols, static_cast<int>(c.channel[i].size()));
            for (int j = 0; j < image.channel.cols; ++j)
                EXPECT_EQ(image.channel.elementAt(i, j), c.channel[i][j]) << i << ", " << j;
        }
        if (c.channel.empty()) {
            EXPECT_EQ(image.channel.data, nullptr);
        }

        // Without a sink nothing is printed, and the outcome is the same.
        InputImage quiet;
        testing::internal::CaptureStdout();
        // A case's prepare must be repeatable in the same directory: files are rewritten, and a
        // directory or FIFO that exists is kept.
        const ImageReadResult again = readImage(c.prepare(dir), &quiet);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(again.failure, c.failure);
        EXPECT_EQ(again.error, result.error);
    }
}

// The size check reaches every reader, with the shape and channel count of
// the file, and its refusal is the error; nothing is read then.
TEST(ReadImage, SizeCheckReachesEveryReader) {
    // Width comes first in makeBmp but rows come first here: the image 3 wide and 2 high must be
    // reported as 2 rows and 3 columns. Eight stored bytes fit both BMPs, with two rows of 3 bytes
    // padded to 4.
    const struct {
        const char* name;
        std::function<ImageRequest(const TempDir& dir)> prepare;
        int rows, cols, channels;
        std::vector<std::string> lines;
    } cases[] = {
        {"8-bit BMP",
         [](const TempDir& d) { return bmpFile(d, "g.bmp", makeBmp(3, 2, 8, Bytes(8, 1))); }, 2, 3,
         1, kPositions},
        {"24-bit BMP",
         [](const TempDir& d) { return bmpFile(d, "c.bmp", makeBmp(1, 2, 24, Bytes(8, 1))); }, 2, 1,
         3, kPositions},
        {"text matrix",
         [](const TempDir& d) { return textFile(d, "t", "1 4\n1 2 3 4\n"); },
         1,
         4,
         1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int calls = 0;
        // Checks its arguments, counts the call and then refuses by returning false with the error
        // set; readImage must pass that text on unchanged.
        const ImageSizeCheck refuse = [&](int rows, int cols, int channels, std::string* error) {
            ++calls;
            EXPECT_EQ(rows, c.rows);
            EXPECT_EQ(cols, c.cols);
            EXPECT_EQ(channels, c.channels);
            *error = "Error: refused!";
            return false;
        };
        InputImage image;
        std::vector<std::string> lines;
        const ImageReadResult result = readImage(c.prepare(dir), &image, refuse, nullptr,
                                                 [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result.failure, ImageReadFailure::kRejected);
        EXPECT_EQ(result.error, "Error: refused!");
        // The BMP position lines are still expected after a refusal, so the check runs once the
        // headers have been read.
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(image.channel.data, nullptr);
    }
}

}  // namespace
