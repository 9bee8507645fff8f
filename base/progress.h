// Progress: a progress bar per stage on a terminal (standard error).
//
// A stage is announced with beginStage(name, total), fed with advance(n) by
// whatever does its work, from any number of threads, and closed with
// finish(). While a stage runs, one drawing thread redraws its line in place
// ("\r") a few times per second, starting a moment after the stage began;
// finish() draws the line a last time at 100% and ends it with "\n", so that
// whatever is printed next starts on a fresh line. One line reads
//   Region growing        42% [########            ] 0:12 elapsed, 0:17 left
// The time left is the elapsed time scaled by the work still to do, shown as
// "--:--" until some work is done.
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
#include <string>
#include <string_view>
#include <thread>

// What a stage reports its progress to: a bar on a terminal (Progress), a
// caller's callback, or nothing. beginStage, finish and interrupt are called
// by the thread that runs the stages, advance by any thread at any time.
class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    // Starts a stage of `total` units (at least 1 is assumed); a stage still
    // open is finished first.
    virtual void beginStage(std::string_view name, std::int64_t total) = 0;
    // Counts `n` more units of the current stage as done; thread-safe.
    virtual void advance(std::int64_t n) = 0;
    // The current stage is complete.
    virtual void finish() = 0;
    // The current stage stops incomplete (the run failed or was cancelled).
    virtual void interrupt() = 0;
};

class Progress final : public ProgressSink {
  public:
    // Disabled.
    Progress() = default;
    // Draws on the file descriptor `fd` (kept open by the caller).
    explicit Progress(int fd);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool enabled() const { return fd_ >= 0; }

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
    // The current stage stops incomplete (the run failed): a line already on
    // the screen is ended where it stands, so that an error message that
    // follows starts on a fresh line.
    void interrupt() override;

  private:
    using Clock = std::chrono::steady_clock;

    void drawLoop();
    // REQUIRES: mutex_ held. Draws the current stage's line (with "\n" when
    // `last`).
    void drawLocked(bool complete, bool last);
    void endStage(bool complete);

    int fd_ = -1;
    std::atomic<std::int64_t> done_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool active_ = false;     // a stage is open
    bool lineDrawn_ = false;  // the open stage's line is on the screen
    std::string stage_;
    std::int64_t total_ = 1;
    Clock::time_point stageStart_;
    std::thread drawer_;
};

// The bar for `done` of `total` units after `elapsedSeconds`; `complete`
// shows the finished stage (100%, the elapsed time only). Every line has the
// same width, so a redraw covers the one before it.
std::string progressLine(std::string_view stage, std::int64_t done, std::int64_t total,
                         double elapsedSeconds, bool complete);

// Whether a run shows progress: always when forced (--progress), otherwise
// when standard error is a terminal.
bool progressWanted(bool forced);
