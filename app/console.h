// Where a run's lines go. The classic form prints its run lines and its
// errors on standard output; --quiet drops the run lines and sends the errors
// to standard error. The named form prints no run line (unless --verbose)
// and its errors on standard error.
#pragma once

#include <string>
#include <vector>

#include "imageio/input_file.h"

struct Console {
    bool showInfo = true;
    bool errorsToStderr = false;
    bool namedForm = false;  // the named form's wording of the library's errors

    // A run line: a banner, a reader's or writer's position, the range.
    void info(const std::string& line) const;
    // One error line; text that the user gave stays on that line.
    void error(std::string line) const;
    // info() for the readers and writers; empty when run lines are not shown.
    ReaderLineSink infoSink() const;
    // error() for the readers and writers.
    ReaderLineSink errorSink() const;
};

// Whether the arguments ask for the named form or the classic --quiet, read
// before they are parsed, so that even a line about a bad option goes where
// that form sends its errors.
bool errorsToStderr(const std::vector<std::string>& args);
