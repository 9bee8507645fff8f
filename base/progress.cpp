#include "base/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// Redraws per second at most; a stage that ends sooner than one interval
// draws only its final line.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr int kStageWidth = 20;
constexpr int kBarWidth = 20;

// "m:ss", or "h:mm:ss" from an hour up.
std::string clockTime(double seconds) {
    const long long s = seconds > 0.0 ? static_cast<long long>(seconds + 0.5) : 0;
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

void writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed or failing terminal costs the bar, not the run
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string progressLine(std::string_view stage, std::int64_t done, std::int64_t total,
                         double elapsedSeconds, bool complete) {
    total = std::max<std::int64_t>(total, 1);
    done = complete ? total : std::clamp<std::int64_t>(done, 0, total);
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    const int percent = static_cast<int>(fraction * 100.0);
    const int filled = static_cast<int>(fraction * kBarWidth);

    std::string line(stage.substr(0, kStageWidth));
    line.resize(kStageWidth, ' ');
    char number[8];
    std::snprintf(number, sizeof number, " %3d%% ", percent);
    line += number;
    line += '[';
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kBarWidth - filled), ' ');
    line += "] ";
    line += clockTime(elapsedSeconds) + " elapsed";
    if (!complete) {
        line += ", ";
        line += done > 0 ? clockTime(elapsedSeconds * static_cast<double>(total - done) /
                                     static_cast<double>(done))
                         : std::string("--:--");
        line += " left";
    }
    // Room for "h:mm:ss elapsed, h:mm:ss left" in every line, within 79
    // columns.
    constexpr std::size_t kWidth = kStageWidth + 6 + 1 + kBarWidth + 2 + 29;
    if (line.size() < kWidth) line.resize(kWidth, ' ');
    return line;
}

bool progressWanted(bool forced) { return forced || isatty(STDERR_FILENO) == 1; }

Progress::Progress(int fd) : fd_(fd) {
    if (fd_ >= 0) drawer_ = std::thread(&Progress::drawLoop, this);
}

Progress::~Progress() {
    if (fd_ < 0) return;
    interrupt();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    drawer_.join();
}

void Progress::beginStage(std::string_view name, std::int64_t total) {
    if (fd_ < 0) return;
    endStage(true);
    // What the run printed on standard output before this stage goes out
    // first, so that a shared terminal or log keeps the order.
    std::fflush(stdout);
    const std::lock_guard<std::mutex> lock(mutex_);
    stage_ = name;
    total_ = std::max<std::int64_t>(total, 1);
    done_.store(0, std::memory_order_relaxed);
    stageStart_ = Clock::now();
    active_ = true;
    lineDrawn_ = false;
}

void Progress::finish() {
    if (fd_ >= 0) endStage(true);
}

void Progress::interrupt() {
    if (fd_ >= 0) endStage(false);
}

void Progress::endStage(bool complete) {
    if (complete) std::fflush(stdout);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    if (complete) {
        drawLocked(true, true);
    } else if (lineDrawn_) {
        writeAll(fd_, "\n");
    }
    active_ = false;
}

void Progress::drawLocked(bool complete, bool last) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - stageStart_).count();
    std::string text = "\r" + progressLine(stage_, done_.load(std::memory_order_relaxed), total_,
                                           elapsed, complete);
    if (last) text += '\n';
    writeAll(fd_, text);
    lineDrawn_ = !last;
}

void Progress::drawLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kRedrawInterval);
        if (stopping_) break;
        // The first draw waits one interval, so that the lines a stage prints
        // as it starts come out before its bar.
        if (active_ && Clock::now() - stageStart_ >= kRedrawInterval) drawLocked(false, false);
    }
}
