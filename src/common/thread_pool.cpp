#include "common/thread_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace velmora::common {

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::steady_clock::duration idle)
    : st_(std::make_shared<State>()) {
    st_->max_threads = std::max<std::size_t>(max_threads, 1);
    st_->idle = idle;
    // The first thread, which stays: a job always has a thread to run it,
    // even when the system refuses a new one later.
    std::lock_guard lk(st_->mu);
    ++st_->threads;
    std::thread([st = st_] { work(st); }).detach();
}

ElasticPool::~ElasticPool() {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->work.notify_all();
    st_->ended.wait(lk, [&] { return st_->threads == 0; });
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
}

std::size_t ElasticPool::waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->waiting;
}

void ElasticPool::post_job(std::unique_ptr<Job> job) {
    std::unique_lock lk(st_->mu);
    st_->jobs.push_back(std::move(job));
    // Every waiting thread takes one of the queued jobs; a job beyond them
    // gets a thread of its own while the maximum allows.
    if (st_->jobs.size() <= st_->waiting || st_->threads >= st_->max_threads) {
        st_->work.notify_one();
        return;
    }
    ++st_->threads;
    try {
        // The thread holds the state: it may finish its last wait after the
        // pool's destructor has seen it end.
        std::thread([st = st_] { work(st); }).detach();
    } catch (const std::system_error&) {
        // No new thread now: the job waits for one of those running.
        --st_->threads;
        st_->work.notify_one();
    }
}

void ElasticPool::work(const std::shared_ptr<State>& st) {
    std::unique_lock lk(st->mu);
    for (;;) {
        if (st->jobs.empty()) {
            const auto ready = [&] { return !st->jobs.empty() || st->stopping; };
            ++st->waiting;
            // The last thread waits without an end; the others end once idle.
            if (st->threads > 1) st->work.wait_for(lk, st->idle, ready);
            else st->work.wait(lk, ready);
            --st->waiting;
            // No job: the wait timed out, or the pool ends.
            if (st->jobs.empty()) {
                if (st->stopping || st->threads > 1) break;
                continue;
            }
        }
        auto job = std::move(st->jobs.front());
        st->jobs.pop_front();
        lk.unlock();
        try {
            job->run();
        } catch (...) {
            // The job reports its own errors; the thread goes on.
        }
        job.reset();
        lk.lock();
    }
    --st->threads;
    st->ended.notify_all();
}

}  // namespace velmora::common
