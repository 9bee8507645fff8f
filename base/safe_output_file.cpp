/*
 * Writes an output under a temporary name and renames it into place. The calls run create(), then
 * takeStream() or closeDescriptor(), then commit(). Every path ends in discard(), which reads what
 * is left to undo from the members: an empty name or a -1 means nothing to do, so repeated calls
 * are harmless.
 */
#include "base/safe_output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/signal_cleanup.h"

SafeOutputFile::~SafeOutputFile() { discard(); }

bool SafeOutputFile::create(const std::string& finalName, const std::string& suffix) {
    // The directory and the temporary are made and registered with the
    // cleanup signals held, so that an interrupted run finds both or neither.
    const signal_cleanup::Deferral held;
    discard();
    finalName_ = finalName;
    const std::size_t slash = finalName.rfind('/');
    // For "out/a.bmp" this is "out/"; a bare "a.bmp" gives "", the working directory.
    const std::string dir = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
    std::string pattern = dir + ".despeckle-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        error_ = errno;
        return false;
    }
    dirName_ = buffer.data();
    dirSlot_ = signal_cleanup::add(AT_FDCWD, dirName_, true);
    const std::string name = dirName_ + "/despeckle" + suffix;
    tempSlot_ = signal_cleanup::add(AT_FDCWD, name, false);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = errno;
        // tempName_ is still empty here, so only the directory is removed; error_ was saved first
        // because these calls may change errno.
        discard();
        return false;
    }
    fd_ = fd;
    tempName_ = name;
    error_ = 0;
    return true;
}

std::FILE* SafeOutputFile::takeStream() {
    std::FILE* stream = fdopen(fd_, "wb");
    if (stream == nullptr) {
        error_ = errno;
        closeDescriptor();
        return nullptr;
    }
    // The stream now owns the descriptor, so a later discard() must not close it.
    fd_ = -1;
    return stream;
}

void SafeOutputFile::closeDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SafeOutputFile::commit() {
    const signal_cleanup::Deferral held;
    closeDescriptor();
    if (std::rename(tempName_.c_str(), finalName_.c_str()) != 0) {
        error_ = errno;
        discard();
        return false;
    }
    signal_cleanup::forget(tempSlot_);
    tempSlot_ = -1;
    // Cleared so that discard() skips the file, which now bears its final name.
    tempName_.clear();
    discard();  // the now empty directory
    return true;
}

void SafeOutputFile::discard() {
    const signal_cleanup::Deferral held;
    closeDescriptor();
    if (!tempName_.empty()) {
        std::remove(tempName_.c_str());
        tempName_.clear();
    }
    signal_cleanup::forget(tempSlot_);
    tempSlot_ = -1;
    if (!dirName_.empty()) {
        // Must follow the file's removal, since rmdir only takes an empty directory.
        rmdir(dirName_.c_str());
        dirName_.clear();
    }
    signal_cleanup::forget(dirSlot_);
    dirSlot_ = -1;
}
