/*
 * Checks the step from a matrix of doubles to a written BMP, in two stages. The ToByteImage tests
 * compare grey levels directly, for the clamping modes and for mode -1, which stretches the range
 * of values onto 0 to 255. The ExportResult tests run exportResult on result_ in a scratch working
 * directory and check its status and stdout text and, on success, the pixels read back with
 * readBmp. Two of the failure tests also require that earlier contents survive.
 */
#include "imageio/result_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "imageio/bmp_reader.h"
#include "imageio/temp_files.h"

namespace {

using imageio_test::Bytes;
using imageio_test::TempDir;

Matrix<double> makeMatrix(int rows, int cols, const std::vector<double>& rowMajor) {
    Matrix<double> m;
    m.resize(rows, cols);
    for (int k = 0; k < rows * cols; ++k) m.data[k] = rowMajor[k];
    return m;
}

TEST(ToByteImage, ClampsAndRoundsAfterNarrowingToSinglePrecision) {
    // Halves go up: 0.5 must give 1, which rounding to even would make 0. 254.4999 is still below
    // 254.5 as a float and gives 254, whereas 254.49999999 is nearer to 254.5 than to the float
    // below it and gives 255. NaN compares false with every bound, so its result of 0 is pinned
    // here explicitly.
    const struct {
        double x;
        int grey;
    } cases[] = {
        {-0.2, 0},
        {0.5, 1},
        {127.5, 128},
        {254.4999, 254},
        {254.49999999, 255},  // 254.5 in single precision
        {0.49999999, 1},      // 0.5 in single precision
        {255.4, 255},
        {1000.0, 255},
        {0.0, 0},
        {255.0, 255},
        {1e300, 255},  // infinity in single precision
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    std::vector<double> values;
    for (const auto& c : cases) values.push_back(c.x);
    const Matrix<double> source = makeMatrix(1, static_cast<int>(values.size()), values);
    // Every mode other than -1 clamps.
    for (int mode : {1, 0, 2, -2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Matrix<int> grey;
        EXPECT_TRUE(toByteImage(source, grey, mode));
        ASSERT_EQ(grey.rows, 1);
        ASSERT_EQ(grey.cols, source.cols);
        for (int j = 0; j < source.cols; ++j)
            EXPECT_EQ(grey.elementAt(0, j), cases[j].grey) << "for " << cases[j].x;
    }
}

TEST(ToByteImage, WholeLevelsPassUnchangedAndTheShapeIsKept) {
    std::vector<double> levels(256);
    for (int k = 0; k < 256; ++k) levels[k] = k;
    const Matrix<double> source = makeMatrix(16, 16, levels);
    Matrix<int> grey;
    // A starting shape unlike the source shows that toByteImage resizes its output.
    grey.resize(3, 3);
    EXPECT_TRUE(toByteImage(source, grey, 1));
    ASSERT_EQ(grey.rows, 16);
    ASSERT_EQ(grey.cols, 16);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(grey.elementAt(k), k);
}

// Needs Matrix<double>::minValue and maxValue.
TEST(ToByteImage, StretchMapsTheRangeOntoTheGreyLevels) {
    // The minimum goes to 0 and the maximum to 255, the rest in proportion. For range 2 to 6, 3
    // gives 1 / 4 * 255 = 63.75, rounded to 64, and 5.5 gives 223.125, rounded to 223; for -10 to
    // 0, -2.5 gives 191.25, rounded to 191.
    const struct {
        const char* name;
        std::vector<double> values;
        std::vector<int> grey;
    } cases[] = {
        {"range 2 to 6", {2, 3, 4, 6, 5.5, 2.0000001}, {0, 64, 128, 255, 223, 0}},
        // 127.49999999 is 127.5 in single precision: narrowing comes first.
        {"range 0 to 255", {0, 255, 127.49999999, 127.4, 10, 254.6}, {0, 255, 128, 127, 10, 255}},
        {"negative range", {-10, -5, 0, -7.5, -2.5, -10}, {0, 128, 255, 64, 191, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix<double> source = makeMatrix(2, 3, c.values);
        Matrix<int> grey;
        EXPECT_TRUE(toByteImage(source, grey, -1));
        ASSERT_EQ(grey.rows, 2);
        ASSERT_EQ(grey.cols, 3);
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(grey.elementAt(k), c.grey[k]) << "for " << c.values[k];
    }
}

// Runs each export inside a private working directory, as the driver runs it
// inside the run directory.
class ExportResult : public testing::Test {
  protected:
    void SetUp() override {
        // The absolute starting path is saved before the move, so TearDown can return even when a
        // test has deleted its own working directory.
        startDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(startDir_); }

    int exportAs(const std::string& baseName, std::string* out) {
        testing::internal::CaptureStdout();
        const int status = exportResult(result_, noData_, baseName);
        *out = testing::internal::GetCapturedStdout();
        return status;
    }

    // Reads a written result back into grey levels, row-major.
    static std::vector<double> readBack(const std::string& name) {
        // The reader's own position lines are captured and dropped. Only channel 0 is returned,
        // copied into the vector before the local matrices are destroyed.
        Matrix<double> channels[3];
        std::string error;
        testing::internal::CaptureStdout();
        const int result = readBmp(channels, std::fopen(name.c_str(), "rb"), name, &error);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1) << error;
        return std::vector<double>(channels[0].data, channels[0].data + channels[0].size());
    }

    std::vector<std::string> entries() const { return imageio_test::directoryEntries(dir_.path()); }

    TempDir dir_;
    std::filesystem::path startDir_;
    Matrix<double> result_;
    std::vector<unsigned char> noData_;
};

// The stdout checks need Matrix<double>::minValue and maxValue.
TEST_F(ExportResult, WritesTheClampedResultUnderTheBaseName) {
    result_ = makeMatrix(2, 3, {3, 250.5, 100, 17.2, 128, 42});
    // The values are clamped and rounded but not stretched: 3 stays 3, and 250.5 becomes 251.
    const std::vector<double> expected = {3, 251, 100, 17, 128, 42};
    const std::string longBase(200, 'b');
    const struct {
        std::string base;
        std::string file;
    } cases[] = {
        {"scene", "scene_T1.bmp"},
        {"", "_T1.bmp"},
        {"scene(2)", "scene(2)_T1.bmp"},
        {longBase, longBase + "_T1.bmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string out;
        EXPECT_EQ(exportAs(c.base, &out), 0);
        // The range is printed from the doubles before rounding, hence 250.5 rather than 251.
        EXPECT_EQ(out,
                  "The min and max are 3.000000,250.500000.\n"
                  "Current position is 14.\n"
                  "Current position is 54.\n");
        EXPECT_EQ(entries(), std::vector<std::string>{c.file});  // no temporary left behind
        EXPECT_EQ(readBack(c.file), expected);
        // Each case expects its own file to be the sole entry, so the file must go before the next
        // one.
        std::filesystem::remove(c.file);
    }
}

TEST_F(ExportResult, OverwritesAnEarlierResult) {
    imageio_test::writeFile("scene_T1.bmp", std::string("an earlier, longer result file ......"));
    result_ = makeMatrix(1, 2, {7, 9});
    std::string out;
    EXPECT_EQ(exportAs("scene", &out), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"scene_T1.bmp"});
    EXPECT_EQ(readBack("scene_T1.bmp"), (std::vector<double>{7, 9}));
}

TEST_F(ExportResult, ResultNameTakenByADirectoryIsAWriteFailure) {
    ASSERT_EQ(mkdir("scene_T1.bmp", 0700), 0);
    // A directory with a file in it can be neither replaced by renaming a file over it nor removed
    // by rmdir, and the file's bytes show that it was left alone.
    imageio_test::writeFile("scene_T1.bmp/kept", std::string("untouched"));
    result_ = makeMatrix(1, 2, {7, 9});
    std::string out;
    EXPECT_EQ(exportAs("scene", &out), 1);
    // Starting at size - 2 skips the closing newline and finds the one before the last line. With
    // a single line rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
              "Error: this file can not be written! (scene_T1.bmp: Is a directory)\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"scene_T1.bmp"});
    EXPECT_TRUE(std::filesystem::is_directory("scene_T1.bmp"));
    EXPECT_EQ(imageio_test::readFile("scene_T1.bmp/kept"),
              Bytes({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
}

TEST_F(ExportResult, ReadOnlyDirectoryLeavesTheEarlierResult) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    const Bytes earlier = {'o', 'l', 'd'};
    imageio_test::writeFile("scene_T1.bmp", earlier);
    // Mode 0500 lets the owner list and read entries but not create one, so an export that needs a
    // new entry fails.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0500), 0);
    result_ = makeMatrix(1, 2, {7, 9});
    std::string out;
    const int status = exportAs("scene", &out);
    // Write permission is restored right after the export, since the directory's contents cannot
    // be deleted without it.
    chmod(dir_.path().c_str(), 0700);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
              "Error: this file can not be open! (scene_T1.bmp: Permission denied)\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"scene_T1.bmp"});
    EXPECT_EQ(imageio_test::readFile("scene_T1.bmp"), earlier);
}

TEST_F(ExportResult, WorkingDirectoryThatIsGoneCannotTakeTheFile) {
    // Creating any file in a removed directory fails, for root too.
    ASSERT_EQ(mkdir("gone", 0700), 0);
    // The process must be inside the directory before it is removed; rmdir then needs the absolute
    // path, as a relative one would be looked up inside the directory itself.
    std::filesystem::current_path("gone");
    ASSERT_EQ(rmdir((dir_.path() + "/gone").c_str()), 0);
    result_ = makeMatrix(1, 2, {7, 9});
    std::string out;
    EXPECT_EQ(exportAs("scene", &out), 1);
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
              "Error: this file can not be open! (scene_T1.bmp: No such file or directory)\n");
}

// result_ is left empty. The error is the whole output, so the min and max line must not be
// printed for an empty matrix.
TEST_F(ExportResult, EmptyResultIsReportedByTheWriter) {
    std::string out;
    EXPECT_EQ(exportAs("scene", &out), 1);
    EXPECT_EQ(out, "Error: this Image is wrong!\n");
    EXPECT_TRUE(entries().empty());
}

}  // namespace
