// The cleanup signals never find a half-made entry: a Deferral holds them
// back from its thread until it ends, and the tool's own threads leave them
// to the thread that runs the driver.
#include "base/signal_cleanup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <vector>

#include "engine/thread_team.h"

namespace {

std::atomic<int> caught{0};

extern "C" void countSignal(int) { caught.fetch_add(1); }

// Installs countSignal for `sig` for the test's lifetime, and restores the
// previous action after.
class CountingHandler {
  public:
    explicit CountingHandler(int sig) : sig_(sig) {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        sigaction(sig_, &action, &previous_);
        caught.store(0);
    }
    ~CountingHandler() { sigaction(sig_, &previous_, nullptr); }

  private:
    int sig_;
    struct sigaction previous_ {};
};

bool blockedHere(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

class DeferralOf : public testing::TestWithParam<int> {};

TEST_P(DeferralOf, HoldsTheSignalUntilItEndsAndRestoresTheMask) {
    const int sig = GetParam();
    const CountingHandler handler(sig);
    ASSERT_FALSE(blockedHere(sig));
    {
        const signal_cleanup::Deferral held;
        EXPECT_TRUE(blockedHere(sig));
        {
            // Nested: the inner one's end keeps the outer one's hold.
            const signal_cleanup::Deferral inner;
        }
        EXPECT_TRUE(blockedHere(sig));
        pthread_kill(pthread_self(), sig);
        EXPECT_EQ(caught.load(), 0) << "the handler ran inside the deferral";
    }
    // Delivered as the deferral ends, on this thread.
    EXPECT_EQ(caught.load(), 1);
    EXPECT_FALSE(blockedHere(sig));
}

INSTANTIATE_TEST_SUITE_P(CleanupSignals, DeferralOf,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                         SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN,
                                         SIGRTMAX));

// The cleanup set holds every default-fatal signal a handler can take but
// those of a fault of the program, and not the two that are ignored.
TEST(SignalCleanup, TheCleanupSignalsAreTheCatchableFatalOnes) {
    const sigset_t set = signal_cleanup::cleanupSignals();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGIO, SIGPWR, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX})
        EXPECT_EQ(sigismember(&set, s), 1) << strsignal(s);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP, SIGPIPE, SIGXFSZ,
                  SIGKILL, SIGSTOP, SIGCHLD, SIGWINCH, SIGCONT, SIGTSTP})
        EXPECT_EQ(sigismember(&set, s), 0) << strsignal(s);
}

// A team's workers block the three signals, so a signal held by the
// driver's thread waits for it instead of running the handler on a worker.
TEST(SignalCleanup, TheTeamsWorkersLeaveTheSignalsToTheDriversThread) {
    ThreadTeam team(4);
    std::vector<int> blocked(4, -1);
    team.run([&](int t) {
        blocked[static_cast<std::size_t>(t)] = blockedHere(SIGINT) && blockedHere(SIGTERM) &&
                                               blockedHere(SIGHUP) && blockedHere(SIGUSR1);
    });
    // Thread 0 is the caller's, which keeps its mask.
    EXPECT_EQ(blocked[0], 0);
    for (int t = 1; t < 4; ++t) EXPECT_EQ(blocked[static_cast<std::size_t>(t)], 1) << t;
}

}  // namespace
