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

extern "C" void onSignal(int signal) {
    removeAll();
    _exit(128 + signal);
}

}  // namespace

void install() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // The other two are blocked while one is handled, so that the cleanup
    // runs once.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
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

namespace {

sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

}  // namespace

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
