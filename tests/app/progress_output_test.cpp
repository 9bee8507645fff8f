// The tool's progress report on standard error: a bar fitted to the terminal
// when standard error is one, the log form when --progress sends it anywhere
// else, and standard output's bytes the same in every case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/tool_runner.h"

namespace {

using despeckle_test::makeGreyBmp;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;

struct TerminalRun {
    int status = -1;
    std::string out;       // standard output, a pipe
    std::string terminal;  // what the tool wrote on its terminal (standard error)
};

// Runs the tool with standard error on a pseudo-terminal of `columns` (0: a
// terminal that does not tell its size) and standard output on a pipe.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& dir,
                          unsigned short columns = 0) {
    despeckle_test::ToolSetting setting;
    setting.terminalColumns = columns;
    const despeckle_test::ToolRun run = despeckle_test::runTool(args, dir, setting);
    return {run.status, run.out, run.err};
}

// The lines as a terminal shows them: `text` split at every "\r" and "\n".
std::vector<std::string> drawnLines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

// The completed line of every stage, in order, in `text`, each as the
// terminal line at 80 columns shows it.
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

// The log form of stages that all complete.
std::string completedLog(const std::vector<std::string>& stages) {
    std::string text;
    for (const std::string& stage : stages)
        text += stage + " 0...10...20...30...40...50...60...70...80...90...100\n";
    return text;
}

class ProgressTool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::vector<std::uint8_t>> pixels(16, std::vector<std::uint8_t>(12));
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 12; ++c)
                pixels[r][c] = static_cast<std::uint8_t>(40 + (r * 13 + c * 7) % 90);
        despeckle_test::writeFile(dir_.path() / "scene.bmp", makeGreyBmp(pixels));
        plain_ = runTool(args_, dir_.path());
        ASSERT_EQ(plain_.status, 0) << plain_.out;
        ASSERT_EQ(plain_.err, "");
    }
    std::vector<std::string> withOptions(const std::vector<std::string>& options) const {
        std::vector<std::string> args = options;
        args.insert(args.end(), args_.begin(), args_.end());
        return args;
    }

    ScratchDir dir_;
    const std::vector<std::string> args_ = {"scene.bmp", "1", "0.6", "1.5", "1", "5", "3", "1"};
    ToolRun plain_;  // without progress
};

TEST_F(ProgressTool, BarOnTheTerminalAndStandardOutputUnchanged) {
    // A terminal that does not tell its width is taken as 80 columns; the
    // parallel engine runs the three stages together and shows one bar.
    const TerminalRun onTerminal = runOnTerminal(args_, dir_.path().string());
    EXPECT_EQ(onTerminal.status, 0);
    EXPECT_EQ(onTerminal.out, plain_.out);
    expectStageLines(onTerminal.terminal, {"Filtering"});
    // The terminal turns each line end into "\r\n": the last line is ended.
    ASSERT_GE(onTerminal.terminal.size(), 2u);
    EXPECT_EQ(onTerminal.terminal.substr(onTerminal.terminal.size() - 2), "\r\n");

    // The reference stages show a bar each.
    const TerminalRun reference = runOnTerminal(withOptions({"--reference"}), dir_.path().string());
    EXPECT_EQ(reference.status, 0);
    EXPECT_EQ(reference.out, plain_.out);
    expectStageLines(reference.terminal,
                     {"Structure estimation", "Kernel forming", "Region growing"});
}

// On terminals of a few widths, nothing the tool draws reaches the last
// column, and the completed line is the one of that width.
TEST_F(ProgressTool, LinesFitANarrowTerminal) {
    struct Case {
        unsigned short columns;
        std::vector<std::string> options;
        std::vector<std::string> completed;  // each stage's last line, trailing blanks kept
    };
    const std::vector<Case> cases = {
        {40, {}, {"Filtering            100% [###########]"}},
        // The bar fills what the name and the percentage leave.
        {50, {}, {"Filtering            100% [#####################]"}},
        {20, {}, {"Filtering      100%"}},
        {40,
         {"--reference"},
         {"Structure estimation 100% [###########]", "Kernel forming       100% [###########]",
          "Region growing       100% [###########]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns" +
                     (c.options.empty() ? "" : " " + c.options[0]));
        const TerminalRun run =
            runOnTerminal(withOptions(c.options), dir_.path().string(), c.columns);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, plain_.out);
        for (const std::string& line : drawnLines(run.terminal))
            EXPECT_LT(line.size(), c.columns) << line;
        std::size_t at = 0;
        for (const std::string& line : c.completed) {
            at = run.terminal.find("\r" + line + "\r\n", at);
            ASSERT_NE(at, std::string::npos) << line << " in " << run.terminal;
        }
    }
}

// With --progress and standard error a pipe (as a log file would be), each
// stage writes one growing line, without a "\r".
TEST_F(ProgressTool, LogFormWhenForcedOffATerminal) {
    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--progress"}, completedLog({"Filtering"})},
        {{"--progress", "--reference"},
         completedLog({"Structure estimation", "Kernel forming", "Region growing"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        const ToolRun piped = runTool(withOptions(c.options), dir_.path());
        EXPECT_EQ(piped.status, 0);
        EXPECT_EQ(piped.out, plain_.out);
        EXPECT_EQ(piped.err, c.err);
        EXPECT_EQ(piped.err.find('\r'), std::string::npos);
    }
}

}  // namespace
