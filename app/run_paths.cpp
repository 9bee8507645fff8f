/*
 * Picks the directory a run writes into, makes it the working directory and goes back afterwards.
 * The input path is split into directory and base name, and the run directory's name is built from
 * the two. RunDirectory::enter() refuses to start unless the starting directory was recorded, then
 * lets enterRunDirectory() create or reuse the run directory; leave() restores the start before it
 * removes anything.
 */
#include "app/run_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/signal_cleanup.h"

InputPath splitInputPath(const std::string& path) {
    InputPath result;
    const std::size_t slash = path.rfind('/');
    const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    result.directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::size_t paren = path.rfind('(');
    // A "(" in a directory name must not cut the base: in "a(1)/b.bmp" baseStart is 5 and the
    // parenthesis is at 1, so the base stays "b.bmp".
    const bool parenInBase = paren != std::string::npos && paren >= baseStart;
    result.baseName = path.substr(baseStart, parenInBase ? paren - baseStart : std::string::npos);
    return result;
}

std::string runDirectoryPath(const InputPath& input) {
    return input.directory + "/" + input.baseName + "_TANOVEX";
}

namespace {

// O_PATH: entering a directory needs search permission only, so the
// descriptors must not demand read permission as O_RDONLY would.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

StartingDirectory::StartingDirectory() : fd_(open(".", kDirectoryFlags)) {}

StartingDirectory::~StartingDirectory() {
    if (fd_ >= 0) close(fd_);
}

bool StartingDirectory::restore() const { return fd_ >= 0 && fchdir(fd_) == 0; }

RunDirectoryCleanup::~RunDirectoryCleanup() {
    // The entry goes before its descriptor is closed, so that a signal in between finds no entry
    // with a dead descriptor.
    signal_cleanup::forget(slot_);
    if (parentFd_ >= 0) close(parentFd_);
}

void RunDirectoryCleanup::watch(int parentFd, const std::string& name) {
    // enterRunDirectory() closes its own parent descriptor on return, so the entry needs a
    // duplicate that lives as long as this object.
    parentFd_ = fcntl(parentFd, F_DUPFD_CLOEXEC, 0);
    if (parentFd_ >= 0) slot_ = signal_cleanup::add(parentFd_, name, true);
}

bool enterRunDirectory(const InputPath& input, RunDirectoryCleanup* cleanup) {
    // An empty directory part means the path began with its only "/".
    const std::string parentPath = input.directory.empty() ? "/" : input.directory;
    const Descriptor parent(open(parentPath.c_str(), kDirectoryFlags));
    if (parent.get() < 0) return false;
    const std::string name = input.baseName + "_TANOVEX";
    // Made and registered with the cleanup signals held: an interrupted run
    // never leaves a directory it made without knowing of it.
    const signal_cleanup::Deferral held;
    // A failure here is not final: mkdirat also fails on an existing directory, and opening it
    // decides. `created` limits the later removal to what this call made.
    const bool created = mkdirat(parent.get(), name.c_str(), 0777) == 0;
    const Descriptor runDirectory(openat(parent.get(), name.c_str(), kDirectoryFlags));
    if (runDirectory.get() >= 0 && fchdir(runDirectory.get()) == 0) {
        if (created && cleanup != nullptr) cleanup->watch(parent.get(), name);
        return true;
    }
    if (created) unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    return false;
}

bool RunDirectory::enter(std::string* error) {
    if (!start_.recorded()) {
        *error = "Error: can not record the working directory!";
        return false;
    }
    struct stat st {};
    // Asked before entering: afterwards the directory exists, and a relative path would resolve
    // from inside it.
    made_ = stat(runDirectoryPath(input_).c_str(), &st) != 0;
    if (!enterRunDirectory(input_, &cleanup_)) {
        *error = "Error: can not create the run directory " + runDirectoryPath(input_) + "!";
        return false;
    }
    return true;
}

bool RunDirectory::leave(bool removeMade, std::string* error) {
    if (!start_.restore()) {
        *error = "Error: can not return to the starting directory!";
        return false;
    }
    // Only after restore(), since the path may be relative to the start. rmdir refuses a directory
    // that holds anything.
    if (removeMade && made_) (void)rmdir(runDirectoryPath(input_).c_str());
    return true;
}
