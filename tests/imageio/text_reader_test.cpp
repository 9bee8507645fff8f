/*
 * Checks readTextMatrix on small files: how it splits text into two counts and row-major values,
 * which counts give an empty result, and the exact error line for each kind of bad input. Most
 * tests write a text to "scene.bin" in a temporary directory, read it through the path without
 * ".bin", then compare the return value, the error string and the channel. The last tests cover
 * the optional size check, an absent file and entries that are not regular files.
 */
#include "imageio/text_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "imageio/temp_files.h"

namespace {

using imageio_test::TempDir;

// GoogleTest builds a new fixture for each test, but the cases looped over inside one test share
// channel_ and error_, so what one case leaves there is seen by the next.
class ReadTextMatrix : public testing::Test {
  protected:
    // Writes `text` to "<dir>/scene.bin" and reads it through the path "<dir>/scene".
    bool read(const std::string& text) {
        imageio_test::writeFile(dir_.file("scene.bin"), text);
        return readTextMatrix(base(), channel_, &error_);
    }
    std::string base() const { return dir_.file("scene"); }
    std::string binName() const { return dir_.file("scene.bin"); }

    // The shape is asserted first because a mismatch returns from here before the loop could index
    // past either side; rowMajor must hold rows * cols values.
    void expectValues(int rows, int cols, const std::vector<double>& rowMajor) {
        ASSERT_EQ(channel_.rows, rows);
        ASSERT_EQ(channel_.cols, cols);
        for (int k = 0; k < rows * cols; ++k) EXPECT_EQ(channel_.elementAt(k), rowMajor[k]) << k;
    }
    void expectEmpty() {
        EXPECT_EQ(channel_.rows, 0);
        EXPECT_EQ(channel_.cols, 0);
        EXPECT_EQ(channel_.data, nullptr);
    }

    TempDir dir_;
    Matrix<double> channel_;
    std::string error_;
};

TEST_F(ReadTextMatrix, ItemsMayStandOnLinesInAnyWay) {
    const char* const layouts[] = {
        "2 3 1 2 3 4 5 6",
        "2\n3\n1 2 3\n4 5 6\n",
        "2 3\n1\n2\n3\n4\n5\n6\n",
        "\t 2\r\n3 1\t2  3\n\n4\v5\f6   \n\n",
        "2 3 1 2 3 4 5 6 and whatever follows is never read",
    };
    for (const char* text : layouts) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        // Emptied so that the previous layout's identical values cannot pass for the result of
        // this read.
        channel_.resize(0, 0);
        EXPECT_TRUE(read(text));
        EXPECT_EQ(error_, "");
        expectValues(2, 3, {1, 2, 3, 4, 5, 6});
    }
}

// Expected values are floats widened to double, since 0.1f and 0.1 differ as doubles. 1e-50 lies
// below the smallest float and becomes 0 without an error; 254.49999999 rounds to 254.5 because
// floats there are 2^-16 apart.
TEST_F(ReadTextMatrix, ValuesAreReadInSinglePrecision) {
    EXPECT_TRUE(read("2 4\n1.5e2 2E-1 -3.25e+1 0.1\n+7 .5e1 1e-50 254.49999999\n"));
    EXPECT_EQ(error_, "");
    expectValues(
        2, 4,
        {150.0, static_cast<double>(0.2f), -32.5, static_cast<double>(0.1f), 7.0, 5.0, 0.0, 254.5});
}

// These reads succeed with no error. A count has to be a whole integer token, so "2.5" and "3x"
// are unusable, and a huge negative count is treated like -1, whereas a huge positive one is an
// error.
TEST_F(ReadTextMatrix, MissingOrUnusableCountsGiveAnEmptyChannel) {
    const char* const texts[] = {"",
                                 "  \n",
                                 "2",
                                 "0 3 1 2 3",
                                 "2 0",
                                 "-1 3 1 2 3",
                                 "2.5 3 1 2 3",
                                 "x 3 1 2 3",
                                 "3x 2 1 2 3 4 5 6",
                                 "2 three 1 2 3 4 5 6",
                                 "-99999999999999999999 1 1"};
    for (const char* text : texts) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_TRUE(read(text));
        EXPECT_EQ(error_, "");
        expectEmpty();
    }
}

