#pragma once
// A runtime for tests whose objects outlive one call: an io_context run by a
// few threads until the test ends. Like the agent's own runtime it is never
// destroyed: its threads stop with the test, and tasks that never end stay
// suspended where they are. (Tearing down tasks that wait on each other's
// asynchronous mutexes would leave some of them neither run nor freed.)

#include "support/deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::test {

class TestRuntime {
public:
    explicit TestRuntime(unsigned threads = 2) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([ioc = ioc_] { ioc->run(); });
    }
    ~TestRuntime() { stop(); }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    boost::asio::io_context& context() { return *ioc_; }

    // Runs `op` on the runtime and waits for its result (or its exception).
    // When `op` has not finished after `deadline`, stops the runtime, so that
    // nothing of the abandoned operation runs on, and throws.
    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration deadline = kRunDeadline) {
        // Shared with the task, which may outlive this call after a missed deadline.
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        auto body = [op = std::move(op), done]() mutable -> boost::asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(op);
                    done->set_value();
                } else {
                    auto v = co_await std::move(op);
                    done->set_value(std::move(v));
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        };
        boost::asio::co_spawn(*ioc_, std::move(body), boost::asio::detached);
        if (result.wait_for(deadline) != std::future_status::ready) {
            stop();
            throw deadline_passed("TestRuntime::run", deadline);
        }
        return result.get();
    }

    // Stops the threads; later calls do nothing.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        work_.reset();
        ioc_->stop();
        for (auto& t : threads_) t.join();
        // Kept for the life of the process, and never destroyed at its end.
        static std::mutex mu;
        static auto* retired = new std::vector<std::shared_ptr<boost::asio::io_context>>;
        std::lock_guard lk(mu);
        retired->push_back(ioc_);
    }

private:
    std::shared_ptr<boost::asio::io_context> ioc_ = std::make_shared<boost::asio::io_context>();
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(*ioc_);
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace velmora::test
