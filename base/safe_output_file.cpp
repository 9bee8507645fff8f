/*
 * Writes a result under a temporary name in a fresh directory and moves it to its final name in
 * one rename. create() makes the directory and opens the file, the caller writes through the
 * stream or by name, and commit() clears stale companions and renames. Failures of open, removal
 * or rename, like the destructor, end in discard(), which works from whichever members are still
 * set. The companion suffixes are one list shared by the whole process.
 */
#include "base/safe_output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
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
    // The slash is kept: "runs/a.bmp" gives "runs/" and the pattern "runs/.despeckle-XXXXXX",
    // while a bare "a.bmp" gives a directory in the working directory.
    const std::string dir = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
    std::string pattern = dir + ".despeckle-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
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
        // tempName_ is still empty here, so this only removes the directory and releases both
        // slots.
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
    // The stream owns the descriptor now; keeping the number would let closeDescriptor() close it
    // a second time, perhaps after its reuse for another file.
    fd_ = -1;
    return stream;
}

void SafeOutputFile::closeDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

std::vector<std::string>& companionSuffixes() {
    static std::vector<std::string> suffixes;
    return suffixes;
}

}  // namespace

void SafeOutputFile::setCompanionSuffixes(std::vector<std::string> suffixes) {
    companionSuffixes() = std::move(suffixes);
}

std::string SafeOutputFile::blockedInStickyFolder(const std::string& finalName) {
    const uid_t me = geteuid();
    if (me == 0) return {};
    const std::size_t slash = finalName.rfind('/');
    // "a.bmp" gives ".", "/a.bmp" gives "/" and "/tmp/x/a.bmp" gives "/tmp/x".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : finalName.substr(0, slash));
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == me)
        return {};
    std::vector<std::string> names = {finalName};
    for (const std::string& suffix : companionSuffixes()) names.push_back(finalName + suffix);
    for (const std::string& name : names) {
        struct stat entry {};
        // lstat looks at the link itself, since its owner, not its target's, decides whether it
        // may be replaced. A missing entry blocks nothing.
        if (lstat(name.c_str(), &entry) != 0 || entry.st_uid == me) continue;
        // A companion the commit would leave alone does not block it.
        if (name != finalName && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) continue;
        return name;
    }
    return {};
}

std::string SafeOutputFile::commitFailure() const {
    const std::string reason = std::strerror(error_);
    if (failedCompanion_.empty()) return reason;
    return "the earlier side file " + failedCompanion_ + " can not be removed: " + reason;
}

bool SafeOutputFile::commit() {
    const signal_cleanup::Deferral held;
    closeDescriptor();
    failedCompanion_.clear();
    // An earlier result's companions go before the new result arrives, so
    // that a failure here leaves the earlier result in place.
    for (const std::string& suffix : companionSuffixes()) {
        const std::string name = finalName_ + suffix;
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        // unlink removes a link itself, whatever it points to.
        if (unlink(name.c_str()) != 0 && errno != ENOENT) {
            // Saved before discard(), whose own system calls may overwrite errno.
            error_ = errno;
            failedCompanion_ = name;
            discard();
            return false;
        }
    }
    if (std::rename(tempName_.c_str(), finalName_.c_str()) != 0) {
        error_ = errno;
        discard();
        return false;
    }
    signal_cleanup::forget(tempSlot_);
    // add() reuses freed slots, so a stale number passed to forget() again could drop another
    // entry's registration.
    tempSlot_ = -1;
    tempName_.clear();
    discard();  // the now empty directory
    return true;
}

void SafeOutputFile::discard() {
    const signal_cleanup::Deferral held;
    closeDescriptor();
    if (!tempName_.empty()) {
        // The file goes before its directory, because rmdir only removes an empty one.
        std::remove(tempName_.c_str());
        tempName_.clear();
    }
    signal_cleanup::forget(tempSlot_);
    tempSlot_ = -1;
    if (!dirName_.empty()) {
        rmdir(dirName_.c_str());
        dirName_.clear();
    }
    signal_cleanup::forget(dirSlot_);
    dirSlot_ = -1;
}
