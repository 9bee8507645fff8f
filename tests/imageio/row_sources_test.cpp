// The streamed run's row sources and sink beside the readers and writers:
// --nodata's flags as both runs set them, the progress's order, and the
// result rows' file and range against the whole-image writer's.
#include "imageio/row_sources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/parallel_engine.h"
#include "engine/thread_team.h"
#include "imageio/result_export.h"
#include "imageio/temp_files.h"
#include "matrix/matrix.h"

namespace {

using imageio_test::directoryEntries;
using imageio_test::readFile;
using imageio_test::TempDir;

// Checks the parts of a streamed run: flagging a given nodata value, the order of progress calls,
// writing a result strip by strip, and opening a row reader. RecordingSink turns progress calls
// into text, so the StreamProgress tests compare whole sequences. makeResult supplies the data for
// the ResultRows tests, where the streamed file, printed range and reported lines must equal those
// of the whole-image functions. Tests that touch files each work in a temporary directory, and the
// range is compared through captured standard output.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FlagGivenNoData, ComparesInSinglePrecisionAndNaNMatchesNaN) {
    struct Case {
        const char* label;
        double noData;
        double value;
        bool flagged;
    };
    // The two 0.1 rows differ in the value alone: 0.1f widened to double is about 0.1000000015 and
    // matches, while the double 0.1 does not. So the given nodata value is narrowed to float, but
    // the pixel is compared as it stands.
    const Case cases[] = {
        {"equal", 7.0, 7.0, true},
        {"different", 7.0, 8.0, false},
        // A BMP's or text matrix's value is a float: 0.1 meets it as 0.1f.
        {"single precision", 0.1, static_cast<double>(0.1f), true},
        {"not the double", 0.1, 0.1, false},
        {"NaN flags NaN", kNaN, kNaN, true},
        {"NaN leaves numbers", kNaN, 0.0, false},
        {"a number leaves NaN", 0.0, kNaN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The second value, 3.0, equals no nodata value in the table. It shows that a neighbour
        // keeps its value and gets flag 0, whatever happens to the first.
        double values[2] = {c.value, 3.0};
        // Starting at 7, neither 0 nor 1, proves that the call writes both flags, also where
        // nothing matches.
        unsigned char flags[2] = {7, 7};
        flagGivenNoData(c.noData, values, flags, 2);
        EXPECT_EQ(flags[0], c.flagged ? 1 : 0);
        EXPECT_EQ(flags[1], 0);
        EXPECT_EQ(values[1], 3.0);
        // A flagged pixel is also overwritten with 0, so a NaN that marks nodata does not stay in
        // the values.
        if (c.flagged) {
            EXPECT_EQ(values[0], 0.0);
        }
    }
}

// Every call a sink takes, as text.
class RecordingSink final : public ProgressSink {
  public:
    // Public so that a test's callback can add its own entry to the same list, which makes its
    // place among the progress calls visible.
    std::vector<std::string> calls;
    void beginStage(std::string_view name, std::int64_t total) override {
        calls.push_back("begin " + std::string(name) + " " + std::to_string(total));
    }
    void advance(std::int64_t n) override { calls.push_back("advance " + std::to_string(n)); }
    void finish() override { calls.push_back("finish"); }
    void interrupt() override { calls.push_back("interrupt"); }
};

TEST(StreamProgress, ReadingThenTheRunLinesThenTheFilter) {
    RecordingSink bar;
    StreamProgress progress(bar, [&] { bar.calls.push_back("run lines"); });
    progress.beginReading(10);
    progress.rowsRead(4);
    // Only 4 of the 10 rows were reported, yet the reading stage must be finished and the run
    // lines called before this stage begins.
    progress.beginStage("Filtering", 10);
    progress.rowsRead(4);  // the filter's own reads are not the first pass
    progress.advance(10);
    progress.finish();
    progress.interrupt();  // nothing open: nothing to interrupt
    const std::vector<std::string> expected = {
        "begin Reading 10",   "advance 4",  "finish", "run lines",
        "begin Filtering 10", "advance 10", "finish"};
    EXPECT_EQ(bar.calls, expected);
}

TEST(StreamProgress, AFailedFirstPassInterruptsWithoutTheRunLines) {
    RecordingSink bar;
    bool runLines = false;
    StreamProgress progress(bar, [&] { runLines = true; });
    progress.beginReading(10);
    progress.interrupt();
    // The first call closed the open stage, so this one must not reach the sink a second time.
    progress.interrupt();
    EXPECT_FALSE(runLines);
    const std::vector<std::string> expected = {"begin Reading 10", "interrupt"};
    EXPECT_EQ(bar.calls, expected);
}

// A result of rows x cols with nodata flags on the diagonal and the values
// given first.
struct Result {
    Matrix<double> values;
    std::vector<unsigned char> flags;
};
Result makeResult(int rows, int cols, std::vector<double> first) {
    Result r;
    r.values.resize(rows, cols);
    r.flags.assign(static_cast<std::size_t>(rows) * cols, 0);
    for (std::int64_t k = 0; k < r.values.size(); ++k)
        r.values.data[k] = k < static_cast<std::int64_t>(first.size())
                               ? first[static_cast<std::size_t>(k)]
                               : 300.0 * std::sin(0.7 * static_cast<double>(k));
    // For 7 x 5 this flags the five cells 0, 6, 12, 18 and 24; the last two rows have none.
    for (int i = 0; i < std::min(rows, cols); ++i)
        r.flags[static_cast<std::size_t>(i) * cols + i] = 1;
    return r;
}

TEST(ResultRows, WritesTheWholeImageBmpAndItsRangeStripByStrip) {
    struct Case {
        const char* label;
        std::vector<double> first;
    };
    const Case cases[] = {
        {"numbers", {}},
        // A NaN first value stays the range; later NaNs are passed over.
        {"NaN first", {kNaN}},
        {"NaN later", {1.0, kNaN, -400.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int rows = 7;
        const int cols = 5;
        const Result result = makeResult(rows, cols, c.first);
        TempDir dir;
        const GeoTiffOptions geoTiff;
        std::string error;
        std::vector<std::string> lines;
        testing::internal::CaptureStdout();
        {
            ResultRows sink({"", dir.file("streamed.bmp")}, rows, cols, RasterGeoreference{},
                            geoTiff, nullptr);
            // Seven rows in steps of three give the strips 0 to 3, 3 to 6 and a short last one, 6
            // to 7.
            for (int r0 = 0; r0 < rows; r0 += 3) {
                const int r1 = std::min(rows, r0 + 3);
                // Each write gets pointers to the strip's own first row, not to the image: offsets
                // 0, 15 and 30 here.
                const std::size_t at = static_cast<std::size_t>(r0) * cols;
                ASSERT_TRUE(
                    sink.write(r0, r1, result.values.data + at, result.flags.data() + at, &error))
                    << error;
            }
            ASSERT_TRUE(
                sink.finish([&](const std::string& line) { lines.push_back(line); }, true, &error))
                << error;
        }
        // The first capture has to be collected before the next one starts, as GoogleTest allows
        // one capture of standard output at a time. The sink's scope has ended by then.
        const std::string streamedRange = testing::internal::GetCapturedStdout();

        ThreadTeam team(1);
        // The range is taken from the values without their flags. Cell 0 is on the flagged
        // diagonal, yet a NaN there still decides the range, and the streamed run has to agree.
        const ValueRange range = valueRangeOn(team, result.values);
        testing::internal::CaptureStdout();
        printResultRange(range.min, range.max);
        EXPECT_EQ(streamedRange, testing::internal::GetCapturedStdout());

        Matrix<int> grey;
        grey.resize(rows, cols);
        for (std::int64_t k = 0; k < grey.size(); ++k)
            grey.data[k] = greyLevel(result.values.data[k]);
        // Masking comes after the loop has filled every cell; done earlier, the loop would
        // overwrite what it set.
        maskNoData(grey, result.flags, 0, rows);
        std::vector<std::string> wholeLines;
        ASSERT_TRUE(writeGreyBmpAt(
            grey, dir.file("whole.bmp"),
            [&](const std::string& line) { wholeLines.push_back(line); }, &error))
            << error;
        // Compares all bytes, headers included, not just the pixels.
        EXPECT_EQ(readFile(dir.file("streamed.bmp")), readFile(dir.file("whole.bmp")));
        // The lines match although the two files have different names.
        EXPECT_EQ(lines, wholeLines);
    }
}

TEST(ResultRows, WithoutFinishLeavesNoFile) {
    TempDir dir;
    const Result result = makeResult(4, 3, {});
    const GeoTiffOptions geoTiff;
    std::string error;
    {
        ResultRows sink({"", dir.file("r.bmp")}, 4, 3, RasterGeoreference{}, geoTiff, nullptr);
        // Half of the four rows are written, with null for the flags, and the sink then leaves its
        // scope without finish.
        ASSERT_TRUE(sink.write(0, 2, result.values.data, nullptr, &error)) << error;
    }
    // The sink is destroyed by now. An empty directory rules out a partial file under any name,
    // not just r.bmp.
    EXPECT_TRUE(directoryEntries(dir.path()).empty());
}

TEST(OpenImageRows, OpensTheReaderOfTheKind) {
    TempDir dir;
    Matrix<int> grey;
    grey.resize(3, 4);
    // Repeats 0, 1, 2, so the nodata value 2 used below falls on cells 2, 5, 8 and 11.
    for (std::int64_t k = 0; k < grey.size(); ++k) grey.data[k] = static_cast<int>(k % 3);
    std::string error;
    ASSERT_TRUE(writeGreyBmpAt(grey, dir.file("in.bmp"), {}, &error)) << error;
    struct Case {
        const char* label;
        ImageKind kind;
        std::optional<double> noData;
        bool refuseSize;
        std::string error;  // "": opens
    };
    // Every case names the same BMP file, so the text matrix is refused for its kind and not for
    // its content. The message uses the display name "in" passed to openImageRows, not the path.
    const Case cases[] = {
        {"BMP", ImageKind::kBmp, std::nullopt, false, ""},
        {"BMP with --nodata", ImageKind::kBmp, 2.0, false, ""},
        {"BMP refused by the size check", ImageKind::kBmp, std::nullopt, true, "Error: too large!"},
        {"text matrix", ImageKind::kTextMatrix, std::nullopt, false,
         "Error: in can not be read in strips!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ImageRequest request;
        request.path = dir.file("in.bmp");
        request.kind = c.kind;
        request.noData = c.noData;
        // The text that the check puts in refusal must come back unchanged as the failure of
        // openImageRows.
        const ImageSizeCheck sizeCheck = [&](int rows, int cols, int, std::string* refusal) {
            EXPECT_EQ(rows, 3);
            EXPECT_EQ(cols, 4);
            if (c.refuseSize) *refusal = "Error: too large!";
            return !c.refuseSize;
        };
        std::vector<std::string> lines;
        StreamInput input;
        std::string failure;
        const bool opened = openImageRows(
            request, sizeCheck, [&](const std::string& line) { lines.push_back(line); }, "in",
            false, &input, &failure);
        EXPECT_EQ(failure, c.error);
        // Has to stop the test on a mismatch, since the lines after it use the reader that a
        // successful open leaves in input.
        ASSERT_EQ(opened, c.error.empty());
        if (!opened) continue;
        EXPECT_EQ(lines, BmpRowReader::positionLines());
        ASSERT_NE(input.rows, nullptr);
        EXPECT_EQ(input.rows->hasNoData(), c.noData.has_value());
        EXPECT_EQ(input.geo.noData, c.noData);
        std::vector<double> values(12);
        std::vector<unsigned char> flags(12, 9);
        ASSERT_TRUE(input.rows->read(0, 3, values.data(), flags.data(), &failure)) << failure;
        for (std::size_t k = 0; k < values.size(); ++k) {
            // Cells equal to the nodata value read as 0 with flag 1. Without a nodata value a 2
            // stays 2, and the flags are not looked at.
            const bool none = c.noData && grey.data[k] == 2;
            EXPECT_EQ(values[k], none ? 0.0 : grey.data[k]) << k;
            if (c.noData) {
                EXPECT_EQ(flags[k], none ? 1 : 0) << k;
            }
        }
    }
}

}  // namespace
