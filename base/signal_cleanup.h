// What a run leaves behind when it is interrupted: nothing.
//
// Temporary files and directories made for a run's results are registered
// here while they exist. On a cleanup signal the handler that install() sets
// removes every registered entry (files first, then the directories, newest
// first) and ends the process with status 128 + signal, as a shell reports a
// death by that signal; after SIGQUIT it lets the default action follow
// instead, so that the core dump asked for is still made. The handler only
// calls async-signal-safe functions (unlinkat, sigaction, raise, _exit) on
// paths that were copied when they were registered.
//
// The cleanup signals are every signal whose default action ends the process
// and that can be caught, but for those that report a fault of the program
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP): SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR, SIGSTKFLT and the real-time signals SIGRTMIN to SIGRTMAX.
// SIGPIPE and SIGXFSZ are ignored instead, so that a write to a closed pipe
// or beyond `ulimit -f` fails with EPIPE or EFBIG and takes its error path.
// (SIGKILL and SIGSTOP cannot be caught; nothing can clean up after them.)
//
// A process that never calls install() (a library user) keeps its own
// handlers; the registry then costs a few atomic stores per result file.
#pragma once

#include <signal.h>

#include <string>

namespace signal_cleanup {

// Sets the handlers and ignores SIGPIPE and SIGXFSZ; called once by the
// driver before it writes anything.
void install();

// The cleanup signals, as listed above.
sigset_t cleanupSignals();

// Registers `path` for removal, relative to the directory descriptor `dirFd`
// (AT_FDCWD: the working directory at the time of the signal), as a file or
// as an (empty) directory. Returns a slot for forget(), or -1 when the table
// is full (the entry is then simply not cleaned up).
int add(int dirFd, const std::string& path, bool directory);

// The entry of `slot` needs no cleanup any more (it was renamed or removed).
void forget(int slot);

// Holds the cleanup signals back from the calling thread while it
// lives, and lets a held one through when it ends. A step that makes an
// entry and registers it (or renames one and forgets it) runs under one, so
// that the handler never finds it half done: a directory made but not yet
// registered would outlive the run. The other threads of the tool block the
// cleanup signals for good (blockInThisThread), so a held signal waits for
// this thread instead of running the handler elsewhere meanwhile.
class Deferral {
  public:
    Deferral();
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

  private:
    sigset_t previous_;  // the thread's mask before
};

// Blocks the cleanup signals in the calling thread for the rest of its life:
// for the tool's worker, I/O and progress threads, which leave the cleanup
// to the thread that runs the driver.
void blockInThisThread();

}  // namespace signal_cleanup
