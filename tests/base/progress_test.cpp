// The progress report: the terminal line at every width, the log form's
// growing line, the choice between the two, and the drawing from several
// threads.
#include "base/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The pieces of what a terminal was sent, split at every "\r" and "\n": the
// lines as they were drawn.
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

// Waits (up to a generous limit) until `read` gives text that `done` accepts,
// and returns the last text read.
std::string waitFor(const std::function<std::string()>& read,
                    const std::function<bool(const std::string&)>& done) {
    std::string text = read();
    for (int wait = 0; wait < 400 && !done(text); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        text = read();
    }
    return text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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

// The bar fills the terminal's width; narrower terminals: the bar shrinks,
// then the times go, then the bar, then the name is cut; the line always
// leaves the last column free. A width that is not known gives the line of
// 80 columns with its bar of 20.
TEST(ProgressLine, FitsTheTerminalWidth) {
    struct Case {
        int width;
        bool complete;
        std::string line;  // without its trailing blanks
        std::size_t length;
    };
    const auto bar = [](int filled, int width) {
        return "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(width - filled), ' ') + "]";
    };
    const std::string head = "Region growing        42% ";
    const std::string times = " 0:12 elapsed, 0:17 left";
    const std::vector<Case> cases = {
        {kUnknownWidth, false, head + bar(8, 20) + times, 78},
        {200, false, head + bar(59, 141) + times, 199},
        {120, false, head + bar(25, 61) + times, 119},
        {80, false, head + bar(8, 21) + times, 79},
        {79, false, "Region growing        42% [########            ] 0:12 elapsed, 0:17 left", 78},
        {78, false, "Region growing        42% [#######            ] 0:12 elapsed, 0:17 left", 77},
        {69, false, "Region growing        42% [####      ] 0:12 elapsed, 0:17 left", 68},
        {69, true, "Region growing       100% [##########] 0:12 elapsed", 68},
        {200, true, "Region growing       100% " + bar(141, 141) + " 0:12 elapsed", 199},
        // A bar of 9 columns is too narrow: the times go and the bar comes back.
        {68, false, head + bar(16, 39), 67},
        {50, false, head + bar(8, 21), 49},
        {49, false, "Region growing        42% [########            ]", 48},
        {48, false, "Region growing        42% [#######            ]", 47},
        {40, false, "Region growing        42% [####       ]", 39},
        {40, true, "Region growing       100% [###########]", 39},
        {39, false, "Region growing        42% [####      ]", 38},
        {38, false, "Region growing        42%", 25},
        {26, false, "Region growing        42%", 25},
        {25, false, "Region growing       42%", 24},
        {20, false, "Region growing  42%", 19},
        {20, true, "Region growing 100%", 19},
        {10, false, "Regi  42%", 9},
        {6, false, "  42%", 5},
        {5, false, " 42%", 4},
        {5, true, "100%", 4},
        {4, false, "", 0},
        {1, false, "", 0},
        {0, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " columns: " + c.line);
        const std::string line = progressLine("Region growing", 42, 100, 12.3, c.complete, c.width);
        EXPECT_EQ(trimmed(line), c.line);
        EXPECT_EQ(line.size(), c.length);
    }
}

// At every width, for any state of a stage, the line keeps the last column
// free, and every line of one stage has the same length at one width, so
// that a redraw covers the one before it.
TEST(ProgressLine, NeverReachesTheLastColumn) {
    struct State {
        std::int64_t done, total;
        double elapsed;
        bool complete;
    };
    struct Stage {
        const char* name;
        std::vector<State> states;
    };
    const std::vector<Stage> stages = {
        {"Region growing",
         {{0, 100, 0.1, false},
          {1, 100, 3, false},
          {42, 100, 12.3, false},
          {100, 100, 30, false},
          {100, 100, 3599, true},
          {1, 2, 3725, false}}},
        {"Structure estimation", {{0, 0, 0, false}, {7, 5, 2, false}, {0, 1, 0, true}}},
        {"A stage with a name longer than its field", {{3, 7, 5, false}, {3, 7, 5, true}}},
        {"", {{0, 1, 0, false}, {1, 1, 1, true}}},
    };
    // From ten hours up the times take more than their 29 columns.
    const State longRun = {1, 2, 40000, false};
    for (int width = 0; width <= 130; ++width) {
        for (const Stage& stage : stages) {
            SCOPED_TRACE(std::to_string(width) + " columns, " + stage.name);
            const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
            const std::size_t length =
                progressLine(stage.name, stage.states[0].done, stage.states[0].total,
                             stage.states[0].elapsed, stage.states[0].complete, width)
                    .size();
            for (const State& s : stage.states) {
                const std::string line =
                    progressLine(stage.name, s.done, s.total, s.elapsed, s.complete, width);
                EXPECT_LE(line.size(), room) << line;
                EXPECT_EQ(line.size(), length) << line;
            }
            EXPECT_LE(
                progressLine(stage.name, longRun.done, longRun.total, longRun.elapsed, false, width)
                    .size(),
                room);
        }
    }
    EXPECT_EQ(progressLine("Region growing", 1, 2, 40000, false, 80),
              "Region growing        50% [#########          ] 11:06:40 elapsed, 11:06:40 left");
    // Wide enough, the long times keep the full bar.
    EXPECT_EQ(progressLine("Region growing", 1, 2, 40000, false, 81),
              "Region growing        50% [##########          ] 11:06:40 elapsed, 11:06:40 left");
}

