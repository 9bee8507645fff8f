// The BMP row reader against readBmp and the row writer against writeBmp,
// byte for byte, and both as the source and sink of a streamed run.
#include "imageio/bmp_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "despeckle/despeckle.h"
#include "filter/filter_parameters.h"
#include "imageio/bmp_format.h"
#include "imageio/bmp_reader.h"
#include "imageio/bmp_writer.h"
#include "imageio/result_export.h"
#include "imageio/temp_files.h"

namespace {

using imageio_test::Bytes;
using imageio_test::TempDir;

struct BmpShape {
    int bitCount = 8;
    int width = 1;
    int height = 1;
    std::uint32_t infoSize = 40;
    std::uint32_t gap = 0;  // bytes between the colour table and the pixels
};

// A BMP of random pixels, pad bytes included (a reader must pass them over).
Bytes makeBmp(const BmpShape& s, std::uint32_t seed) {
    const std::uint32_t palette = s.bitCount == 8 ? 1024 : 0;
    const std::uint32_t offset = bmp::kFileHeaderSize + s.infoSize + palette + s.gap;
    const std::int64_t stride = bmp::rowStride(s.bitCount, s.width);
    Bytes b(offset + static_cast<std::size_t>(stride * s.height), 0);
    bmp::put16(b.data(), bmp::kSignature);
    bmp::put32(b.data() + bmp::kOffFileSize, static_cast<std::uint32_t>(b.size()));
    bmp::put32(b.data() + bmp::kOffPixelOffset, offset);
    bmp::put32(b.data() + bmp::kOffInfoSize, s.infoSize);
    bmp::put32(b.data() + bmp::kOffWidth, static_cast<std::uint32_t>(s.width));
    bmp::put32(b.data() + bmp::kOffHeight, static_cast<std::uint32_t>(s.height));
    bmp::put16(b.data() + bmp::kOffPlanes, 1);
    bmp::put16(b.data() + bmp::kOffBitCount, static_cast<std::uint16_t>(s.bitCount));
    std::mt19937 gen(seed);
    for (std::size_t k = offset; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(gen());
    return b;
}

// Channel 0 as readBmp gives it, or an empty vector.
std::vector<double> readWhole(const std::string& path, std::string* error) {
    Matrix<double> channels[3];
    if (readBmp(channels, std::fopen(path.c_str(), "rb"), path, error, {}, nullptr) == 0) return {};
    return std::vector<double>(channels[0].data, channels[0].data + channels[0].size());
}

// Rows [r0, r1) in pieces of `step` rows, in the order `backwards` says.
std::vector<double> readInPieces(BmpRowReader& reader, int step, bool backwards) {
    const int rows = reader.rows(), cols = reader.cols();
    std::vector<double> all(static_cast<std::size_t>(rows) * cols, -1.0);
    for (int k = 0; k < rows; k += step) {
        const int r0 = backwards ? std::max(0, rows - k - step) : k;
        const int r1 = backwards ? rows - k : std::min(rows, k + step);
        std::string error;
        EXPECT_TRUE(
            reader.readRows(r0, r1, all.data() + static_cast<std::size_t>(r0) * cols, &error))
            << error;
    }
    return all;
}

// 8- and 24-bit files of widths with every pad length, a long info header
// and a gap before the pixels, read a row at a time, in strips and whole, top
// down and bottom up: channel 0 is readBmp's.
TEST(BmpRowReader, GivesReadBmpsChannelZero) {
    const BmpShape shapes[] = {
        {8, 1, 1},  {8, 3, 7},  {8, 4, 2},   {8, 5, 9},      {8, 6, 1},           {24, 1, 1},
        {24, 2, 5}, {24, 3, 4}, {24, 5, 11}, {8, 7, 3, 124}, {24, 9, 6, 108, 37}, {8, 1031, 3},
    };
    TempDir dir;
    for (const BmpShape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.bitCount) + " bits, " + std::to_string(s.width) + " x " +
                     std::to_string(s.height));
        const std::string path = dir.file("in.bmp");
        imageio_test::writeFile(path, makeBmp(s, 3u * s.width + s.height));
        std::string error;
        const std::vector<double> expected = readWhole(path, &error);
        ASSERT_FALSE(expected.empty()) << error;
        BmpRowReader reader;
        ASSERT_TRUE(reader.open(path, &error)) << error;
        EXPECT_EQ(reader.rows(), s.height);
        EXPECT_EQ(reader.cols(), s.width);
        EXPECT_EQ(reader.bytesPerPixel(), s.bitCount / 8);
        for (int step : {1, 2, s.height})
            for (bool backwards : {false, true})
                EXPECT_TRUE(readInPieces(reader, step, backwards) == expected)
                    << "step " << step << (backwards ? ", bottom up" : "");
    }
}

