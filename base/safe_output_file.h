// SafeOutputFile: a file that takes its final name only once it is complete,
// and that nobody else can redirect on its way there.
//
// The bytes of an output go to a temporary file inside a private directory
// beside the final name (so that the rename stays inside one file system);
// commit() then renames the temporary over the final name in one step and
// removes the directory. Until then, and after any failure, an earlier file
// of the final name is untouched, and whatever of the temporary exists is
// removed by discard() or the destructor, so a failed or interrupted write
// never leaves a partial result behind.
//
// The private directory is "<dir>.despeckle-XXXXXX", made by mkdtemp with
// mode 0700, <dir> being the directory part of the final name (up to and
// including its last '/'); the temporary inside it is "despeckle<suffix>",
// created exclusively and without following a symbolic link. Only this
// process's user can add, remove or replace entries of the directory, so even
// in a directory that other users may write (a run directory under /tmp) no
// one can swap the temporary for a link to another file between its creation
// and the rename, whether the tool writes it through its own descriptor or a
// library reopens it by name. The rename does not follow a link at the final
// name: it replaces the link. The result has the permissions 0666 less the
// umask, as any file the user creates.
//
// While they exist, the directory and the temporary are registered with
// signal_cleanup, so an interrupted run removes them.
//
// Companions: a reader may take files beside a result for part of it (GDAL
// reads "<name>.ovr" as its overviews, "<name>.msk" as its mask and
// "<name>.aux.xml" for its statistics and georeference). Those of an earlier
// result would describe the new one wrongly, so a driver can have every
// commit of the process remove them: setCompanionSuffixes() names them, and
// commit() then removes each "<final name><suffix>" that is a regular file
// or a symbolic link (the link itself; it is never followed), just before
// the rename. Other kinds of entry are left alone. A companion that cannot
// be removed fails the commit before the rename: the earlier result stays,
// and no new result ever appears beside a stale companion. (A rename that
// fails after the removals leaves the earlier result without them; they
// described a result the run was replacing.)
//
//   SafeOutputFile out;
//   if (!out.create("scene_T1.bmp", ".tmp")) ... errorNumber()
//   std::FILE* f = out.takeStream();   // or closeDescriptor() and write by name
//   ... write and close f ...
//   if (!out.commit()) ... errorNumber()
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class SafeOutputFile {
  public:
    SafeOutputFile() = default;
    ~SafeOutputFile();  // discard() unless committed
    SafeOutputFile(const SafeOutputFile&) = delete;
    SafeOutputFile& operator=(const SafeOutputFile&) = delete;

    // Reserves the temporary for `finalName` (any earlier one is discarded
    // first) and keeps its descriptor open for writing. False when no
    // temporary could be created: errorNumber() is then the errno of the
    // failed mkdtemp or create.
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

    // Removes the final name's companions (see above), then renames the
    // temporary over the final name. False after a failed removal or rename,
    // with errorNumber() its errno (and failedCompanion() the companion that
    // could not go); the temporary is then removed.
    // REQUIRES: the temporary is complete and closed.
    bool commit();

    // The suffixes of the companions that every later commit() of the
    // process removes; empty (the default) removes none. Set by the driver
    // before any output is written.
    static void setCompanionSuffixes(std::vector<std::string> suffixes);

    // Whether the final name `finalName`, or one of its companions, exists
    // and could not be replaced or removed by this process because its
    // folder is sticky (mode +t, as /tmp) and neither the folder nor the entry
    // is this user's: the rename or removal would fail with EPERM only at
    // the commit. Returns the entry that could not be replaced, or "".
    // (Root, which may replace anything, is never refused.)
    static std::string blockedInStickyFolder(const std::string& finalName);

    // The reason of a failed commit, for an error line: strerror of
    // errorNumber(), or "the earlier side file <name> can not be removed:
    // <reason>".
    std::string commitFailure() const;

    // Closes the descriptor if open and removes the temporary, unless
    // committed. Safe to call at any time.
    void discard();

    const std::string& finalName() const { return finalName_; }
    // The temporary's name, and its private directory's; empty when none is
    // reserved.
    const std::string& temporaryName() const { return tempName_; }
    const std::string& directoryName() const { return dirName_; }
    int errorNumber() const { return error_; }
    const std::string& failedCompanion() const { return failedCompanion_; }

  private:
    std::string finalName_;
    std::string dirName_;   // exists on disk while non-empty
    std::string tempName_;  // exists on disk while non-empty
    int dirSlot_ = -1;      // signal_cleanup's slots
    int tempSlot_ = -1;
    int fd_ = -1;
    int error_ = 0;
    std::string failedCompanion_;
};