// A time left that is given is the one shown; none is shown while nothing
// is done, and a finished stage shows the elapsed time only.
TEST(ProgressLine, ShowsTheTimeLeftItIsGiven) {
    EXPECT_EQ(trimmed(progressLine("Region growing", 42, 100, 12.3, false, kUnknownWidth, 95.4)),
              "Region growing        42% [########            ] 0:12 elapsed, 1:35 left");
    EXPECT_EQ(trimmed(progressLine("Region growing", 0, 100, 12.3, false, kUnknownWidth, 95.4)),
              "Region growing         0% [                    ] 0:12 elapsed, --:-- left");
    EXPECT_EQ(trimmed(progressLine("Region growing", 42, 100, 12.3, true, kUnknownWidth, 95.4)),
              "Region growing       100% [####################] 0:12 elapsed");
}

// Work at a steady rate gives the exact time left, however often it is asked.
TEST(TimeLeft, SteadyWorkGivesTheExactTimeLeft) {
    struct Case {
        double unitsPerSecond;
        double interval;  // between updates
        std::int64_t total;
    };
    const std::vector<Case> cases = {{10, 0.5, 1000}, {0.5, 2.0, 60}, {4000, 0.25, 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.unitsPerSecond) + " units/s");
        TimeLeft left;
        EXPECT_FALSE(left.update(0.0, 0, c.total).has_value());
        const double duration = static_cast<double>(c.total) / c.unitsPerSecond;
        for (double t = c.interval; t < duration; t += c.interval) {
            const auto done = static_cast<std::int64_t>(std::llround(t * c.unitsPerSecond));
            const std::optional<double> estimate = left.update(t, done, c.total);
            if (done == 0) {
                EXPECT_FALSE(estimate.has_value());
                continue;
            }
            ASSERT_TRUE(estimate.has_value());
            const double exact = static_cast<double>(c.total - done) / c.unitsPerSecond;
            EXPECT_NEAR(*estimate, exact, 1e-6 * duration) << "at " << t << " s";
        }
    }
}

// Work that is counted in bursts (a tile at a time): between two bursts the
// time left counts down with the clock rather than climbing as the rate of
// the whole stage so far would have it, and a burst that is far faster than
// the work before moves it only a part of the way.
TEST(TimeLeft, BurstsDoNotMakeItJump) {
    // 20 units every 4 seconds, counted at the end of each period, 100 units.
    TimeLeft bursts;
    std::optional<double> previous;
    for (int step = 1; step < 80; ++step) {
        const double t = step * 0.25;
        const std::int64_t done = 20 * static_cast<std::int64_t>(t / 4.0);
        const std::optional<double> estimate = bursts.update(t, done, 100);
        if (done == 0) continue;
        ASSERT_TRUE(estimate.has_value());
        EXPECT_NEAR(*estimate, 20.0 - t, 1e-9) << "at " << t << " s";
        if (previous) {
            EXPECT_LE(*estimate, *previous + 1e-9) << "at " << t << " s";
        }
        previous = estimate;
    }

    // 10 units a second for 10 seconds, then 200 units at once.
    TimeLeft jump;
    double before = 0.0;
    for (int step = 1; step <= 20; ++step) before = jump.update(step * 0.5, 5 * step, 1000).value();
    EXPECT_NEAR(before, 90.0, 1e-9);
    const double measured = (1000.0 - 300.0) / (300.0 / 10.25);
    const double after = jump.update(10.25, 300, 1000).value();
    EXPECT_LT(after, before);
    EXPECT_GT(after - measured, 0.8 * (before - 0.25 - measured));
    // It gets there in the end, as the new count stands.
    double settled = after;
    for (int step = 42; step <= 120; ++step) settled = jump.update(step * 0.25, 300, 1000).value();
    const double stillMeasured = std::max(0.0, measured - (30.0 - 10.25));
    EXPECT_NEAR(settled, stillMeasured, 0.1 * measured);
}

