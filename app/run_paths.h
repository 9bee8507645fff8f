// Where a run writes: the input path's split and the run directory.
//
// For the input path P (used unchanged):
//   b = the last "/" in P, p = the last "(" in P
//   directory = P before b, or "." when P holds no "/"
//   baseName  = P after b, up to p when p lies after b, else to the end
//   run directory = directory + "/" + baseName + "_TANOVEX"
// e.g. "/data/scene(4).bmp" -> "/data", "scene" -> "/data/scene_TANOVEX".
//
// The run directory becomes the working directory while the run writes its
// result; StartingDirectory brings the process back afterwards. Both work on
// directory descriptors, so neither the starting directory nor the run
// directory is limited to PATH_MAX in length.
#pragma once

#include <string>
#include <utility>

struct InputPath {
    std::string directory;
    std::string baseName;
};

InputPath splitInputPath(const std::string& path);

std::string runDirectoryPath(const InputPath& input);

// Records the working directory when constructed (as an open descriptor, not
// as a path) and can make it the working directory again.
class StartingDirectory {
  public:
    StartingDirectory();
    ~StartingDirectory();
    StartingDirectory(const StartingDirectory&) = delete;
    StartingDirectory& operator=(const StartingDirectory&) = delete;

    // False when the working directory could not be recorded.
    bool recorded() const { return fd_ >= 0; }
    // Makes the recorded directory the working directory; false on failure.
    bool restore() const;

  private:
    int fd_ = -1;
};

// A run directory made by this run, registered with signal_cleanup (by its
// parent's descriptor and its name) while the run may still be interrupted
// before writing into it; an empty directory left by a signal is removed,
// one that holds anything stays.
class RunDirectoryCleanup {
  public:
    RunDirectoryCleanup() = default;
    ~RunDirectoryCleanup();
    RunDirectoryCleanup(const RunDirectoryCleanup&) = delete;
    RunDirectoryCleanup& operator=(const RunDirectoryCleanup&) = delete;
    void watch(int parentFd, const std::string& name);

  private:
    int parentFd_ = -1;
    int slot_ = -1;
};

// Creates the run directory of `input` when it is absent (an existing one is
// reused) and makes it the working directory. Returns false when it can
// neither be created nor entered; the working directory is then unchanged and
// a directory made by this call has been removed again. A directory made by
// this call is handed to `cleanup` (may be null).
bool enterRunDirectory(const InputPath& input, RunDirectoryCleanup* cleanup = nullptr);

// The run directory of a run that writes beside its input, for the run's
// writing: enter() records the working directory, then creates (or reuses)
// and enters the run directory; leave() goes back. A run directory that the
// run made is removed again when leave() is asked to (after a failed run;
// one that holds anything stays), or when a signal ends the run before a
// result has arrived in it.
class RunDirectory {
  public:
    explicit RunDirectory(InputPath input) : input_(std::move(input)) {}
    // False with the one error line in `*error`; the working directory is
    // then unchanged.
    bool enter(std::string* error);
    // Back to the starting directory; with `removeMade` a run directory that
    // enter() made is removed when empty. False with the one error line in
    // `*error`.
    bool leave(bool removeMade, std::string* error);

  private:
    InputPath input_;
    StartingDirectory start_;
    RunDirectoryCleanup cleanup_;
    bool made_ = false;
};
