#include "tools/common/quiet_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace despeckle_tools {

QuietStdout::QuietStdout() {
    // What was written before goes out first, where it was meant to go.
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int sink = ::open("/dev/null", O_WRONLY);
    // Without a copy of the descriptor to restore, output stays as it is.
    if (saved_ >= 0 && sink >= 0) dup2(sink, STDOUT_FILENO);
    if (sink >= 0) close(sink);
}

QuietStdout::~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
}

}  // namespace despeckle_tools
