#include "common/task.hpp"

#include "common/async.hpp"
#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace velmora::common {
namespace {
constexpr log::Target kLog{"velmora::common::task"};
}  // namespace

std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

void log_task_failure(std::string_view name, const std::exception_ptr& e) {
    if (e) kLog.error("A task failed: {}: {}", name, failure_text(e));
}

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

void spawn(asio::any_io_executor ex, std::string name, asio::awaitable<void> task) {
    asio::co_spawn(std::move(ex), std::move(task),
                   [name = std::move(name)](const std::exception_ptr& e) { log_task_failure(name, e); });
}

struct TaskHandle::State {
    explicit State(std::string n) : name(std::move(n)) {}

    static constexpr int kJoiner = 0;
    static constexpr int kStopper = 1;

    std::string name;
    detail::WaitQueue waiters;
    // Guarded by waiters.mutex().
    bool done = false;
    bool abort_requested = false;
    std::exception_ptr error;
};

TaskHandle TaskHandle::spawn(asio::any_io_executor ex, std::string name, asio::awaitable<void> task) {
    auto st = std::make_shared<State>(std::move(name));
    // The task races a wait for abort(): when the abort wins, the task's
    // pending operation is cancelled and the race waits for the task to end.
    auto run = [](std::shared_ptr<State> s, asio::awaitable<void> t) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // operator|| ends the race at the first side that succeeds: a task
        // that fails must count as an end too, so its failure is a value here.
        auto guarded = [](asio::awaitable<void> inner) -> asio::awaitable<std::exception_ptr> {
            try {
                co_await std::move(inner);
            } catch (...) {
                co_return std::current_exception();
            }
            co_return nullptr;
        };
        auto stop = s->waiters.wait([&s] { return s->abort_requested; }, State::kStopper);
        auto ended = co_await (guarded(std::move(t)) || std::move(stop));
        if (ended.index() == 0 && std::get<0>(ended)) std::rethrow_exception(std::get<0>(ended));
    };
    auto on_end = [st](std::exception_ptr e) {
        std::lock_guard lk(st->waiters.mutex());
        st->done = true;
        if (e && !(st->abort_requested && is_cancellation(e))) {
            log_task_failure(st->name, e);
            st->error = e;
        }
        st->waiters.wake_all(State::kJoiner);
    };
    // On a strand: the race's cancellation of the task must never run on one
    // thread while the task completes an operation on another.
    asio::co_spawn(new_strand(ex), run(st, std::move(task)), std::move(on_end));
    return TaskHandle(std::move(st));
}

void TaskHandle::abort() const {
    if (!state_) return;
    std::lock_guard lk(state_->waiters.mutex());
    if (state_->done) return;
    state_->abort_requested = true;
    state_->waiters.wake_all(State::kStopper);
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_) co_return;
    auto st = state_;
    auto ended = st->waiters.wait([&st] { return st->done; }, State::kJoiner);
    co_await std::move(ended);
    std::exception_ptr error;
    {
        std::lock_guard lk(st->waiters.mutex());
        error = st->error;
    }
    if (error) std::rethrow_exception(error);
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lk(state_->waiters.mutex());
    return state_->done;
}

}  // namespace velmora::common
