// Progress: a progress report per stage on standard error, drawn one of two
// ways depending on what the descriptor is.
//
// A stage is announced with beginStage(name, total), fed with advance(n) by
// whatever does its work, from any number of threads, and closed with
// finish(). While a stage runs, one drawing thread looks at the count a few
// times per second, starting a moment after the stage began (so that the
// lines a stage prints on standard output as it starts come out first).
//
// On a terminal (ProgressStyle::kTerminal) the stage's line is redrawn in
// place ("\r"); finish() draws it a last time at 100% and ends it with "\n",
// so that whatever is printed next starts on a fresh line. One line reads
//   Region growing        42% [########            ] 0:12 elapsed, 0:17 left
// The time left is shown as "--:--" until some work is done; then it is
// smoothed (TimeLeft), so that work that arrives in bursts, or a rate that
// changes, does not make it jump back and forth. The line fills the
// terminal: its width is asked (TIOCGWINSZ) at every draw, COLUMNS is taken
// when the descriptor does not say, and the line takes at most width - 1
// columns, since writing into the last column makes some terminals wrap; the
// bar takes the columns the rest leaves. When no width is known, the line is
// the one above, of 80 columns with a bar of 20. Narrower, the bar shrinks
// first, then the times go, then the bar, then the stage's name is cut (see
// progressLine).
//
// Anywhere else (ProgressStyle::kLog: a log file, a pipe) redraws would only
// pile up, so each stage writes one line that grows and never goes back:
//   Filtering 0...10...20...30...40...50...60...70...80...90...100
// the stage's name and " 0" first, then "...10", "...20" and so on, every
// tenth of the work that was reached, each one once and in order even when
// the count jumps over several at once. finish() appends the tenths still
// missing up to "...100" and ends the line with "\n"; interrupt() appends
// the tenths reached so far and ends the line there, so an interrupted stage
// reads, for example, "Filtering 0...10...20...30" and the error that follows
// starts on a fresh line. The line of a stage is therefore the same whatever
// the timing, however often the drawing thread ran. No "\r" is ever written.
//
// By default (ProgressStyle::kAuto) the style is kTerminal when the
// descriptor is a terminal (isatty) and kLog otherwise.
//
// A default-constructed Progress is disabled: every call returns at once and
// nothing is drawn, so code can feed a reporter without asking whether the
// user wants one. Nothing ever goes to standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "despeckle/progress.h"

// The sink a stage reports to is public (include/despeckle/progress.h): a
// library caller's own sink and a Progress are handed to a run alike.
using despeckle::ProgressSink;

// How a Progress draws: chosen from its descriptor (kAuto), or asked for.
enum class ProgressStyle {
    kAuto,      // kTerminal on a terminal, kLog anywhere else
    kTerminal,  // one line per stage, redrawn in place, fitted to the width
    kLog,       // one growing line per stage: "Name 0...10...20 ... 100"
};

// The time left of a stage, smoothed. Each update takes the whole stage's
// rate as of the last time the count moved, so that between two bursts of
// work the estimate counts down instead of climbing, and blends it into the
// estimate carried over from the last update (counted down by the time since
// then) with an exponential weight of a few seconds' time constant, so that
// one slow or fast burst moves it gradually. Work done at a steady rate gives
// the exact time left.
class TimeLeft {
  public:
    // The seconds left after `elapsed` seconds with `done` of `total` units
    // done; nothing until some work is done. `elapsed` never decreases
    // between the updates of one stage.
    std::optional<double> update(double elapsed, std::int64_t done, std::int64_t total);

  private:
    std::int64_t lastDone_ = 0;
    double movedAt_ = 0.0;     // elapsed when the count was last seen to move
    double lastUpdate_ = 0.0;  // elapsed at the last update with an estimate
    std::optional<double> estimate_;
};

