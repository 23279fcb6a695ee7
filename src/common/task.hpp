#pragma once
// Starting the agent's tasks so that none of them ends unseen.
//
// Asio's `detached` throws a task's exception away: a task that fails that way
// vanishes and the agent runs on without it. Every task is therefore started
// here, with a name; an exception that ends it is logged at error level as
// "A task failed: <name>: <what>".

#include "common/async.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::common {

namespace asio = boost::asio;

// Logs how the task `name` failed.
void log_task_failure(std::string_view name, const std::exception_ptr& e);

// The text of the exception `e` (a non-null one): what() of a
// std::exception, else "an exception of unknown type".
std::string failure_text(const std::exception_ptr& e);

// Starts `task` on `ex` and forgets it; a failure is logged.
void spawn(asio::any_io_executor ex, std::string name, asio::awaitable<void> task);

// A task that can be stopped and waited for. The handle may be copied; every
// copy refers to the same task. Dropping all copies does not stop the task.
class TaskHandle {
public:
    TaskHandle() = default;

    // Starts `task` on a strand of `ex`.
    static TaskHandle spawn(asio::any_io_executor ex, std::string name, asio::awaitable<void> task);

    // Asks the task to stop: the operation it waits for (or its next one)
    // ends with operation_aborted. Does nothing once the task has ended, or on
    // an empty handle.
    void abort() const;

    // Waits until the task has ended. Rethrows the exception that ended it,
    // unless it ended after abort(). Any number of tasks may join; an empty
    // handle returns at once.
    asio::awaitable<void> join() const;

    bool finished() const;
    bool valid() const { return state_ != nullptr; }

private:
    struct State;
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Runs `turn()` again and again, for a loop that must never end. An exception
// ends only that turn: it is logged like a task failure and the next turn
// starts after `pause`. Cancellation still ends the loop.
template <class Turn>
asio::awaitable<void> forever(std::string_view name, Turn turn,
                              std::chrono::steady_clock::duration pause = std::chrono::seconds(1));

// Whether `e` is the operation_aborted with which a cancelled wait ends.
bool is_cancellation(const std::exception_ptr& e);

// Whether the calling task has been asked to stop.
asio::awaitable<bool> cancelled();

template <class Turn>
asio::awaitable<void> forever(std::string_view name, Turn turn, std::chrono::steady_clock::duration pause) {
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await turn();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        if (is_cancellation(failure) && co_await cancelled()) std::rethrow_exception(failure);
        log_task_failure(name, failure);
        co_await sleep_for(pause);
    }
}

}  // namespace velmora::common
