// ThreadTeam: a fixed set of worker threads that run one job after another.
//
// run(body) calls body(t) once on each of the team's threads, t = 0 being the
// calling thread itself, and returns when all have returned. The threads are
// started once, when the team is made, and wait between jobs, so a job costs
// a wake-up instead of a thread start. They wait spinning for a short while
// first (kSpinWait), and so does run() for the last of them: the engine's
// passes follow one another within microseconds, and waking a thread that
// sleeps takes a virtual machine up to a millisecond. The first exception a body throws is
// rethrown by run() once every thread is done with the job; stopRequested()
// tells the others to give up early.
//
// A thread that the system refuses to start leaves the team smaller (size()
// says how many there are): jobs are expected to hand out their work through
// counters, not by thread number.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ThreadTeam {
  public:
    static constexpr std::chrono::microseconds kSpinWait{200};

    // REQUIRES: threads >= 1.
    explicit ThreadTeam(int threads);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs body(t) for t = 0 .. size()-1, one call per thread. Not re-entrant:
    // one job at a time, started by the thread that made the team.
    void run(const std::function<void(int)>& body);

    bool stopRequested() const { return stop_.load(std::memory_order_relaxed); }

  private:
    void workerLoop(int t);
    void runGuarded(int t);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* job_ = nullptr;
    // Written under mutex_; read without it only to decide when to stop
    // spinning.
    std::atomic<std::uint64_t> generation_{0};  // jobs started
    std::atomic<int> running_{0};               // workers still on the current job
    std::atomic<bool> closing_{false};
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
};
