// What a run leaves behind when it is interrupted: nothing.
//
// Temporary files and directories made for a run's results are registered
// here while they exist. On SIGINT, SIGTERM or SIGHUP the handler that
// install() sets removes every registered entry (files first, then the
// directories, newest first) and ends the process with status 128 + signal,
// as a shell reports a death by that signal. The handler only calls
// async-signal-safe functions (unlinkat, _exit) on paths that were copied
// when they were registered.
//
// A process that never calls install() (a library user) keeps its own
// handlers; the registry then costs a few atomic stores per result file.
#pragma once

#include <string>

namespace signal_cleanup {

// Sets the handlers; called once by the driver before it writes anything.
void install();

// Registers `path` for removal, relative to the directory descriptor `dirFd`
// (AT_FDCWD: the working directory at the time of the signal), as a file or
// as an (empty) directory. Returns a slot for forget(), or -1 when the table
// is full (the entry is then simply not cleaned up).
int add(int dirFd, const std::string& path, bool directory);

// The entry of `slot` needs no cleanup any more (it was renamed or removed).
void forget(int slot);

}  // namespace signal_cleanup