TEST(ProgressTenths, RoundsDownAndStopsAtTen) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t done, total;
        int tenths;
    };
    const std::vector<Case> cases = {
        {0, 100, 0},
        {9, 100, 0},
        {10, 100, 1},
        {37, 100, 3},
        {99, 100, 9},
        {100, 100, 10},
        {250, 100, 10},
        {-5, 100, 0},
        {0, 0, 0},
        {1, 0, 10},
        {0, 1, 0},
        {1, 1, 10},
        {1, 3, 3},
        {2, 3, 6},
        {3, 10, 3},
        {7, 10, 7},
        {kMax, kMax, 10},
        {kMax / 2, kMax, 4},
        {kMax / 10 * 9, kMax, 8},
        {kMax / 10 + 1, kMax, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        EXPECT_EQ(progressTenths(c.done, c.total), c.tenths);
    }
}

// A pipe standing in for the terminal or the log, read without blocking.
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
        Progress progress(writeEnd(), ProgressStyle::kTerminal);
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
    Progress progress(writeEnd(), ProgressStyle::kTerminal);
    progress.beginStage("Reading", 10);
    progress.advance(5);
    std::string text = waitFor([this] { return drained(); },
                               [](const std::string& t) { return contains(t, " 50% "); });
    // Not a terminal, so the width is taken as 80 columns.
    ASSERT_TRUE(contains(text, "\rReading               50% [##########          ] ")) << text;
    EXPECT_TRUE(contains(text, " left"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    progress.interrupt();
    progress.finish();
    text = drained();
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find(" 100% "), std::string::npos) << text;
}

TEST_F(ProgressOnPipe, NothingIsWrittenForAStageThatEndsBeforeItsFirstDraw) {
    Progress progress(writeEnd(), ProgressStyle::kTerminal);
    progress.beginStage("Reading", 10);
    progress.interrupt();
    EXPECT_EQ(drained(), "");
    Progress disabled;
    EXPECT_FALSE(disabled.enabled());
    disabled.beginStage("Reading", 10);
    disabled.advance(3);
    disabled.finish();
}

