#pragma once
// Threads for blocking work (host commands, file and archive work, name
// lookups) beyond the first exist only while there is work: a thread is
// started when a job comes and no thread of the pool is free, up to a
// maximum, and ends once it has waited a while without a job. A pool that
// idles holds its first thread only, so the others' stacks and allocator
// caches are not kept for nothing; that thread stays, so that a job always
// has one to run it even when the system refuses a new thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora::common {

class ElasticPool {
public:
    // At most `max_threads` (at least 1) run at once; further jobs wait in
    // arrival order. A thread without a job for `idle` ends, but for the
    // last one. Starts the first thread (throws std::system_error when it
    // cannot be started).
    ElasticPool(std::size_t max_threads, std::chrono::steady_clock::duration idle);
    // Runs the jobs still queued, then waits for every thread to end.
    ~ElasticPool();
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    // Runs `f` (a move-only callable without arguments) on a thread of the
    // pool. `f` reports its own errors: an exception it lets out is dropped.
    // When a new thread cannot be started, `f` waits for a running one.
    template <class F>
    void post(F f) {
        post_job(std::make_unique<JobOf<F>>(std::move(f)));
    }

    // The threads that exist now (running a job or waiting for one).
    std::size_t threads() const;
    // Of which waiting for a job.
    std::size_t waiting() const;

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct JobOf final : Job {
        explicit JobOf(F fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    struct State {
        std::size_t max_threads;
        std::chrono::steady_clock::duration idle;
        mutable std::mutex mu;
        std::condition_variable work;   // a job came, or the pool ends
        std::condition_variable ended;  // a thread ended
        std::deque<std::unique_ptr<Job>> jobs;
        std::size_t threads = 0;  // started and not yet ended
        std::size_t waiting = 0;  // of which waiting for a job
        bool stopping = false;
    };

    void post_job(std::unique_ptr<Job> job);
    static void work(const std::shared_ptr<State>& st);

    std::shared_ptr<State> st_;
};

}  // namespace velmora::common
