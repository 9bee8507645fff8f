// A run ended by a signal whose default would end it (SIGTERM, SIGINT,
// SIGHUP, SIGUSR1, SIGALRM, SIGQUIT, ...) leaves nothing of itself behind: no
// temporary file or private directory, and no run directory it made while
// that is still empty; it ends with status 128 + the signal (SIGQUIT: by the
// signal itself, after the cleanup). Writes that raise SIGXFSZ or SIGPIPE
// fail instead and take their error path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
using despeckle_test::startTool;
using despeckle_test::ToolSetting;
using despeckle_test::writeFile;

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
    // The three a terminal and a service manager send, at every delay; the
    // other signals whose default would end the run, at two.
    const int signals[] = {SIGTERM,   SIGINT,  SIGHUP, SIGQUIT, SIGUSR1,  SIGUSR2, SIGALRM,
                           SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGRTMIN, SIGRTMAX};
    int interrupted = 0;
    for (const auto& options : optionSets) {
        for (int sig : signals) {
            const bool usual = sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
            const std::vector<int> delaysMs =
                usual ? std::vector<int>{0, 60, 250, 700} : std::vector<int>{60, 250};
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
                const std::vector<std::string> left = tree(dir.path());
                if (sig == SIGQUIT && WIFSIGNALED(status)) {
                    // Cleaned up, then the default action: a death by the
                    // signal (with a core file where one is allowed).
                    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
                    status = W_EXITCODE(128 + SIGQUIT, 0);
                }
                ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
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
                // Either nothing arrived (the run directory is gone again),
                // or a complete BMP did, before a GeoTIFF still being written,
                // or both did and the signal came between the last rename
                // and the exit.
                if (left.size() == 4) {
                    EXPECT_EQ(left,
                              (std::vector<std::string>{"scene.bmp", "scene.bmp_TANOVEX",
                                                        "scene.bmp_TANOVEX/scene.bmp_T1.bmp",
                                                        "scene.bmp_TANOVEX/scene.bmp_T1.tif"}));
                } else if (left.size() > 1) {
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

// SIGXFSZ and SIGPIPE are ignored: a result written beyond the file size
// limit fails with the writer's line and status 1, a progress display that
// nobody reads any more no longer ends the run; neither leaves a temporary.
TEST(SignalCleanup, WritesThatRaiseASignalTakeTheirErrorPath) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> grey(1, 255);
    std::vector<std::vector<std::uint8_t>> pixels(300, std::vector<std::uint8_t>(300));
    for (auto& row : pixels)
        for (auto& p : row) p = static_cast<std::uint8_t>(grey(gen));
    const std::string bmp = makeGreyBmp(pixels);
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool fileSizeLimit;
        bool closedStderr;
        int status;
        std::vector<std::string> left;
    } cases[] = {
        {"a BMP result beyond ulimit -f",
         {"--looks", "2", "scene.bmp", "-o", "out.bmp"},
         true,
         false,
         1,
         {"scene.bmp"}},
        {"the classic result beyond ulimit -f",
         {"scene.bmp", "1", "0.5", "1", "0.5", "3", "3", "1"},
         true,
         false,
         1,
         {"scene.bmp", "scene.bmp_TANOVEX"}},
        {"--progress into a pipe closed at once",
         {"--looks", "2", "--progress", "scene.bmp", "-o", "out.bmp"},
         false,
         true,
         0,
         {"out.bmp", "scene.bmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        writeFile(dir.path() / "scene.bmp", bmp);
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        ToolSetting start;
        if (c.fileSizeLimit) start.fileSizeLimit = 64 << 10;  // the input is 91 KiB
        start.fileSizeSignal = true;
        start.stderrFd = c.closedStderr ? errPipe[1] : -1;
        const pid_t pid = startTool(c.args, dir.path(), start);
        ASSERT_GT(pid, 0);
        close(errPipe[1]);
        close(errPipe[0]);
        // A tool that hung would fail the test after 60 s, not hold it.
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; waited < 6000 && ended == 0; ++waited) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the run did not end within 60 s";
        }
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(tree(dir.path()), c.left);
    }
}

}  // namespace
