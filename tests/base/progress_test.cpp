// The progress bar: its line, its drawing from several threads, and the tool
// on a terminal, where the bar appears on standard error and standard output
// keeps its bytes.
#include "base/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/tool_runner.h"

namespace {

using despeckle_test::makeGreyBmp;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

TEST(ProgressLine, ShowsStagePercentBarAndTimes) {
    struct Case {
        const char* stage;
        std::int64_t done, total;
        double elapsed;
        bool complete;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Region growing", 42, 100, 12.3, false,
         "Region growing        42% [########            ] 0:12 elapsed, 0:17 left"},
        {"Reading", 0, 500, 0.2, false,
         "Reading                0% [                    ] 0:00 elapsed, --:-- left"},
        {"Writing", 1, 2, 3725, false,
         "Writing               50% [##########          ] 1:02:05 elapsed, 1:02:05 left"},
        {"Kernel forming", 1, 1, 0.9, false,
         "Kernel forming       100% [####################] 0:01 elapsed, 0:00 left"},
        // More done than announced, or a stage finished early: never past 100%.
        {"Structure estimation", 7, 5, 2, false,
         "Structure estimation 100% [####################] 0:02 elapsed, 0:00 left"},
        {"Region growing", 3, 10, 61, true,
         "Region growing       100% [####################] 1:01 elapsed"},
        {"A stage with a very long name", 0, 0, 0, true,
         "A stage with a very  100% [####################] 0:00 elapsed"},
    };
    std::size_t width = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = progressLine(c.stage, c.done, c.total, c.elapsed, c.complete);
        EXPECT_EQ(trimmed(line), c.line);
        // Every line has one width, so a redraw covers the line before it.
        if (width == 0) width = line.size();
        EXPECT_EQ(line.size(), width);
        EXPECT_LT(line.size(), 80u);
    }
}

// A pipe standing in for the terminal, read without blocking.
class ProgressOnPipe : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    int writeEnd() const { return fds_[1]; }
    // Everything written so far.
    std::string drained() {
        char buffer[4096];
        for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;)
            text_.append(buffer, static_cast<std::size_t>(n));
        return text_;
    }

  private:
    int fds_[2] = {-1, -1};
    std::string text_;
};

// Counts from several threads at once; finish() draws the complete line once
// more and ends it.
TEST_F(ProgressOnPipe, FinishDrawsTheCompleteLineAndEndsIt) {
    {
        Progress progress(writeEnd());
        EXPECT_TRUE(progress.enabled());
        progress.beginStage("Region growing", 4000);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&progress] {
                for (int i = 0; i < 1000; ++i) progress.advance(1);
            });
        for (std::thread& w : workers) w.join();
        progress.finish();
    }
    const std::string text = drained();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_EQ(last.rfind("Region growing       100% [####################] ", 0), 0u) << last;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only";
}

// While a stage runs its line is redrawn in place; interrupt() then ends the
// line where it stands, and a later finish() has nothing left to draw.
TEST_F(ProgressOnPipe, RedrawsWhileAStageRunsAndInterruptEndsTheLine) {
    Progress progress(writeEnd());
    progress.beginStage("Reading", 10);
    progress.advance(5);
    std::string text;
    for (int wait = 0; wait < 200 && text.find(" 50% ") == std::string::npos; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = drained();
    }
    ASSERT_NE(text.find("\rReading               50% [##########          ] "), std::string::npos)
        << text;
    EXPECT_NE(text.find(" left"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    progress.interrupt();
    progress.finish();
    text = drained();
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find(" 100% "), std::string::npos) << text;
}

TEST_F(ProgressOnPipe, NothingIsWrittenForAStageThatEndsBeforeItsFirstDraw) {
    Progress progress(writeEnd());
    progress.beginStage("Reading", 10);
    progress.interrupt();
    EXPECT_EQ(drained(), "");
    Progress disabled;
    EXPECT_FALSE(disabled.enabled());
    disabled.beginStage("Reading", 10);
    disabled.advance(3);
    disabled.finish();
}

struct TerminalRun {
    int status = -1;
    std::string out;       // standard output, a pipe
    std::string terminal;  // what the tool wrote on its terminal (standard error)
};

// Runs the tool with standard error on a pseudo-terminal and standard output
// on a pipe.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& dir) {
    int outPipe[2];
    if (pipe(outPipe) != 0) std::abort();
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::string binary = DESPECKLE_BINARY;
        std::vector<std::string> copies(args);
        std::vector<char*> argv = {binary.data()};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    TerminalRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.terminal};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {  // end of the pipe, or EIO once the terminal's last user is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return run;
}

// The completed line of every stage, in order, in `text`.
void expectStageLines(const std::string& text, const std::vector<std::string>& stages) {
    std::size_t at = 0;
    for (const std::string& stage : stages) {
        std::string head = stage;
        head.resize(20, ' ');
        head += " 100% [####################] ";
        at = text.find("\r" + head, at);
        ASSERT_NE(at, std::string::npos) << stage << " in " << text;
    }
}

TEST(ProgressTool, BarOnTheTerminalAndStandardOutputUnchanged) {
    ScratchDir dir;
    std::vector<std::vector<std::uint8_t>> pixels(16, std::vector<std::uint8_t>(12));
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 12; ++c)
            pixels[r][c] = static_cast<std::uint8_t>(40 + (r * 13 + c * 7) % 90);
    despeckle_test::writeFile(dir.path() / "scene.bmp", makeGreyBmp(pixels));
    const std::vector<std::string> args = {"scene.bmp", "1", "0.6", "1.5", "1", "5", "3", "1"};
    // The parallel engine runs the three stages together and shows one bar.
    const std::vector<std::string> stages = {"Filtering"};

    const ToolRun plain = runTool(args, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.err, "");

    const TerminalRun onTerminal = runOnTerminal(args, dir.path().string());
    EXPECT_EQ(onTerminal.status, 0);
    EXPECT_EQ(onTerminal.out, plain.out);
    expectStageLines(onTerminal.terminal, stages);
    // The terminal turns each line end into "\r\n": the last line is ended.
    EXPECT_EQ(onTerminal.terminal.substr(onTerminal.terminal.size() - 2), "\r\n");

    std::vector<std::string> forced = args;
    forced.insert(forced.begin(), "--progress");
    const ToolRun piped = runTool(forced, dir.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, plain.out);
    expectStageLines(piped.err, stages);
    EXPECT_EQ(piped.err.back(), '\n');

    // The reference stages show a bar each.
    forced.insert(forced.begin(), "--reference");
    const ToolRun reference = runTool(forced, dir.path());
    EXPECT_EQ(reference.status, 0);
    EXPECT_EQ(reference.out, plain.out);
    expectStageLines(reference.err, {"Structure estimation", "Kernel forming", "Region growing"});
}

}  // namespace
