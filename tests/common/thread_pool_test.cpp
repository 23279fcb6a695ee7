/*
 * Checks how ElasticPool grows, shrinks and ends, by watching its thread counts while jobs run. A
 * Gate holds jobs in place so that a test can see how many run at once, and eventually() polls for
 * states that other threads reach in their own time. Jobs report through atomics that the test
 * thread reads.
 */
#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace velmora::common {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or a generous bound passes.
bool eventually(const std::function<bool()>& done) {
    // The end is fixed once, so a slow condition cannot stretch the bound; 20 s only matters when
    // a test is about to fail.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A gate jobs wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lk(mu_);
        // The condition lets a thread that arrives after open() pass straight through, and sends
        // one that wakes without cause back to waiting.
        cv_.wait(lk, [&] { return open_; });
    }
    void open() {
        // Changing the flag under the lock keeps a waiter from missing it between its check and
        // its sleep.
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(ElasticPool, KeepsOneThreadAndStartsMoreOnlyForWorkNeverBeyondItsMaximum) {
    ElasticPool pool(3, 10s);
    EXPECT_EQ(pool.threads(), 1u);
    Gate gate;
    std::atomic<int> running{0}, most{0}, finished{0};
    for (int i = 0; i < 5; ++i) {
        // A move-only job.
        pool.post([&, token = std::make_unique<int>(i)] {
            const int now = ++running;
            int seen = most.load();
            // Raises the maximum without a lock. A failed exchange reloads seen: with now at 2 and
            // another thread storing 3 first, seen becomes 3 and the loop ends.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            --running;
            ++finished;
        });
    }
    // The gate is shut, so three jobs stay inside and the other two must queue.
    ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return finished.load() == 5; }));
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(pool.threads(), 3u);
}

TEST(ElasticPool, AWaitingThreadTakesTheNextJobAndAllButTheFirstEndAfterTheirIdleTime) {
    ElasticPool pool(4, 300ms);
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    std::atomic<int> finished{0};
    auto job = [&] {
        std::lock_guard lk(mu);
        // The id goes in before the count rises, so once the test sees the count, the set is
        // complete.
        ran_on.insert(std::this_thread::get_id());
        ++finished;
    };
    // One after the other: the thread that waits takes each, no other starts.
    ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }));
    for (int i = 1; i <= 3; ++i) {
        pool.post(job);
        // Waiting for the thread to be idle again matters: a job posted while it was still busy
        // could start a second one.
        ASSERT_TRUE(eventually([&] { return finished.load() == i && pool.waiting() == 1; }));
    }
    EXPECT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(pool.threads(), 1u);
    // Two at once: a second thread starts for the second job, and ends once
    // idle; the first stays and takes new work.
    Gate gate;
    std::atomic<int> held{0};
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            ++held;
            gate.wait();
            ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
    EXPECT_EQ(pool.threads(), 2u);
    gate.open();
    // Three jobs from before and these two make 5; the thread count falls back once the extra
    // thread's 300 ms are over.
    ASSERT_TRUE(eventually([&] { return finished.load() == 5 && pool.threads() == 1; }));
    // More than three idle times, enough for the last thread to end if it were wrongly treated
    // like the others.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pool.threads(), 1u);
    pool.post(job);
    ASSERT_TRUE(eventually([&] { return finished.load() == 6; }));
}

TEST(ElasticPool, EndingRunsTheQueuedJobsAndAJobsExceptionEndsOnlyTheJob) {
    std::atomic<int> finished{0};
    {
        // The inner block ends the pool while jobs are probably still queued; its destructor has
        // to run them before finished is read. With a single thread, the three counting jobs also
        // have to follow the one that throws.
        ElasticPool pool(1, 10s);
        pool.post([] { throw std::runtime_error("job failed"); });
        for (int i = 0; i < 3; ++i) {
            pool.post([&] {
                std::this_thread::sleep_for(5ms);
                ++finished;
            });
        }
    }
    EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace velmora::common