// Every malformed file is refused at open() with one line naming it; where
// readBmp reports a line of its own, it is the same line.
TEST(BmpRowReader, RefusesMalformedFilesWithOneLine) {
    const Bytes good = makeBmp(BmpShape{8, 6, 5}, 9);
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Bad {
        const char* label;
        Bytes bytes;
        const char* says;
    };
    const Bad cases[] = {
        {"empty", {}, "is empty"},
        {"signature only", Bytes{'B', 'M'}, "is truncated"},
        {"inside the info header", Bytes(good.begin(), good.begin() + 30), "is truncated"},
        {"wrong signature", with([](Bytes& b) { b[0] = 'X'; }), "BM"},
        {"short info header", with([](Bytes& b) { bmp::put32(b.data() + 14, 12); }), "info header"},
        {"zero width", with([](Bytes& b) { bmp::put32(b.data() + 18, 0); }), "no pixels"},
        {"top down",
         with([](Bytes& b) { bmp::put32(b.data() + 22, static_cast<std::uint32_t>(-5)); }),
         "top-down"},
        {"two planes", with([](Bytes& b) { bmp::put16(b.data() + 26, 2); }), "colour planes"},
        {"compressed", with([](Bytes& b) { bmp::put32(b.data() + 30, 1); }), "compressed"},
        {"16 bits", with([](Bytes& b) { bmp::put16(b.data() + 28, 16); }), "bit count 16"},
        {"huge", with([](Bytes& b) {
             bmp::put32(b.data() + 18, 70000);
             bmp::put32(b.data() + 22, 70000);
         }),
         "too many pixels"},
        {"offset in the headers", with([](Bytes& b) { bmp::put32(b.data() + 10, 20); }),
         "inside its headers"},
        {"offset past the end", with([](Bytes& b) { bmp::put32(b.data() + 10, 5000); }),
         "outside the file"},
        {"truncated pixels", Bytes(good.begin(), good.end() - 3),
         "is truncated: its pixel data needs"},
    };
    TempDir dir;
    const std::string path = dir.file("scene.bmp");
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.label);
        imageio_test::writeFile(path, c.bytes);
        BmpRowReader reader;
        std::string error;
        EXPECT_FALSE(reader.open(path, &error));
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        std::string readBmpError;
        if (readWhole(path, &readBmpError).empty() && !readBmpError.empty()) {
            EXPECT_EQ(error, readBmpError);
        }
    }
    BmpRowReader reader;
    std::string error;
    EXPECT_FALSE(reader.open(dir.file("missing.bmp"), &error));
    EXPECT_NE(error.find("missing.bmp can not be opened"), std::string::npos) << error;
    EXPECT_FALSE(reader.open(dir.path(), &error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

// A file cut short after it was opened: the rows still there are read, the
// ones gone are an error of one line, never stale bytes.
TEST(BmpRowReader, AFileThatShrinksIsAnError) {
    TempDir dir;
    const std::string path = dir.file("shrinks.bmp");
    const BmpShape s{24, 5, 8};
    const Bytes bytes = makeBmp(s, 4);
    imageio_test::writeFile(path, bytes);
    BmpRowReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, &error)) << error;
    // The top two image rows are the last two stored.
    const std::int64_t stride = bmp::rowStride(24, 5);
    std::filesystem::resize_file(path, bytes.size() - static_cast<std::size_t>(2 * stride));
    std::vector<double> values(static_cast<std::size_t>(8) * 5);
    EXPECT_TRUE(reader.readRows(2, 8, values.data(), &error)) << error;
    EXPECT_FALSE(reader.readRows(1, 3, values.data(), &error));
    EXPECT_EQ(error,
              "Error: " + path + " ended inside its pixel rows: it shrank while it was read!");
}

Bytes writeBmpBytes(const Matrix<int>& grey, const std::string& path) {
    EXPECT_TRUE(writeBmp(grey, std::fopen(path.c_str(), "wb"), nullptr));
    return imageio_test::readFile(path);
}

