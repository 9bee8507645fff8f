/*
 * Keeps the temporary file and its name in step through open, write, finish and commit. A
 * non-empty tempPath marks a file that still has to be renamed or removed, while the handle is
 * null once it is closed.
 */
#include "tools/common/output_file.h"

#include <cerrno>
#include <cstring>

namespace despeckle_tools {

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::string* error) {
    // Reusing the object drops an earlier file that was not committed.
    discard();
    finalPath = path;
    tempPath = path + ".tmp";
    file = std::fopen(tempPath.c_str(), "wb");
    if (file == nullptr) {
        *error = "Error: " + path + " can not be created (" + std::strerror(errno) + ")!";
        return false;
    }
    failed = false;
    return true;
}

void OutputFile::write(const void* bytes, std::size_t count) {
    if (failed || count == 0) return;
    if (std::fwrite(bytes, 1, count, file) != count) failed = true;
}

bool OutputFile::finish(std::string* error) {
    // Already finished: the handle is gone but the temporary name remains, so commit() can call
    // this again without harm.
    if (file == nullptr) return !tempPath.empty();
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (failed || !closed) {
        *error = "Error: " + finalPath + " can not be written!";
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string* error) {
    if (!finish(error)) return false;
    if (std::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        *error = "Error: " + finalPath + " can not be written (" + std::strerror(errno) + ")!";
        discard();
        return false;
    }
    // After the rename nothing is left to remove; with the name cleared, the destructor does
    // nothing.
    tempPath.clear();
    return true;
}

void OutputFile::discard() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    if (!tempPath.empty()) {
        std::remove(tempPath.c_str());
        tempPath.clear();
    }
}

}  // namespace despeckle_tools
