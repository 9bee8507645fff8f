#include "base/signal_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace signal_cleanup {

namespace {

constexpr int kSlots = 64;

struct Slot {
    std::atomic<char*> path{nullptr};
    std::atomic<int> dirFd{AT_FDCWD};
    std::atomic<bool> directory{false};
};

Slot slots[kSlots];

// Marks a slot claimed by add() whose fields are not yet set.
char reservedMark;
char* const kReserved = &reservedMark;

void removeAll() {
    // Files before directories: a directory can only go once it is empty.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = kSlots - 1; i >= 0; --i) {
            const bool directory = slots[i].directory.load();
            if (directory != (pass == 1)) continue;
            char* path = slots[i].path.exchange(nullptr);
            if (path == nullptr || path == kReserved) continue;
            unlinkat(slots[i].dirFd.load(), path, directory ? AT_REMOVEDIR : 0);
        }
    }
}

// The signals whose default action ends the process and that a handler may
// catch, less those that report a fault of the program itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP: the state the cleanup
// would run in is broken, and debuggers and sanitizers own them) and the two
// that install() ignores. The real-time signals from SIGRTMIN on (those the
// C library leaves to programs) are added by cleanupSignals().
constexpr int kCleanupSignals[] = {
    SIGINT,    SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

extern "C" void onSignal(int signal) {
    removeAll();
    if (signal == SIGQUIT) {
        // SIGQUIT asks for a core dump to debug with: after the cleanup the
        // default action still gives it, and the death by the signal.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGQUIT, &fallback, nullptr);
        sigset_t quit;
        sigemptyset(&quit);
        sigaddset(&quit, SIGQUIT);
        sigprocmask(SIG_UNBLOCK, &quit, nullptr);
        raise(SIGQUIT);
    }
    _exit(128 + signal);
}

}  // namespace

sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
}

void install() {
    // A write to a closed pipe or beyond the file size limit then fails with
    // EPIPE or EFBIG and takes the writer's error path (one line, the
    // temporaries removed) instead of killing the process on the spot.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    // All of them are blocked while one is handled, so that the cleanup runs
    // once.
    action.sa_mask = cleanupSignals();
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&action.sa_mask, s) == 1) sigaction(s, &action, nullptr);
}

int add(int dirFd, const std::string& path, bool directory) {
    char* copy = strdup(path.c_str());
    if (copy == nullptr) return -1;
    for (int i = 0; i < kSlots; ++i) {
        char* expected = nullptr;
        // Claimed first, then its fields set, then made live by its path.
        if (!slots[i].path.compare_exchange_strong(expected, kReserved)) continue;
        slots[i].dirFd.store(dirFd);
        slots[i].directory.store(directory);
        slots[i].path.store(copy);
        return i;
    }
    free(copy);
    return -1;
}

Deferral::Deferral() {
    const sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

Deferral::~Deferral() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void blockInThisThread() {
    const sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void forget(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    char* path = slots[slot].path.exchange(nullptr);
    if (path != kReserved) free(path);
}

}  // namespace signal_cleanup
