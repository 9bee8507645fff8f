#include "base/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/signal_cleanup.h"

namespace {

// Redraws per second at most; a stage that ends sooner than one interval
// draws only its final line.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr int kStageWidth = 20;
// The bar's width when the terminal's width is not known.
constexpr int kBarWidth = 20;
// A narrower bar says too little to be worth the columns that the times or
// the name would give up for it.
constexpr int kMinBarWidth = 10;
constexpr int kTimeWidth = 29;
// What a terminal that does not tell its width is taken to have.
constexpr int kDefaultColumns = 80;
// The time constant of the time left's smoothing: long enough to ride out
// the bursts of a stage whose units finish a few at a time, short enough to
// follow a rate that really changed within a few redraws' worth of seconds.
constexpr double kLeftSmoothingSeconds = 5.0;
// A COLUMNS value past this is taken for a mistake rather than a width.
constexpr long kMaxColumns = 10000;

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
                         double elapsedSeconds, bool complete, int width,
                         std::optional<double> leftSeconds) {
    // Unknown: the 80-column line with the bar it has always had.
    const int maxBarWidth = width == kUnknownWidth ? kBarWidth : std::numeric_limits<int>::max();
    if (width == kUnknownWidth) width = kDefaultColumns;
    total = std::max<std::int64_t>(total, 1);
    done = complete ? total : std::clamp<std::int64_t>(done, 0, total);
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    const int percent = static_cast<int>(fraction * 100.0);

    std::string times = clockTime(elapsedSeconds) + " elapsed";
    if (!complete) {
        times += ", ";
        if (done <= 0) {
            times += "--:--";
        } else if (leftSeconds) {
            times += clockTime(*leftSeconds);
        } else {
            times += clockTime(elapsedSeconds * static_cast<double>(total - done) /
                               static_cast<double>(done));
        }
        times += " left";
    }
    // Room for "h:mm:ss elapsed, h:mm:ss left" in every line of a stage, so
    // that the line keeps its length as the times change.
    const int timeWidth = std::max(kTimeWidth, static_cast<int>(times.size()));

    // The columns that may be written: the last one would wrap on some
    // terminals.
    const int room = std::max(width - 1, 0);
    // The name's field and the percentage, " 42%".
    constexpr int kHead = kStageWidth + 5;
    // A bar of b columns takes b + 3 (" [" and "]"), the times 1 + timeWidth.
    int nameWidth = kStageWidth;
    int barWidth = 0;
    bool withTimes = false;
    if (room - kHead - 3 - 1 - timeWidth >= kMinBarWidth) {
        barWidth = std::min(maxBarWidth, room - kHead - 3 - 1 - timeWidth);
        withTimes = true;
    } else if (room - kHead - 3 >= kMinBarWidth) {
        barWidth = std::min(maxBarWidth, room - kHead - 3);
    } else if (room < kHead) {
        nameWidth = std::max(room - 5, 0);
    }

    std::string line(stage.substr(0, static_cast<std::size_t>(nameWidth)));
    line.resize(static_cast<std::size_t>(nameWidth), ' ');
    char number[8];
    std::snprintf(number, sizeof number, " %3d%%", percent);
    line += number;
    if (barWidth > 0) {
        const int filled = static_cast<int>(fraction * barWidth);
        line += " [";
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(barWidth - filled), ' ');
        line += ']';
    }
    if (withTimes) {
        times.resize(static_cast<std::size_t>(timeWidth), ' ');
        line += ' ';
        line += times;
    }
    // No name is left: the percentage alone, without its leading space, or
    // nothing rather than a cut number that would read as another one.
    if (line.size() > static_cast<std::size_t>(room))
        line = room >= 4 ? line.substr(line.size() - 4) : std::string();
    return line;
}

int progressTenths(std::int64_t done, std::int64_t total) {
    total = std::max<std::int64_t>(total, 1);
    done = std::clamp<std::int64_t>(done, 0, total);
    if (done <= std::numeric_limits<std::int64_t>::max() / 10)
        return static_cast<int>(done * 10 / total);
    // Counts this large cannot be multiplied exactly; a tenth is wide enough
    // that long double's rounding does not matter.
    return std::min(10, static_cast<int>(static_cast<long double>(done) * 10 /
                                         static_cast<long double>(total)));
}

int terminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

int progressColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    // A terminal that does not say (some serial consoles, an emulator that
    // leaves the size unset) may still be described by the shell.
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(columns, &end, 10);
        if (errno == 0 && end != columns && *end == '\0' && value > 0 && value <= kMaxColumns)
            return static_cast<int>(value);
    }
    return kUnknownWidth;
}

