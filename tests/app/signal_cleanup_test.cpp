// A run ended by SIGTERM, SIGINT or SIGHUP leaves nothing of itself behind:
// no temporary file or private directory, and no run directory it made while
// that is still empty; it ends with status 128 + the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"

namespace {

using despeckle_test::makeGreyBmp;
using despeckle_test::ScratchDir;
using despeckle_test::writeFile;

// Starts the tool in `dir` with its output discarded; returns its pid.
pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<std::string> copies(args);
        std::string binary = DESPECKLE_BINARY;
        std::vector<char*> argv{binary.data()};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Waits until `pid` has set its handler for `sig` (the SigCgt mask of
// /proc/<pid>/status), so that a signal sent later reaches the tool's own
// handler and not the default action of a process still starting up.
bool waitUntilCatching(pid_t pid, int sig) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ull << (sig - 1))) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Every entry under `root`, relative to it.
std::vector<std::string> tree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        out.push_back(std::filesystem::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SignalCleanup, AnInterruptedRunLeavesNothingBehind) {
    // A scene large enough that the run takes a good fraction of a second.
    const int side = 900;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> grey(1, 255);
    std::vector<std::vector<std::uint8_t>> pixels(side, std::vector<std::uint8_t>(side));
    for (auto& row : pixels)
        for (auto& p : row) p = static_cast<std::uint8_t>(grey(gen));
    const std::string bmp = makeGreyBmp(pixels);

    std::vector<std::vector<std::string>> optionSets = {{}};
    if (gdalSupported()) optionSets.push_back({"--float"});
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    const int delaysMs[] = {0, 60, 250, 700};
    int interrupted = 0;
    for (const auto& options : optionSets) {
        for (int sig : signals) {
            for (int delay : delaysMs) {
                SCOPED_TRACE((options.empty() ? std::string("bmp") : options[0]) + ", signal " +
                             std::to_string(sig) + ", after " + std::to_string(delay) + " ms");
                ScratchDir dir;
                writeFile(dir.path() / "scene.bmp", bmp);
                std::vector<std::string> args = options;
                for (const char* a :
                     {"--threads", "2", "scene.bmp", "1", "0.45", "1.5", "1", "11", "5", "1"})
                    args.push_back(a);
                const pid_t pid = startTool(args, dir.path());
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(waitUntilCatching(pid, sig));
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                kill(pid, sig);
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
                const std::vector<std::string> left = tree(dir.path());
                if (WEXITSTATUS(status) == 0) {
                    // Finished before the signal: the results are complete.
                    EXPECT_NE(
                        std::find(left.begin(), left.end(), "scene.bmp_TANOVEX/scene.bmp_T1.bmp"),
                        left.end());
                    continue;
                }
                ++interrupted;
                EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
                for (const std::string& entry : left) {
                    EXPECT_EQ(entry.find(".despeckle-"), std::string::npos) << entry;
                    EXPECT_EQ(entry.find(".tmp"), std::string::npos) << entry;
                }
                // Either nothing arrived (the run directory is gone again) or
                // a complete BMP did, before a GeoTIFF still being written.
                if (left.size() > 1) {
                    EXPECT_EQ(left,
                              (std::vector<std::string>{"scene.bmp", "scene.bmp_TANOVEX",
                                                        "scene.bmp_TANOVEX/scene.bmp_T1.bmp"}));
                } else {
                    EXPECT_EQ(left, std::vector<std::string>{"scene.bmp"});
                }
            }
        }
    }
    // The delays are chosen so that most runs are still going.
    EXPECT_GT(interrupted, 0);
}

}  // namespace
