// Standard output silenced for a scope: the library's stages and readers
// print their console lines there, which would flood a tool's own output or
// a benchmark's table.
#pragma once

namespace despeckle_tools {

// Sends standard output to /dev/null while it lives and restores it after.
class QuietStdout {
  public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

}  // namespace despeckle_tools
