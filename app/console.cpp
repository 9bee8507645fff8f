/*
 * Sends run lines and errors to the stream that the flags choose; the two sinks offer the same
 * routes as callbacks.
 */
#include "app/console.h"

#include <cstdio>

#include "base/console_line.h"

void Console::info(const std::string& line) const {
    if (showInfo) std::printf("%s\n", line.c_str());
}

void Console::error(std::string line) const {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::string shown = consoleLine(line);
    if (errorsToStderr) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", shown.c_str());
    } else {
        std::printf("%s\n", shown.c_str());
    }
}

ReaderLineSink Console::infoSink() const {
    // Decided now: a later change of showInfo does not reach a sink already handed out.
    if (!showInfo) return {};
    return [](const std::string& line) { std::printf("%s\n", line.c_str()); };
}

ReaderLineSink Console::errorSink() const {
    // Captures this, so the Console must outlive the sink.
    return [this](const std::string& line) { error(line); };
}

bool errorsToStderr(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") break;
        // After "--" such words no longer count.
        if (a == "--looks" || a == "-l" || a.rfind("--looks=", 0) == 0 || a == "--quiet")
            return true;
    }
    return false;
}
