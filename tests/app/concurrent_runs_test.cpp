// Several runs of the tool at once on the same input share its run directory:
// each creates it or finds it made by another, writes its own temporary file
// and renames it over the result. All must succeed and leave exactly one
// complete result, the one a single run writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;

struct Started {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Starts the tool in `dir` without waiting; its output streams go to files.
Started start(const std::vector<std::string>& args, const fs::path& dir, int index) {
    Started s;
    s.out = dir / ("run" + std::to_string(index) + ".out");
    s.err = dir / ("run" + std::to_string(index) + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, s.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, s.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string binary = DESPECKLE_BINARY;
    std::vector<std::string> copies(args);
    std::vector<char*> argv = {binary.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&s.pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

int waitFor(const Started& s) {
    int status = 0;
    if (s.pid < 0 || waitpid(s.pid, &status, 0) != s.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(ConcurrentRuns, EightRunsOnOneInputLeaveOneCompleteResult) {
    constexpr int kRuns = 8;
    // Large enough that the runs overlap in every stage.
    std::vector<std::vector<std::uint8_t>> scene(96, std::vector<std::uint8_t>(90));
    for (std::size_t r = 0; r < scene.size(); ++r)
        for (std::size_t c = 0; c < scene[r].size(); ++c)
            scene[r][c] = static_cast<std::uint8_t>(c < 45 ? 60 + (r * c) % 23 : 170 + r % 31);
    const std::vector<std::string> args = {"../scene.bmp", "1", "0.5", "1", "1", "7", "5", "1"};

    // What a single run writes.
    ScratchDir solo;
    writeFile(solo.path() / "scene.bmp", makeGreyBmp(scene));
    fs::create_directory(solo.path() / "cwd");
    const ToolRun single = runTool(args, solo.path() / "cwd");
    ASSERT_EQ(single.status, 0) << single.out;
    const std::string expected = readFile(solo.path() / "scene.bmp_TANOVEX" / "scene.bmp_T1.bmp");
    ASSERT_GT(expected.size(), 1078u);

    ScratchDir dir;
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(scene));
    const fs::path runDir = dir.path() / "scene.bmp_TANOVEX";
    // The first round races to create the run directory, the second finds it
    // with a result in it that every run replaces.
    for (const char* round : {"run directory absent", "earlier result present"}) {
        SCOPED_TRACE(round);
        std::vector<Started> runs;
        for (int k = 0; k < kRuns; ++k) {
            // Each run has a working directory of its own for its output files.
            const fs::path cwd = dir.path() / ("cwd" + std::to_string(k));
            fs::create_directories(cwd);
            runs.push_back(start(args, cwd, k));
        }
        for (int k = 0; k < kRuns; ++k) {
            SCOPED_TRACE("run " + std::to_string(k));
            EXPECT_EQ(waitFor(runs[k]), 0) << readFile(runs[k].out);
            EXPECT_EQ(readFile(runs[k].err), "");
        }
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(runDir))
            entries.push_back(e.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{"scene.bmp_T1.bmp"});
        EXPECT_TRUE(readFile(runDir / "scene.bmp_T1.bmp") == expected);
    }
}

}  // namespace
