// SafeOutputFile: the private directory and temporary beside the final name,
// what is left on disk after a commit, a failed commit and an abandoned
// write, and that a link planted by someone else redirects nothing.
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

// The temporary lives in a directory of its own beside the final name, that
// only this user may change.
TEST(SafeOutputFile, TemporarySitsInAPrivateDirectoryBesideTheFinalName) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("run").c_str(), 0777), 0);
    const struct {
        std::string finalName;
        const char* suffix;
        std::string directoryPrefix;
    } cases[] = {
        {dir.file("scene_T1.bmp"), ".tmp", dir.file(".despeckle-")},
        {dir.file("run/scene_T1.tif"), ".tif.tmp", dir.file("run/.despeckle-")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finalName);
        SafeOutputFile out;
        ASSERT_TRUE(out.create(c.finalName, c.suffix));
        EXPECT_EQ(out.directoryName().rfind(c.directoryPrefix, 0), 0u) << out.directoryName();
        EXPECT_EQ(out.directoryName().size(), c.directoryPrefix.size() + 6);
        EXPECT_EQ(out.temporaryName(), out.directoryName() + "/despeckle" + c.suffix);
        struct stat st {};
        ASSERT_EQ(stat(out.directoryName().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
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
            EXPECT_EQ(out.temporaryName(), out.directoryName() + "/despeckle.tmp");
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

// Two outputs written at once beside each other, as two runs in one run
// directory, get separate private directories; entries of others are left
// alone.
TEST(SafeOutputFile, OutputsWrittenAtOnceDoNotShareATemporary) {
    ScratchDir dir;
    writeText(dir.file("despeckle.tmp"), "another run's");
    SafeOutputFile first;
    SafeOutputFile second;
    ASSERT_TRUE(first.create(dir.file("a.bin"), ".tmp"));
    ASSERT_TRUE(second.create(dir.file("b.bin"), ".tmp"));
    EXPECT_NE(first.directoryName(), second.directoryName());
    first.closeDescriptor();
    second.closeDescriptor();
    EXPECT_TRUE(first.commit());
    EXPECT_TRUE(second.commit());
    EXPECT_EQ(dir.entries(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"a.bin", ""}, {"b.bin", ""}, {"despeckle.tmp", "another run's"}}));
}

// A link planted at the final name is replaced by the result, not followed:
// the file it points at keeps its bytes. The result has the permissions a
// new file of the user gets.
TEST(SafeOutputFile, ALinkAtTheFinalNameIsReplacedNotFollowed) {
    ScratchDir dir;
    writeText(dir.file("victim"), "precious");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("out.bin").c_str()), 0);
    const mode_t mask = umask(022);
    SafeOutputFile out;
    ASSERT_TRUE(out.create(dir.file("out.bin"), ".tmp"));
    std::FILE* stream = out.takeStream();
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("new", stream), 0);
    ASSERT_EQ(std::fclose(stream), 0);
    ASSERT_TRUE(out.commit());
    umask(mask);
    EXPECT_EQ(dir.entries(), (std::vector<std::pair<std::string, std::string>>{
                                 {"out.bin", "new"}, {"victim", "precious"}}));
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("out.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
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
    EXPECT_EQ(out.temporaryName(), out.directoryName() + "/despeckle.other");
    out.closeDescriptor();
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(dir.entries(), (std::vector<std::pair<std::string, std::string>>{{"b.bin", ""}}));
}

// Companions of the final name: with suffixes set, a commit removes those
// that are regular files or links (the link itself, its target kept) and
// leaves other kinds of entry and other names alone.
TEST(SafeOutputFile, ACommitRemovesTheEarlierResultsCompanions) {
    struct SuffixesSet {
        SuffixesSet() { SafeOutputFile::setCompanionSuffixes({".aux.xml", ".ovr", ".msk"}); }
        ~SuffixesSet() { SafeOutputFile::setCompanionSuffixes({}); }
    } suffixes;
    enum class Kind { kFile, kLinkToOutside, kDanglingLink, kDirectory };
    const struct {
        const char* name;
        const char* entry;  // beside out.tif
        Kind kind;
        bool removed;
    } cases[] = {
        {"statistics", "out.tif.aux.xml", Kind::kFile, true},
        {"overviews", "out.tif.ovr", Kind::kFile, true},
        {"mask as a link: the link goes, its target stays", "out.tif.msk", Kind::kLinkToOutside,
         true},
        {"dangling link", "out.tif.ovr", Kind::kDanglingLink, true},
        {"a directory of a companion's name stays", "out.tif.ovr", Kind::kDirectory, false},
        {"another suffix stays", "out.tif.tfw", Kind::kFile, false},
        {"another result's companion stays", "other.tif.ovr", Kind::kFile, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ScratchDir outside;
        const std::string finalName = dir.file("out.tif");
        writeText(finalName, "old");
        writeText(outside.file("target"), "not ours");
        const std::string entry = dir.file(c.entry);
        switch (c.kind) {
            case Kind::kFile:
                writeText(entry, "stale");
                break;
            case Kind::kLinkToOutside:
                fs::create_symlink(outside.file("target"), entry);
                break;
            case Kind::kDanglingLink:
                fs::create_symlink(dir.file("nowhere"), entry);
                break;
            case Kind::kDirectory:
                fs::create_directory(entry);
                break;
        }
        SafeOutputFile out;
        ASSERT_TRUE(out.create(finalName, ".tmp"));
        std::FILE* stream = out.takeStream();
        ASSERT_NE(stream, nullptr);
        ASSERT_GE(std::fputs("new", stream), 0);
        ASSERT_EQ(std::fclose(stream), 0);
        EXPECT_TRUE(out.commit());
        std::error_code ec;
        EXPECT_EQ(fs::symlink_status(entry, ec).type() != fs::file_type::not_found, !c.removed);
        EXPECT_EQ(outside.entries(),
                  (std::vector<std::pair<std::string, std::string>>{{"target", "not ours"}}));
        std::ifstream in(finalName);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    }
}

}  // namespace
