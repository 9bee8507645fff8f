/*
 * Checks how an input path is split into a directory and a base name, how the run directory's path
 * is built from those two, and how the process enters that directory and gets back. The split is
 * tested as pure string work on a table of paths, with no file touched. The other tests really
 * change the working directory inside a scratch directory, passing either a split path or a
 * hand-built one to enterRunDirectory and then looking at where the process ended up and what is
 * on disk.
 */
#include "app/run_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::ScratchDir;

struct SplitCase {
    const char* path;
    const char* directory;
    const char* baseName;
    const char* runDirectory;
};

TEST(InputPathSplit, DirectoryBaseNameAndRunDirectory) {
    // The directory ends at the last "/", and the base name stops before the last "(" of the final
    // component: "scene(4)(b).bmp" gives "scene(4)". Without a "(" there the extension stays, and
    // a "(" in a parent directory has no effect.
    const SplitCase cases[] = {
        {"/data/scene(4).bmp", "/data", "scene", "/data/scene_TANOVEX"},
        {"/data/scene.bmp", "/data", "scene.bmp", "/data/scene.bmp_TANOVEX"},
        {"/data/scene(4)(b).bmp", "/data", "scene(4)", "/data/scene(4)_TANOVEX"},
        {"/runs(old)/scene.bmp", "/runs(old)", "scene.bmp", "/runs(old)/scene.bmp_TANOVEX"},
        {"/data/(a).bmp", "/data", "", "/data/_TANOVEX"},
        {"/data/scene", "/data", "scene", "/data/scene_TANOVEX"},
        {"data/sample.bmp", "data", "sample.bmp", "data/sample.bmp_TANOVEX"},
        {"old(1)/sub/x.bmp", "old(1)/sub", "x.bmp", "old(1)/sub/x.bmp_TANOVEX"},
        // No "/": the run directory goes into the working directory.
        {"scene.bmp", ".", "scene.bmp", "./scene.bmp_TANOVEX"},
        {"scene(2).bmp", ".", "scene", "./scene_TANOVEX"},
        {"(2).bmp", ".", "", "./_TANOVEX"},
        // The only "/" is the root's.
        {"/scene.bmp", "", "scene.bmp", "/scene.bmp_TANOVEX"},
        {"a/b/", "a/b", "", "a/b/_TANOVEX"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.path);
        const InputPath split = splitInputPath(c.path);
        EXPECT_EQ(split.directory, c.directory);
        EXPECT_EQ(split.baseName, c.baseName);
        // The path is directory, "/", base name and "_TANOVEX", so the root's empty directory
        // still yields "/scene.bmp_TANOVEX".
        EXPECT_EQ(runDirectoryPath(split), c.runDirectory);
    }
}

// Every test here changes the process's working directory; the fixture puts
// it back so that the other tests of the binary are not affected.
class RunDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override { original_ = fs::current_path(); }
    // Runs before scratch_ is destroyed, so the process has left the scratch directory by the time
    // it is removed.
    void TearDown() override { fs::current_path(original_); }

    // Identifies a directory without its path; a failed stat is reported as a test failure and
    // yields 0.
    static ino_t inodeOf(const char* path) {
        struct stat st {};
        EXPECT_EQ(stat(path, &st), 0);
        return st.st_ino;
    }

    ScratchDir scratch_;
    fs::path original_;
};

TEST_F(RunDirectoryTest, CreatesAnAbsentRunDirectoryAndEntersIt) {
    const InputPath input{scratch_.path().string(), "scene.bmp"};
    ASSERT_TRUE(enterRunDirectory(input));
    EXPECT_EQ(fs::current_path(), scratch_.path() / "scene.bmp_TANOVEX");
}

TEST_F(RunDirectoryTest, ReusesAnExistingRunDirectoryWithItsContents) {
    const fs::path runDir = scratch_.path() / "scene_TANOVEX";
    fs::create_directory(runDir);
    despeckle_test::writeFile(runDir / "earlier.txt", "kept");
    ASSERT_TRUE(enterRunDirectory({scratch_.path().string(), "scene"}));
    EXPECT_EQ(fs::current_path(), runDir);
    // The relative name also shows that the process is inside the run directory.
    EXPECT_EQ(despeckle_test::readFile("earlier.txt"), "kept");
}

TEST_F(RunDirectoryTest, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
    fs::create_directory(scratch_.path() / "sub");
    fs::current_path(scratch_.path());
    ASSERT_TRUE(enterRunDirectory(splitInputPath("sub/scene(3).bmp")));
    EXPECT_EQ(fs::current_path(), scratch_.path() / "sub" / "scene_TANOVEX");
}

TEST_F(RunDirectoryTest, FailsWithoutChangeWhenTheNameIsARegularFile) {
    despeckle_test::writeFile(scratch_.path() / "scene.bmp_TANOVEX", "a file");
    fs::current_path(scratch_.path());
    EXPECT_FALSE(enterRunDirectory(splitInputPath("scene.bmp")));
    EXPECT_EQ(fs::current_path(), scratch_.path());
    EXPECT_TRUE(fs::is_regular_file("scene.bmp_TANOVEX"));
}

TEST_F(RunDirectoryTest, FailsWithoutCreatingAnythingWhenTheDirectoryPartIsMissing) {
    fs::current_path(scratch_.path());
    EXPECT_FALSE(enterRunDirectory(splitInputPath("missing/scene.bmp")));
    EXPECT_EQ(fs::current_path(), scratch_.path());
    // An empty listing shows that the missing parent was not created on the way.
    EXPECT_TRUE(scratch_.entries().empty());
}

TEST_F(RunDirectoryTest, StartingDirectoryIsRestoredAfterEnteringTheRunDirectory) {
    fs::current_path(scratch_.path());
    // Must be constructed before enterRunDirectory, since it records the directory current at that
    // moment.
    const StartingDirectory start;
    ASSERT_TRUE(start.recorded());
    ASSERT_TRUE(enterRunDirectory(splitInputPath("scene.bmp")));
    // Without this check, restore() would pass even if the directory had never changed.
    ASSERT_NE(fs::current_path(), scratch_.path());
    ASSERT_TRUE(start.restore());
    EXPECT_EQ(fs::current_path(), scratch_.path());
}

// The starting directory is held as a descriptor, so a directory whose path
// is longer than any path buffer can still be returned to.
TEST_F(RunDirectoryTest, StartingDirectoryDeeperThanPathMaxIsRestored) {
    fs::current_path(scratch_.path());
    const std::string component(200, 'd');
    // Each step uses a relative name of 200 characters, so no single call receives the long path.
    for (int depth = 0; depth < 30; ++depth) {  // about 6000 characters deep
        ASSERT_EQ(mkdir(component.c_str(), 0777), 0);
        ASSERT_EQ(chdir(component.c_str()), 0);
    }
    const ino_t deep = inodeOf(".");
    const StartingDirectory start;
    ASSERT_TRUE(start.recorded());
    ASSERT_TRUE(enterRunDirectory(splitInputPath("scene.bmp")));
    // Moves far away, so that restore() cannot succeed by just going up one level.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_TRUE(start.restore());
    EXPECT_EQ(inodeOf("."), deep);
}

}  // namespace