// The log form's text is the same however the drawing thread's turns fall:
// a table of stages fed and ended in various ways, with the whole text the
// pipe received.
TEST_F(ProgressOnPipe, LogFormWritesEachTenthOnceAndEndsTheLine) {
    enum class End { kFinish, kInterrupt, kDestroy, kNextStage };
    struct Case {
        const char* label;
        std::int64_t total;
        std::vector<std::int64_t> steps;
        End end;
        std::string text;
    };
    const std::string all = "0...10...20...30...40...50...60...70...80...90...100";
    const std::vector<Case> cases = {
        {"jumps over three tenths, interrupted at 37%",
         100,
         {35, 2},
         End::kInterrupt,
         "Filtering 0...10...20...30\n"},
        {"jumps to 70%, then finished", 10, {7}, End::kFinish, "Filtering " + all + "\n"},
        {"reaches 100%, then finished", 100, {50, 25, 25}, End::kFinish, "Filtering " + all + "\n"},
        {"reaches 100%, then interrupted", 100, {100}, End::kInterrupt, "Filtering " + all + "\n"},
        {"counted past its total", 10, {4, 21}, End::kInterrupt, "Filtering " + all + "\n"},
        {"interrupted before any work", 100, {}, End::kInterrupt, "Filtering 0\n"},
        {"not yet a tenth", 1000, {99}, End::kInterrupt, "Filtering 0\n"},
        {"a third", 3, {1}, End::kInterrupt, "Filtering 0...10...20...30\n"},
        {"two thirds", 3, {1, 1}, End::kInterrupt, "Filtering 0...10...20...30...40...50...60\n"},
        {"total 0, finished", 0, {}, End::kFinish, "Filtering " + all + "\n"},
        {"total 0, interrupted", 0, {}, End::kInterrupt, "Filtering 0\n"},
        {"total 1, finished before its unit", 1, {}, End::kFinish, "Filtering " + all + "\n"},
        {"total 1, its unit done, interrupted", 1, {1}, End::kInterrupt, "Filtering " + all + "\n"},
        {"total 1, interrupted", 1, {}, End::kInterrupt, "Filtering 0\n"},
        {"destroyed while open",
         100,
         {64},
         End::kDestroy,
         "Filtering 0...10...20...30...40...50...60\n"},
        {"the next stage finishes it",
         100,
         {12},
         End::kNextStage,
         "Filtering " + all + "\nWriting 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = drained().size();
        {
            Progress progress(writeEnd(), ProgressStyle::kLog);
            EXPECT_EQ(progress.style(), ProgressStyle::kLog);
            progress.beginStage("Filtering", c.total);
            for (const std::int64_t n : c.steps) progress.advance(n);
            if (c.end == End::kFinish) progress.finish();
            if (c.end == End::kInterrupt) progress.interrupt();
            if (c.end == End::kNextStage) {
                progress.beginStage("Writing", 5);
                progress.interrupt();
            }
            // A stage already ended has nothing more to write.
            if (c.end != End::kDestroy) {
                progress.interrupt();
                progress.finish();
            }
        }
        EXPECT_EQ(drained().substr(before), c.text);
    }
}

// Each tenth is appended as it is reached, while the stage runs, and what
// ends the line only adds what is still missing.
TEST_F(ProgressOnPipe, LogFormAppendsTenthsWhileTheStageRuns) {
    Progress progress(writeEnd(), ProgressStyle::kLog);
    progress.beginStage("Region growing", 100);
    const auto read = [this] { return drained(); };
    struct Step {
        std::int64_t n;
        std::string text;  // what the pipe then shows
    };
    const std::vector<Step> steps = {
        {0, "Region growing 0"},
        {35, "Region growing 0...10...20...30"},
        {52, "Region growing 0...10...20...30...40...50...60...70...80"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        progress.advance(s.n);
        EXPECT_EQ(waitFor(read, [&s](const std::string& t) { return t == s.text; }), s.text);
    }
    progress.finish();
    EXPECT_EQ(drained(), "Region growing 0...10...20...30...40...50...60...70...80...90...100\n");
    progress.beginStage("Writing", 4);
    progress.advance(2);
    const std::string both =
        "Region growing 0...10...20...30...40...50...60...70...80...90...100\n"
        "Writing 0...10...20...30...40...50";
    EXPECT_EQ(waitFor(read, [&both](const std::string& t) { return t == both; }), both);
}

// Several threads count at once; the log line comes out whole, once.
TEST_F(ProgressOnPipe, LogFormCountsFromSeveralThreads) {
    {
        Progress progress(writeEnd(), ProgressStyle::kLog);
        progress.beginStage("Filtering", 4000);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&progress] {
                for (int i = 0; i < 1000; ++i) {
                    progress.advance(1);
                    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        for (std::thread& w : workers) w.join();
        progress.interrupt();
    }
    EXPECT_EQ(drained(), "Filtering 0...10...20...30...40...50...60...70...80...90...100\n");
}

// A pseudo-terminal of a given size, its far end read without blocking.
class PseudoTerminal {
  public:
    explicit PseudoTerminal(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) std::abort();
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~PseudoTerminal() {
        close(master_);
        close(slave_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int slave() const { return slave_; }
    void resize(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ioctl(master_, TIOCSWINSZ, &size);
    }
    // Everything the terminal was sent so far.
    std::string drained() {
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
            text_.append(buffer, static_cast<std::size_t>(n));
        return text_;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string text_;
};

TEST(ProgressStyleChoice, TerminalOnATerminalAndLogElsewhere) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PseudoTerminal terminal(80);
    std::string logFile = "/tmp/despeckle-progress-XXXXXX";
    const int file = mkstemp(logFile.data());
    ASSERT_GE(file, 0);
    struct Case {
        const char* label;
        int fd;
        ProgressStyle asked, chosen;
    };
    const std::vector<Case> cases = {
        {"a pipe", fds[1], ProgressStyle::kAuto, ProgressStyle::kLog},
        {"a file", file, ProgressStyle::kAuto, ProgressStyle::kLog},
        {"a terminal", terminal.slave(), ProgressStyle::kAuto, ProgressStyle::kTerminal},
        {"a pipe, terminal asked for", fds[1], ProgressStyle::kTerminal, ProgressStyle::kTerminal},
        {"a terminal, log asked for", terminal.slave(), ProgressStyle::kLog, ProgressStyle::kLog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Progress progress(c.fd, c.asked);
        EXPECT_EQ(progress.style(), c.chosen);
    }
    EXPECT_EQ(Progress().style(), ProgressStyle::kAuto);
    close(file);
    unlink(logFile.c_str());
    close(fds[0]);
    close(fds[1]);
}

// The width a progress line fills: the terminal's, else COLUMNS when it is
// a sensible number, else unknown.
TEST(ProgressColumns, AsksTheTerminalThenColumns) {
    const char* saved = std::getenv("COLUMNS");
    const std::string savedValue = saved ? saved : "";
    PseudoTerminal terminal(40);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Case {
        const char* columns;  // nullptr: unset
        int onTerminal, onPipe;
    };
    const std::vector<Case> cases = {
        {nullptr, 40, kUnknownWidth},
        {"132", 40, 132},
        {"1", 40, 1},
        {"0", 40, kUnknownWidth},
        {"-5", 40, kUnknownWidth},
        {"12x", 40, kUnknownWidth},
        {"", 40, kUnknownWidth},
        {"99999999999999999999", 40, kUnknownWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "unset");
        if (c.columns) {
            setenv("COLUMNS", c.columns, 1);
        } else {
            unsetenv("COLUMNS");
        }
        EXPECT_EQ(progressColumns(terminal.slave()), c.onTerminal);
        EXPECT_EQ(progressColumns(fds[1]), c.onPipe);
        EXPECT_EQ(progressColumns(-1), c.onPipe);
    }
    // A terminal that has no size yet is described by COLUMNS too.
    terminal.resize(0);
    setenv("COLUMNS", "90", 1);
    EXPECT_EQ(progressColumns(terminal.slave()), 90);
    if (saved) {
        setenv("COLUMNS", savedValue.c_str(), 1);
    } else {
        unsetenv("COLUMNS");
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(TerminalColumns, AsksTheTerminalOr80) {
    PseudoTerminal terminal(40);
    EXPECT_EQ(terminalColumns(terminal.slave()), 40);
    terminal.resize(132);
    EXPECT_EQ(terminalColumns(terminal.slave()), 132);
    // A terminal that has no size yet, a pipe, a closed descriptor.
    terminal.resize(0);
    EXPECT_EQ(terminalColumns(terminal.slave()), 80);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(terminalColumns(fds[1]), 80);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(terminalColumns(-1), 80);
}

// On a narrow terminal no line reaches the last column, and a terminal made
// narrower while the stage runs gets lines of its new width from then on.
TEST(ProgressOnTerminal, LinesFitTheTerminalAsItIsResized) {
    PseudoTerminal terminal(40);
    const auto read = [&terminal] { return terminal.drained(); };
    Progress progress(terminal.slave());
    ASSERT_EQ(progress.style(), ProgressStyle::kTerminal);
    progress.beginStage("Structure estimation", 100);
    progress.advance(42);
    std::string text = waitFor(read, [](const std::string& t) { return contains(t, "42%"); });
    ASSERT_TRUE(contains(text, "\rStructure estimation  42% [####       ]")) << text;
    const std::size_t resizedAt = text.size();
    terminal.resize(20);
    progress.advance(8);
    text = waitFor(read, [resizedAt](const std::string& t) {
        return contains(t.substr(resizedAt), "\rStructure esti  50%");
    });
    ASSERT_TRUE(contains(text.substr(resizedAt), "\rStructure esti  50%")) << text;
    progress.finish();
    text = terminal.drained();
    // The terminal turns the line's end into "\r\n".
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Until the resize every line fits 40 columns; from the first line drawn
    // for 20 columns on, every line fits 20.
    const std::size_t narrowAt = text.find("\rStructure esti  50%", resizedAt);
    for (const std::string& line : drawnLines(text.substr(0, narrowAt)))
        EXPECT_LE(line.size(), 39u) << line;
    for (const std::string& line : drawnLines(text.substr(narrowAt)))
        EXPECT_LE(line.size(), 19u) << line;
    EXPECT_TRUE(contains(text, "\rStructure esti 100%\r\n")) << text;
}

}  // namespace
