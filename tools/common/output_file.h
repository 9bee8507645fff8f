// OutputFile: a file that appears under its name only when it is complete.
//
// Bytes go to "<path>.tmp"; finish() closes it and checks that every write
// succeeded, commit() then renames it over `path`. Finishing every file of a
// run before committing any keeps a failure in one from leaving the others. A
// file that is not committed (an error, an early return) is removed by the
// destructor, so a failed run leaves no partial output and keeps any earlier
// file of that name.
#pragma once

#include <cstdio>
#include <string>

namespace despeckle_tools {

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file. Returns false with one line in *error.
    bool open(const std::string& path, std::string* error);

    // REQUIRES: open() succeeded. Write errors are collected and reported by finish().
    void write(const void* bytes, std::size_t count);

    // Closes the file. Returns false with one line in *error when a write or
    // the close failed; the temporary file is then removed.
    bool finish(std::string* error);

    // Finishes the file if needed and renames it over path(). Returns false
    // with one line in *error on failure; the temporary file is then removed.
    bool commit(std::string* error);

    const std::string& path() const { return finalPath; }

  private:
    void discard();

    std::FILE* file = nullptr;
    std::string finalPath;
    std::string tempPath;
    bool failed = false;
};

}  // namespace despeckle_tools