// Grey levels (low bytes of any int, as writeBmp writes them) in strips of
// every height, and in an order other than top down: the file is writeBmp's,
// byte for byte.
TEST(BmpRowWriter, WritesWriteBmpsBytes) {
    struct Shape {
        int rows;
        int cols;
    };
    TempDir dir;
    std::mt19937 gen(11);
    for (const Shape s : {Shape{1, 1}, Shape{3, 5}, Shape{7, 4}, Shape{2, 1025}, Shape{300, 3}}) {
        Matrix<int> grey(s.rows, s.cols);
        for (std::int64_t k = 0; k < grey.size(); ++k)
            grey.data[k] = static_cast<int>(gen() % 700) - 200;
        const Bytes expected = writeBmpBytes(grey, dir.file("expected.bmp"));
        for (int step : {1, 3, s.rows})
            for (bool reversed : {false, true}) {
                SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols) + ", step " +
                             std::to_string(step) + (reversed ? ", bottom strips first" : ""));
                const std::string path = dir.file("rows.bmp");
                std::filesystem::remove(path);
                BmpRowWriter writer;
                std::string error;
                ASSERT_TRUE(writer.create(path, s.rows, s.cols, &error)) << error;
                std::vector<int> starts;
                for (int r = 0; r < s.rows; r += step) starts.push_back(r);
                if (reversed) std::reverse(starts.begin(), starts.end());
                for (int r0 : starts) {
                    const int r1 = std::min(s.rows, r0 + step);
                    ASSERT_TRUE(writer.writeRows(r0, r1, grey.rowTable[r0], &error)) << error;
                }
                // Nothing is at the name before the end.
                EXPECT_FALSE(std::filesystem::exists(path));
                ASSERT_TRUE(writer.finish(&error)) << error;
                EXPECT_TRUE(imageio_test::readFile(path) == expected);
            }
    }
}

// Result values become the export's grey levels (NaNs, negatives and values
// above 255 included) with nodata pixels black: the bytes of exportResult's
// steps.
TEST(BmpRowWriter, WritesResultRowsAsTheExportDoes) {
    const int rows = 9, cols = 6;
    Matrix<double> result(rows, cols);
    std::vector<unsigned char> noData(static_cast<std::size_t>(rows) * cols, 0);
    const double special[] = {
        std::numeric_limits<double>::quiet_NaN(), -3.5, 255.49, 255.5, 1e300, 0.5, 1.5, 17.2};
    for (int k = 0; k < rows * cols; ++k) {
        result.data[k] = k % 4 == 0 ? special[(k / 4) % 8] : 3.7 * k;
        noData[static_cast<std::size_t>(k)] = k % 7 == 3;
    }
    Matrix<int> grey;
    toByteImage(result, grey, 1);
    maskNoData(grey, noData, 0, rows);
    TempDir dir;
    const Bytes expected = writeBmpBytes(grey, dir.file("expected.bmp"));
    const std::string path = dir.file("result.bmp");
    BmpRowWriter writer;
    std::string error;
    ASSERT_TRUE(writer.create(path, rows, cols, &error)) << error;
    for (int r0 = 0; r0 < rows; r0 += 4) {
        const int r1 = std::min(rows, r0 + 4);
        ASSERT_TRUE(writer.writeResultRows(r0, r1, result.rowTable[r0],
                                           noData.data() + static_cast<std::size_t>(r0) * cols,
                                           &error))
            << error;
    }
    ASSERT_TRUE(writer.finish(&error)) << error;
    EXPECT_TRUE(imageio_test::readFile(path) == expected);
}

