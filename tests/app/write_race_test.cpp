// Another user who may write the run directory keeps replacing every entry
// in it by a link to a file of the tool's user outside it, while runs write
// their results there: the file the links point at never changes, and every
// run either succeeds or fails with one line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::writeFile;

constexpr uid_t kNobody = 65534;

// Forks the attacker: as `nobody`, it replaces every entry of `dir` that is
// not a directory by a link to `target`, over and over, until killed (or for
// 60 s at most).
pid_t startAttacker(const fs::path& dir, const fs::path& target) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string staged = (dir / ".planted").string();
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name == ".planted" || e.is_directory(ec)) continue;
            unlink(staged.c_str());
            if (symlink(target.c_str(), staged.c_str()) == 0)
                rename(staged.c_str(), e.path().c_str());
        }
    }
    _exit(0);
}

TEST(WriteRace, LinksPlantedInTheRunDirectoryRedirectNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the attacker as another user";
    ScratchDir dir;
    const std::vector<std::vector<std::uint8_t>> pixels(120, std::vector<std::uint8_t>(110, 90));
    writeFile(dir.path() / "scene.bmp", makeGreyBmp(pixels));
    // The tool user's precious file, outside the run directory.
    const fs::path sentinel = dir.path() / "sentinel";
    writeFile(sentinel, "precious");
    chmod(sentinel.c_str(), 0644);
    // A run directory (and an output folder) that the other user may write.
    const fs::path runDir = dir.path() / "scene.bmp_TANOVEX";
    const fs::path outDir = dir.path() / "shared";
    for (const fs::path& d : {runDir, outDir}) {
        fs::create_directory(d);
        chmod(d.c_str(), 0777);
    }
    chmod(dir.path().c_str(), 0755);
    const pid_t attackers[] = {startAttacker(runDir, sentinel), startAttacker(outDir, sentinel)};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<std::vector<std::string>> runs = {
        {"scene.bmp", "1", "0.5", "1", "1", "5", "3", "1"},
        {"--looks", "2", "scene.bmp", "-o", "shared/out.bmp"},
    };
    if (gdalSupported()) {
        runs.push_back({"--float", "scene.bmp", "1", "0.5", "1", "1", "5", "3", "1"});
        runs.push_back({"--looks", "2", "scene.bmp", "-o", "shared/out.tif"});
    }
    for (int round = 0; round < 3; ++round) {
        for (const auto& args : runs) {
            SCOPED_TRACE(args[0] + " " + args.back() + ", round " + std::to_string(round));
            const ToolRun run = runTool(args, dir.path());
            EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << run.err;
            int errorLines = 0;
            for (const std::string& line : splitLines(run.out + run.err))
                if (line.rfind("Error", 0) == 0) ++errorLines;
            EXPECT_EQ(errorLines, run.status == 0 ? 0 : 1) << run.out << run.err;
            EXPECT_EQ(readFile(sentinel), "precious");
        }
    }
    for (const pid_t pid : attackers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(readFile(sentinel), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(sentinel.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
