#include "engine/thread_team.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/parallel_engine.h"

// Every job runs once on every thread of the team, the caller being thread
// 0, and the same threads serve job after job: jobs back to back find the
// threads still spinning, jobs apart find them asleep.
TEST(ThreadTeam, RunsEachJobOncePerThread) {
    const std::chrono::microseconds gaps[] = {std::chrono::microseconds{0},
                                              3 * ThreadTeam::kSpinWait};
    for (const std::chrono::microseconds gap : gaps) {
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(gap.count()) +
                         " us apart");
            ThreadTeam team(threads);
            ASSERT_EQ(team.size(), threads);
            const int jobs = gap.count() == 0 ? 200 : 10;
            for (int job = 0; job < jobs; ++job) {
                std::vector<std::atomic<int>> calls(static_cast<std::size_t>(threads));
                team.run([&](int t) { ++calls[static_cast<std::size_t>(t)]; });
                for (const std::atomic<int>& c : calls) EXPECT_EQ(c.load(), 1);
                std::this_thread::sleep_for(gap);
            }
        }
    }
}

// An exception thrown on any thread comes back from run() once all threads
// have finished the job, asks the others to stop, and leaves the team usable.
TEST(ThreadTeam, RethrowsTheFirstExceptionAndStaysUsable) {
    ThreadTeam team(4);
    std::atomic<int> finished{0};
    EXPECT_THROW(team.run([&](int t) {
        if (t == 2) throw std::runtime_error("band failed");
        while (!team.stopRequested()) {
        }
        ++finished;
    }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
    std::atomic<int> calls{0};
    team.run([&](int) { ++calls; });
    EXPECT_EQ(calls.load(), 4);
    EXPECT_FALSE(team.stopRequested());
}

// "All threads" are those the process may run on: a narrowed CPU affinity
// (taskset, a container's CPU set) narrows it, so that the threads do not
// take turns on fewer cores.
TEST(ResolveThreadCount, AllMeansTheCpusOfTheAffinity) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(resolveThreadCount(0), CPU_COUNT(&original));
    EXPECT_EQ(resolveThreadCount(3), 3);
    // Narrowed to the first one or two CPUs this thread may use.
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &narrow);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
    const int narrowed = resolveThreadCount(0);
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(narrowed, taken);
}
