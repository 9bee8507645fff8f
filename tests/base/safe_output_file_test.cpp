// SafeOutputFile: the temporary's name, its reservation beside the final
// name, and what is left on disk after a commit, a failed commit and an
// abandoned write.
#include "base/safe_output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "safe-output-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // name -> content ("<dir>" for a directory), sorted by name.
    std::vector<std::pair<std::string, std::string>> entries() const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& e : fs::directory_iterator(path_)) {
            const std::string name = e.path().filename().string();
            if (e.is_directory()) {
                found.emplace_back(name, "<dir>");
            } else {
                std::ifstream in(e.path(), std::ios::binary);
                found.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

  private:
    std::string path_;
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string pidText() { return std::to_string(static_cast<long>(getpid())); }

TEST(SafeOutputFile, TemporaryNameSitsBesideTheFinalName) {
    const std::string pid = pidText();
    const struct {
        const char* finalName;
        const char* suffix;
        unsigned attempt;
        std::string expected;
    } cases[] = {
        {"scene_T1.bmp", ".tmp", 0, "despeckle-" + pid + "-0.tmp"},
        {"run/scene_T1.bmp", ".tmp", 7, "run/despeckle-" + pid + "-7.tmp"},
        {"/a/b/scene_T1.tif", ".tif.tmp", 999, "/a/b/despeckle-" + pid + "-999.tif.tmp"},
        {"dir/", ".tmp", 1, "dir/despeckle-" + pid + "-1.tmp"},
        {"", ".tmp", 0, "despeckle-" + pid + "-0.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finalName);
        EXPECT_EQ(safeOutputTemporaryName(c.finalName, c.suffix, c.attempt), c.expected);
    }
}

// What the directory holds after each way a write can end: only a commit
// replaces the final file, and no way leaves a temporary behind.
TEST(SafeOutputFile, OnlyACommitReplacesTheFinalFile) {
    enum class End { kCommit, kDiscard, kDestroy };
    const struct {
        const char* name;
        bool earlier;  // "out.bin" exists with "old" before the write
        End end;
        const char* expectedContent;  // of "out.bin"; null: no such file
    } cases[] = {
        {"commit, no earlier file", false, End::kCommit, "new"},
        {"commit over an earlier file", true, End::kCommit, "new"},
        {"discard keeps the earlier file", true, End::kDiscard, "old"},
        {"discard without an earlier file", false, End::kDiscard, nullptr},
        {"abandoned: the destructor cleans up", true, End::kDestroy, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string finalName = dir.file("out.bin");
        if (c.earlier) writeText(finalName, "old");
        {
            SafeOutputFile out;
            ASSERT_TRUE(out.create(finalName, ".tmp"));
            EXPECT_EQ(out.finalName(), finalName);
            EXPECT_EQ(out.temporaryName(), dir.file("despeckle-" + pidText() + "-0.tmp"));
            std::FILE* stream = out.takeStream();
            ASSERT_NE(stream, nullptr);
            ASSERT_GE(std::fputs("new", stream), 0);
            ASSERT_EQ(std::fclose(stream), 0);
            if (c.end == End::kCommit) {
                EXPECT_TRUE(out.commit());
                EXPECT_EQ(out.temporaryName(), "");
            }
            if (c.end == End::kDiscard) out.discard();
        }
        std::vector<std::pair<std::string, std::string>> expected;
        if (c.expectedContent != nullptr) expected.emplace_back("out.bin", c.expectedContent);
        EXPECT_EQ(dir.entries(), expected);
    }
}

// A name already on disk, whoever made it, is never reused: the next free
// one is taken, and the files in the way are left alone.
TEST(SafeOutputFile, TakenTemporaryNamesAreSkipped) {
    ScratchDir dir;
    const std::string taken0 = "despeckle-" + pidText() + "-0.tmp";
    const std::string taken1 = "despeckle-" + pidText() + "-1.tmp";
    writeText(dir.file(taken0), "another run's");
    ASSERT_EQ(mkdir(dir.file(taken1).c_str(), 0700), 0);
    SafeOutputFile out;
    ASSERT_TRUE(out.create(dir.file("out.bin"), ".tmp"));
    EXPECT_EQ(out.temporaryName(), dir.file("despeckle-" + pidText() + "-2.tmp"));
    out.closeDescriptor();
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(dir.entries(), (std::vector<std::pair<std::string, std::string>>{
                                 {taken0, "another run's"}, {taken1, "<dir>"}, {"out.bin", ""}}));
}

TEST(SafeOutputFile, EveryNameTakenIsReportedAsExists) {
    ScratchDir dir;
    for (unsigned k = 0; k < 1000; ++k)
        writeText(safeOutputTemporaryName(dir.file("out.bin"), ".tmp", k), "");
    SafeOutputFile out;
    EXPECT_FALSE(out.create(dir.file("out.bin"), ".tmp"));
    EXPECT_EQ(out.errorNumber(), EEXIST);
    EXPECT_EQ(out.temporaryName(), "");
    EXPECT_EQ(dir.entries().size(), 1000u);
}

TEST(SafeOutputFile, CreateFailureGivesTheReason) {
    ScratchDir dir;
    writeText(dir.file("plain"), "x");
    const struct {
        const char* name;
        std::string finalName;
        int errorNumber;
    } cases[] = {
        {"missing directory", dir.file("missing/out.bin"), ENOENT},
        {"a file where the directory should be", dir.file("plain/out.bin"), ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SafeOutputFile out;
        EXPECT_FALSE(out.create(c.finalName, ".tmp"));
        EXPECT_EQ(out.errorNumber(), c.errorNumber);
        EXPECT_EQ(out.temporaryName(), "");
    }
}

// A final name taken by a directory with content makes the rename fail; the
// directory stays, the temporary goes.
TEST(SafeOutputFile, FailedCommitRemovesTheTemporary) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("out.bin").c_str(), 0700), 0);
    writeText(dir.file("out.bin/kept"), "kept");
    SafeOutputFile out;
    ASSERT_TRUE(out.create(dir.file("out.bin"), ".tmp"));
    out.closeDescriptor();
    EXPECT_FALSE(out.commit());
    EXPECT_TRUE(out.errorNumber() == EISDIR || out.errorNumber() == ENOTEMPTY ||
                out.errorNumber() == EEXIST)
        << out.errorNumber();
    EXPECT_EQ(out.temporaryName(), "");
    EXPECT_EQ(dir.entries(),
              (std::vector<std::pair<std::string, std::string>>{{"out.bin", "<dir>"}}));
}

// A second create gives up the first temporary.
TEST(SafeOutputFile, CreatingAgainDiscardsTheFirstTemporary) {
    ScratchDir dir;
    SafeOutputFile out;
    ASSERT_TRUE(out.create(dir.file("a.bin"), ".tmp"));
    ASSERT_TRUE(out.create(dir.file("b.bin"), ".other"));
    EXPECT_EQ(out.temporaryName(), dir.file("despeckle-" + pidText() + "-0.other"));
    out.closeDescriptor();
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(dir.entries(), (std::vector<std::pair<std::string, std::string>>{{"b.bin", ""}}));
}

}  // namespace