class Progress final : public ProgressSink {
  public:
    // Disabled.
    Progress() = default;
    // Draws on the file descriptor `fd` (kept open by the caller), in
    // `style`.
    explicit Progress(int fd, ProgressStyle style = ProgressStyle::kAuto);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool enabled() const { return fd_ >= 0; }
    // kTerminal or kLog once enabled (kAuto resolved); kAuto when disabled.
    ProgressStyle style() const { return style_; }

    // Starts a stage of `total` units (at least 1 is assumed); a stage still
    // open is finished first. Called by the thread that runs the stages.
    void beginStage(std::string_view name, std::int64_t total) override;
    // Counts `n` more units of the current stage as done. Thread-safe and
    // lock-free: any thread may call it at any time.
    void advance(std::int64_t n) override {
        if (fd_ >= 0) done_.fetch_add(n, std::memory_order_relaxed);
    }
    // The current stage is complete: its line is drawn at 100% and ended.
    void finish() override;
    // The current stage stops incomplete (the run failed): on a terminal a
    // line already on the screen is ended where it stands, in the log form
    // the tenths reached are written and the line is ended, so that an error
    // message that follows starts on a fresh line.
    void interrupt() override;

  private:
    using Clock = std::chrono::steady_clock;

    void drawLoop();
    // REQUIRES: mutex_ held. Draws the current stage's line (with "\n" when
    // `last`).
    void drawLocked(bool complete, bool last);
    void drawTerminalLocked(bool complete, bool last);
    void drawLogLocked(bool complete, bool last);
    void endStage(bool complete);

    int fd_ = -1;
    ProgressStyle style_ = ProgressStyle::kAuto;
    std::atomic<std::int64_t> done_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool active_ = false;     // a stage is open
    bool lineDrawn_ = false;  // the open stage's line is on the screen
    std::string stage_;
    std::int64_t total_ = 1;
    Clock::time_point stageStart_;
    std::size_t lineLength_ = 0;  // kTerminal: the open stage's last line
    int tenthsWritten_ = -1;      // kLog: the last tenth written, -1 = none
    TimeLeft timeLeft_;           // kTerminal: the open stage's
    std::thread drawer_;
};

// What progressLine is given for a terminal that does not tell its width:
// the line of 80 columns with a bar of 20.
constexpr int kUnknownWidth = -1;

// The terminal line for `done` of `total` units after `elapsedSeconds`;
// `complete` shows the finished stage (100%, the elapsed time only). The time
// left is `leftSeconds`, or when not given the elapsed time scaled by the
// work still to do; "--:--" while nothing is done. The line takes at most
// `width` - 1 columns (none for a width below 1). It is the first of these
// that fits:
//   the stage's name in 20 columns, the percentage, a bar of at least 10
//     columns, and the times in 29 columns (or more from 10 hours up);
//   the name, the percentage and a bar of at least 10 columns;
//   the name and the percentage;
//   the name cut to what is left, and the percentage;
//   the percentage alone (4 columns), or nothing below 4 columns.
// The bar takes all the columns the rest leaves; with kUnknownWidth the
// width is 80 and the bar at most 20 columns.
// Within one width and stage every line has the same length, so a redraw
// covers the one before it.
std::string progressLine(std::string_view stage, std::int64_t done, std::int64_t total,
                         double elapsedSeconds, bool complete, int width = kUnknownWidth,
                         std::optional<double> leftSeconds = std::nullopt);

// The tenths of the work (0 to 10) that `done` of `total` units (at least 1
// is assumed) have reached, rounded down; never past 10.
int progressTenths(std::int64_t done, std::int64_t total);

// The columns of the terminal on `fd`, or 80 when `fd` is not a terminal or
// does not say.
int terminalColumns(int fd);

// The width a progress line on `fd` may fill: the terminal's columns, else
// the COLUMNS variable (a positive number), else kUnknownWidth.
int progressColumns(int fd);

// Whether a run shows progress: always when forced (--progress), otherwise
// when standard error is a terminal.
bool progressWanted(bool forced);
