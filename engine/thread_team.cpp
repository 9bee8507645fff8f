/*
 * Publishes a job by raising a generation count under the mutex, and ends it when the count of
 * running workers falls to zero. Both sides poll those atomics for a while and then decide under
 * the mutex with a condition variable, so the polling only saves a sleep and its result is
 * ignored. The calling thread does its share as number 0.
 */
#include "engine/thread_team.h"

#include <system_error>

#include "base/signal_cleanup.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Polls `done` for at most ThreadTeam::kSpinWait; true when it came true.
template <typename Done>
bool spinFor(Done done) {
    const auto until = std::chrono::steady_clock::now() + ThreadTeam::kSpinWait;
    for (int polls = 0;; ++polls) {
        if (done()) return true;
        // The clock is read now and then only: a read costs more than a poll.
        if (polls % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
}

}  // namespace

ThreadTeam::ThreadTeam(int threads) {
    workers_.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
    for (int t = 1; t < threads; ++t) {
        try {
            workers_.emplace_back(&ThreadTeam::workerLoop, this, t);
        } catch (const std::system_error&) {
            // Stopping at the first refusal keeps the numbers without gaps: with threads = 4 and
            // the second start refused, the team is 0 and 1.
            break;
        }
    }
}

ThreadTeam::~ThreadTeam() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
}

void ThreadTeam::runGuarded(int t) {
    try {
        (*job_)(t);
    } catch (...) {
        stop_ = true;
        const std::lock_guard<std::mutex> hold(mutex_);
        if (!failure_) failure_ = std::current_exception();
    }
}

void ThreadTeam::workerLoop(int t) {
    // Interrupts are the driver's thread's to handle.
    signal_cleanup::blockInThisThread();
    // A worker that gets here after the first run() has raised the count to 1 still finds it
    // unequal to 0 and joins that job.
    std::uint64_t seen = 0;
    for (;;) {
        spinFor([&] {
            return closing_.load(std::memory_order_acquire) ||
                   generation_.load(std::memory_order_acquire) != seen;
        });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return closing_ || generation_ != seen; });
            if (closing_) return;
            seen = generation_;
        }
        runGuarded(t);
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            // Counted down under the mutex, so that run() cannot miss the signal between testing
            // the count and going to sleep.
            if (--running_ == 0) done_.notify_one();
        }
    }
}

void ThreadTeam::run(const std::function<void(int)>& body) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        job_ = &body;
        stop_ = false;
        failure_ = nullptr;
        running_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    runGuarded(0);
    spinFor([&] { return running_.load(std::memory_order_acquire) == 0; });
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
        job_ = nullptr;
        failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
}
