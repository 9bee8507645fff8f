#include "app/thread_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

// Every job runs once on every thread of the team, the caller being thread
// 0, and the same threads serve job after job.
TEST(ThreadTeam, RunsEachJobOncePerThread) {
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        ThreadTeam team(threads);
        ASSERT_EQ(team.size(), threads);
        for (int job = 0; job < 50; ++job) {
            std::vector<std::atomic<int>> calls(static_cast<std::size_t>(threads));
            team.run([&](int t) { ++calls[static_cast<std::size_t>(t)]; });
            for (const std::atomic<int>& c : calls) EXPECT_EQ(c.load(), 1);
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