// A writer that is abandoned, one that misses rows and one that cannot
// create its file leave no file and no temporary, and an earlier file of the
// name untouched; each failure is one line naming the file.
TEST(BmpRowWriter, AFailedWriteLeavesNoPartialFile) {
    TempDir dir;
    const std::string path = dir.file("out.bmp");
    imageio_test::writeFile(path, std::string("earlier"));
    const std::vector<int> row(4, 7);
    {
        BmpRowWriter abandoned;
        std::string error;
        ASSERT_TRUE(abandoned.create(path, 3, 4, &error)) << error;
        ASSERT_TRUE(abandoned.writeRows(0, 1, row.data(), &error)) << error;
    }
    EXPECT_EQ(imageio_test::directoryEntries(dir.path()), std::vector<std::string>{"out.bmp"});
    {
        BmpRowWriter missing;
        std::string error;
        ASSERT_TRUE(missing.create(path, 3, 4, &error)) << error;
        ASSERT_TRUE(missing.writeRows(2, 3, row.data(), &error)) << error;
        EXPECT_FALSE(missing.finish(&error));
        EXPECT_EQ(error,
                  "Error: " + path + " can not be written (only 1 of its 3 rows were written)!");
        EXPECT_FALSE(missing.writeRows(0, 1, row.data(), &error));
    }
    EXPECT_EQ(imageio_test::directoryEntries(dir.path()), std::vector<std::string>{"out.bmp"});
    EXPECT_TRUE(imageio_test::readFile(path) == Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    BmpRowWriter writer;
    std::string error;
    EXPECT_FALSE(writer.create(dir.file("no/such/dir/out.bmp"), 3, 4, &error));
    EXPECT_NE(error.find("no/such/dir/out.bmp can not be created ("), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_FALSE(writer.create(path, 70000, 70000, &error));
    EXPECT_NE(error.find("can not hold an image of 70000 x 70000 pixels"), std::string::npos)
        << error;
    EXPECT_FALSE(BmpRowWriter::fits(1, 0));
    EXPECT_TRUE(BmpRowWriter::fits(40000, 40000));
}

// The reader and the writer as a stream's source and sink, the way a driver
// wraps them.
class BmpSource : public despeckle::RowSource {
  public:
    explicit BmpSource(BmpRowReader& reader) : reader_(reader) {}
    int rows() const override { return reader_.rows(); }
    int cols() const override { return reader_.cols(); }
    void read(int r0, int r1, double* values, unsigned char*) override {
        std::string error;
        if (!reader_.readRows(r0, r1, values, &error)) throw despeckle::Error(error);
    }

  private:
    BmpRowReader& reader_;
};

class BmpSink : public despeckle::RowSink {
  public:
    explicit BmpSink(BmpRowWriter& writer) : writer_(writer) {}
    void write(int r0, int r1, const double* values, const unsigned char* noData) override {
        std::string error;
        if (!writer_.writeResultRows(r0, r1, values, noData, &error)) throw despeckle::Error(error);
    }

  private:
    BmpRowWriter& writer_;
};

FilterParameters streamParameters() {
    FilterParameters p;
    p.enl = 1.0f;
    p.threshold = 0.35f;
    p.h = 0.875f;
    p.kernelRadius = 1.25f;
    p.windowSize = 9;
    p.patchSize = 5;
    return p;
}

// A BMP streamed through the filter into a BMP is the file of the in-memory
// run's export; a source cut short fails the run with its one line and
// leaves no result file.
TEST(BmpRows, StreamFromFileToFileAsTheInMemoryRun) {
    TempDir dir;
    const std::string input = dir.file("scene.bmp");
    const BmpShape s{24, 37, 70};
    const Bytes bytes = makeBmp(s, 21);
    imageio_test::writeFile(input, bytes);
    const FilterParameters p = streamParameters();
    std::string error;
    const std::vector<double> image = readWhole(input, &error);
    ASSERT_FALSE(image.empty()) << error;
    despeckle::RunOptions options;
    options.threads = 3;
    const Matrix<double> expected =
        despeckle::filter(despeckle::ImageView::of(image.data(), s.height, s.width), p, options);
    Matrix<int> grey;
    toByteImage(expected, grey, 1);
    const Bytes expectedBytes = writeBmpBytes(grey, dir.file("expected.bmp"));

    const std::string output = dir.file("scene_T1.bmp");
    {
        BmpRowReader reader;
        ASSERT_TRUE(reader.open(input, &error)) << error;
        BmpRowWriter writer;
        ASSERT_TRUE(writer.create(output, reader.rows(), reader.cols(), &error)) << error;
        BmpSource source(reader);
        BmpSink sink(writer);
        options.stripRows = 8;
        despeckle::filterStream(source, sink, p, options);
        ASSERT_TRUE(writer.finish(&error)) << error;
    }
    EXPECT_TRUE(imageio_test::readFile(output) == expectedBytes);

    const std::string cut = dir.file("cut_T1.bmp");
    BmpRowReader reader;
    ASSERT_TRUE(reader.open(input, &error)) << error;
    std::filesystem::resize_file(input, bytes.size() - 10 * bmp::rowStride(24, s.width));
    try {
        BmpRowWriter writer;
        ASSERT_TRUE(writer.create(cut, reader.rows(), reader.cols(), &error)) << error;
        BmpSource source(reader);
        BmpSink sink(writer);
        despeckle::filterStream(source, sink, p, options);
        ADD_FAILURE() << "no error";
    } catch (const despeckle::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: " + input + " ended inside its pixel rows: it shrank while it was read!");
    }
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_EQ(imageio_test::directoryEntries(dir.path()),
              (std::vector<std::string>{"expected.bmp", "scene.bmp", "scene_T1.bmp"}));
}

}  // namespace