std::optional<double> TimeLeft::update(double elapsed, std::int64_t done, std::int64_t total) {
    total = std::max<std::int64_t>(total, 1);
    done = std::clamp<std::int64_t>(done, 0, total);
    if (done != lastDone_) {
        lastDone_ = done;
        movedAt_ = elapsed;
    }
    if (done <= 0 || movedAt_ <= 0.0) return std::nullopt;
    // The rate of the whole stage up to the last move, and what it leaves to
    // do from then, less the time that has passed since.
    const double rate = static_cast<double>(done) / movedAt_;
    const double measured =
        std::max(0.0, static_cast<double>(total - done) / rate - (elapsed - movedAt_));
    if (!estimate_) {
        estimate_ = measured;
    } else {
        const double since = std::max(0.0, elapsed - lastUpdate_);
        const double predicted = std::max(0.0, *estimate_ - since);
        const double weight = 1.0 - std::exp(-since / kLeftSmoothingSeconds);
        estimate_ = predicted + weight * (measured - predicted);
    }
    lastUpdate_ = elapsed;
    return estimate_;
}

bool progressWanted(bool forced) { return forced || isatty(STDERR_FILENO) == 1; }

Progress::Progress(int fd, ProgressStyle style) : fd_(fd) {
    if (fd_ < 0) return;
    style_ = style != ProgressStyle::kAuto ? style
             : isatty(fd_) == 1            ? ProgressStyle::kTerminal
                                           : ProgressStyle::kLog;
    drawer_ = std::thread(&Progress::drawLoop, this);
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
    lineLength_ = 0;
    tenthsWritten_ = -1;
    timeLeft_ = TimeLeft();
}

void Progress::finish() {
    if (fd_ >= 0) endStage(true);
}

void Progress::interrupt() {
    if (fd_ >= 0) endStage(false);
}

void Progress::endStage(bool complete) {
    // Whatever is drawn now goes after what the stage printed.
    if (complete || style_ == ProgressStyle::kLog) std::fflush(stdout);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    if (complete || style_ == ProgressStyle::kLog) {
        drawLocked(complete, true);
    } else if (lineDrawn_) {
        writeAll(fd_, "\n");
    }
    active_ = false;
}

void Progress::drawLocked(bool complete, bool last) {
    if (style_ == ProgressStyle::kLog) {
        drawLogLocked(complete, last);
    } else {
        drawTerminalLocked(complete, last);
    }
}

void Progress::drawTerminalLocked(bool complete, bool last) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - stageStart_).count();
    // Asked at every draw, so that a terminal resized during a long stage
    // gets lines of its new width.
    const int width = progressColumns(fd_);
    const std::int64_t done = done_.load(std::memory_order_relaxed);
    const std::optional<double> left = timeLeft_.update(elapsed, done, total_);
    std::string line = progressLine(stage_, done, total_, elapsed, complete, width, left);
    // After a resize to fewer columns, the new line covers what it can of
    // the longer one before it.
    const int columns = width == kUnknownWidth ? kDefaultColumns : width;
    const std::size_t cover =
        std::min(lineLength_, static_cast<std::size_t>(std::max(columns - 1, 0)));
    if (line.size() < cover) line.resize(cover, ' ');
    lineLength_ = line.size();
    std::string text = "\r" + line;
    if (last) text += '\n';
    writeAll(fd_, text);
    lineDrawn_ = !last;
}

void Progress::drawLogLocked(bool complete, bool last) {
    const int reached =
        complete ? 10 : progressTenths(done_.load(std::memory_order_relaxed), total_);
    std::string text;
    if (tenthsWritten_ < 0) {
        text = stage_ + " 0";
        tenthsWritten_ = 0;
    }
    for (; tenthsWritten_ < reached; ++tenthsWritten_)
        text += "..." + std::to_string((tenthsWritten_ + 1) * 10);
    if (last) text += '\n';
    if (!text.empty()) writeAll(fd_, text);
    lineDrawn_ = !last;
}

void Progress::drawLoop() {
    signal_cleanup::blockInThisThread();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kRedrawInterval);
        if (stopping_) break;
        // The first draw waits one interval, so that the lines a stage prints
        // as it starts come out before its bar.
        if (active_ && Clock::now() - stageStart_ >= kRedrawInterval) drawLocked(false, false);
    }
}
