// SafeOutputFile: a file that takes its final name only once it is complete.
//
// The bytes of an output go to a temporary file beside the final name
// (so that the rename stays inside one file system); commit() then renames
// the temporary over the final name in one step. Until then, and after any
// failure, an earlier file of the final name is untouched, and whatever of
// the temporary exists is removed by discard() or the destructor, so a failed
// or interrupted write never leaves a partial result behind.
//
// The temporary's name is "<dir>despeckle-<pid>-<k><suffix>", <dir> being the
// directory part of the final name (up to and including its last '/'), <k>
// the first of 0, 1, ..., 999 whose name is free. It is short and does not
// repeat the final name, so that a final name that is just within the file
// system's name limit still has a temporary. The name is reserved by an
// exclusive create (O_CREAT | O_EXCL), so runs in the same directory, even
// of the same process id in different containers, never share a temporary.
//
//   SafeOutputFile out;
//   if (!out.create("scene_T1.bmp", ".tmp")) ... errorNumber()
//   std::FILE* f = out.takeStream();   // or closeDescriptor() and write by name
//   ... write and close f ...
//   if (!out.commit()) ... errorNumber()
#pragma once

#include <cstdio>
#include <string>

class SafeOutputFile {
  public:
    SafeOutputFile() = default;
    ~SafeOutputFile();  // discard() unless committed
    SafeOutputFile(const SafeOutputFile&) = delete;
    SafeOutputFile& operator=(const SafeOutputFile&) = delete;

    // Reserves the temporary for `finalName` (any earlier one is discarded
    // first) and keeps its descriptor open for writing. False when no
    // temporary could be created: errorNumber() is then the errno of the
    // failed create, EEXIST when all the names were taken.
    bool create(const std::string& finalName, const std::string& suffix);

    // The open temporary as a stream for writing bytes; the caller owns the
    // stream and closes it (the temporary stays reserved). Null, with
    // errorNumber() set, when the stream cannot be made; the descriptor is
    // closed then too. REQUIRES: create() succeeded, and neither takeStream()
    // nor closeDescriptor() has been called since.
    std::FILE* takeStream();

    // Closes the descriptor, for a writer that opens the temporary by its
    // name itself.
    void closeDescriptor();

    // Renames the temporary over the final name. False after a failed rename,
    // with errorNumber() its errno; the temporary is then removed.
    // REQUIRES: the temporary is complete and closed.
    bool commit();

    // Closes the descriptor if open and removes the temporary, unless
    // committed. Safe to call at any time.
    void discard();

    const std::string& finalName() const { return finalName_; }
    // The temporary's name; empty when none is reserved.
    const std::string& temporaryName() const { return tempName_; }
    int errorNumber() const { return error_; }

  private:
    std::string finalName_;
    std::string tempName_;  // exists on disk while non-empty
    int fd_ = -1;
    int error_ = 0;
};

// The temporary's name for `finalName` at `attempt` (see above).
std::string safeOutputTemporaryName(const std::string& finalName, const std::string& suffix,
                                    unsigned attempt);