TEST_F(ReadTextMatrix, RejectsMalformedContentWithOneReasonEach) {
    const std::string name = binName();
    const struct {
        // Counts are quoted as written, even beyond 64 bits, and value positions start at 1. Six
        // values need at least 11 characters with their separators: "1 2 3 4" has 7 and is too
        // short, while "1.0 2.0 3.0 4.0" has 15, so the shortage appears only at value 5. 1e40
        // fits a double but not a float, hence not finite.
        const char* text;
        std::string error;
    } cases[] = {
        {"100000 100000 1 2", "Error: " + name + " declares too many values (100000 x 100000)!"},
        {"3000000000 1 5", "Error: " + name + " declares too many values (3000000000 x 1)!"},
        {"99999999999999999999999 2 1",
         "Error: " + name + " declares too many values (99999999999999999999999 x 2)!"},
        {"2 3 1 2 3 4", "Error: " + name + " is too short to hold its 2 x 3 values!"},
        {"2 3", "Error: " + name + " is too short to hold its 2 x 3 values!"},
        {"1 1", "Error: " + name + " is too short to hold its 1 x 1 values!"},
        {"2 3\n1.0 2.0 3.0 4.0\n", "Error: " + name + " holds no number at value 5 of 6!"},
        {"2 3 1 2 x 4 5 6", "Error: " + name + " holds no number at value 3 of 6!"},
        {"1 2 1.5abc 2", "Error: " + name + " holds no number at value 1 of 2!"},
        {"1 2 1 2,5", "Error: " + name + " holds no number at value 2 of 2!"},
        {"2 2 1 2 3 nan", "Error: " + name + " holds no finite number at value 4 of 4!"},
        {"2 2 1 inf 3 4", "Error: " + name + " holds no finite number at value 2 of 4!"},
        {"2 2 -Infinity 2 3 4", "Error: " + name + " holds no finite number at value 1 of 4!"},
        {"2 2 1 2 1e40 4", "Error: " + name + " holds no finite number at value 3 of 4!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        channel_.resize(0, 0);
        EXPECT_FALSE(read(c.text));
        EXPECT_EQ(error_, c.error);
        // Even when the last value is the bad one, the good values before it must not remain in
        // the channel.
        expectEmpty();
    }
}

// The caller's size check sees the counts before the channel is sized; when it
// refuses, its line is the error and no value is read. Counts that the file
// cannot hold never reach it.
TEST_F(ReadTextMatrix, SizeCheckComesBeforeTheChannelIsSized) {
    // In the second case the trailing "x" would be an error of its own, so getting the refusal
    // line proves that no value was parsed. A zero count succeeds without consulting the check.
    const struct {
        const char* text;
        bool accept;
        bool called;
        std::string error;
    } cases[] = {
        {"2 3 1 2 3 4 5 6", true, true, ""},
        {"2 3 1 2 3 4 5 x", false, true, "Error: scene is refused!"},
        {"2 3 1 2", true, false, "Error: " + binName() + " is too short to hold its 2 x 3 values!"},
        {"0 3", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        channel_.resize(0, 0);
        // Written directly because read() passes no size check.
        imageio_test::writeFile(binName(), c.text);
        bool called = false;
        const bool ok = readTextMatrix(base(), channel_, &error_,
                                       [&](int rows, int cols, int channels, std::string* error) {
                                           called = true;
                                           EXPECT_EQ(rows, 2);
                                           EXPECT_EQ(cols, 3);
                                           EXPECT_EQ(channels, 1);
                                           if (!c.accept) *error = "Error: scene is refused!";
                                           return c.accept;
                                       });
        EXPECT_EQ(called, c.called);
        EXPECT_EQ(error_, c.error);
        EXPECT_EQ(ok, c.error.empty());
        // An accepting check is not enough: "0 3" has accept set but never calls it, and leaves
        // the channel empty.
        if (c.called && c.accept) {
            expectValues(2, 3, {1, 2, 3, 4, 5, 6});
        } else {
            expectEmpty();
        }
    }
}

// Here the message carries the path as the caller gave it, while the content errors name the
// ".bin" file.
TEST_F(ReadTextMatrix, MissingFileIsNamedWithoutItsExtension) {
    EXPECT_FALSE(readTextMatrix(base(), channel_, &error_));
    EXPECT_EQ(error_, "Error! " + base() + " can not be opened!");
    expectEmpty();
}

// A directory cannot be read as a matrix; a FIFO without a writer would block
// the reader and a device like /dev/zero would never end: each is refused
// without reading.
TEST_F(ReadTextMatrix, OnlyRegularFilesAreRead) {
    const struct {
        const char* label;
        // Each maker returns 0 on success, as the system calls it wraps do.
        int (*make)(const std::string& path);
    } cases[] = {
        {"directory", [](const std::string& path) { return mkdir(path.c_str(), 0700); }},
        {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }},
        {"link to /dev/zero",
         [](const std::string& path) { return symlink("/dev/zero", path.c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory per case, since every entry takes the name "scene.bin" and creating it
        // twice in one place would fail.
        TempDir dir;
        const std::string base = dir.file("scene");
        ASSERT_EQ(c.make(base + ".bin"), 0);
        EXPECT_FALSE(readTextMatrix(base, channel_, &error_));
        EXPECT_EQ(error_, "Error: " + base + ".bin is not a regular file!");
        expectEmpty();
    }
}

}  // namespace
